#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkProxyFactory>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QUrlQuery>
#include <QTcpServer>
#include <QtTest>

#include <csignal>
#include <memory>
#include <sys/stat.h>

#include "helperapp.h"
#include "logger.h"
#include "paths.h"
#include "platform.h"
#include "kesprocess.h"
#include "stalltimeout.h"
#include "settings.h"
#include "timings.h"
#include "testenvironment.h"
#include "testhttpserver.h"
#include "logcapture.h"
#include "testfiles.h"
#include "testpki.h"
#include "testzip.h"

using namespace HelperTest;
using KesHelper::HelperApp;

namespace {

struct Result
{
    int code = -1;
    QString text;
};

QByteArray testPrivateKey()
{
    QFile file(QStringLiteral(HELPER_TEST_PRIVATE_KEY));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString hexSignature(const QByteArray &data)
{
    return QString::fromLatin1(signSha256(testPrivateKey(), data).toHex());
}

QByteArray zipBytes(const QList<ZipEntry> &entries)
{
    const QString path = testRoot() + QLatin1String("/package.zip");
    QFile::remove(path);
    if (!writeZip(path, entries))
        return QByteArray();
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A package whose script prints a marker and its arguments, then runs until asked to stop.
QByteArray makePackage(const QByteArray &marker, const QList<ZipEntry> &moreEntries = {})
{
    // Its process id goes to a file of the test, so that the test can end what it started.
    const QByteArray script = "#!/bin/sh\necho $$ >> \"$TMPDIR/task-pids\"\ntrap 'exit 0' TERM\necho " + marker
        + " \"$@\"\nwhile :; do sleep 0.2; done\n";
    return zipBytes(QList<ZipEntry> {ZipEntry::folder("bin/"), ZipEntry {"bin/run.sh", script}} + moreEntries);
}

// The package folders of the application, without the copies of earlier tests.
QStringList packageCopies()
{
    return QDir(QDir::tempPath() + QLatin1String("/KestroviaHelper_Demo")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
}

int currentUmask()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return int(mask);
}

// A package of about the given size whose script stays running when its first argument is
// "stay", and otherwise ends at once. Its payload is random and stored, so that the package file
// and its unpacked copy take about the size each.
QByteArray makeSizedPackage(int kibibytes)
{
    const QByteArray script = "#!/bin/sh\n[ \"$1\" = stay ] || exit 0\necho $$ >> \"$TMPDIR/task-pids\"\n"
                              "trap 'exit 0' TERM\nwhile :; do sleep 0.2; done\n";
    QByteArray payload(kibibytes * 1024, Qt::Uninitialized);
    QRandomGenerator(quint32(kibibytes)).fillRange(reinterpret_cast<quint32 *>(payload.data()), payload.size() / 4);
    return zipBytes({ZipEntry::folder("bin/"), ZipEntry {"bin/run.sh", script}, ZipEntry {"payload.bin", payload, 1, true}});
}

// The complete and unfinished package copies of every application, as "<application>/<checksum>".
QStringList allPackageCopies()
{
    QStringList copies;
    for (const QString &app : QDir(QDir::tempPath()).entryList({QStringLiteral("KestroviaHelper_*")}, QDir::Dirs)) {
        for (const QString &copy : QDir(QDir::tempPath() + QLatin1Char('/') + app).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            copies.append(app.mid(int(qstrlen("KestroviaHelper_"))) + QLatin1Char('/') + copy.mid(int(qstrlen("checksum_"))));
    }
    copies.sort();
    return copies;
}

QString logText()
{
    QFile file(KesHelper::logFilePath());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Hosts of the reserved name .example are other machines: their requests go through an HTTP proxy
// on this one, the test's own server, so that no name is looked up and nothing leaves the machine.
class ExampleHostsProxy final : public QNetworkProxyFactory
{
public:
    explicit ExampleHostsProxy(quint16 port)
        : m_port(port)
    {
    }

    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery &query) override
    {
        if (query.peerHostName().endsWith(QLatin1String(".example")))
            return {QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), m_port)};
        return {QNetworkProxy(QNetworkProxy::NoProxy)};
    }

private:
    quint16 m_port;
};

} // namespace

// The launch pipeline and the task supervision of a started HelperApp, driven through its slots
// as the API thread does, against a real local web server with signed packages.
class TestLaunchPipeline : public QObject
{
    Q_OBJECT

public:
    explicit TestLaunchPipeline(HelperApp *app)
        : m_app(app)
    {
    }

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void launchRunsAndReusesVerifiedCopy();
    void manifestUrlMustBeWeb_data();
    void manifestUrlMustBeWeb();
    void refusals_data();
    void refusals();
    void downloadErrorTexts_data();
    void downloadErrorTexts();
    void packagesOnThisMachine_data();
    void packagesOnThisMachine();
    void launchesWithOneTaskIdWaitForTheirOwnDownloads_data();
    void launchesWithOneTaskIdWaitForTheirOwnDownloads();
    void packageFolderThatCannotBeMadeIsRefused();
    void copiesThatDoNotVerifyAreNeverStarted();
    void archiveCannotReplaceItsSignedPackage();
    void failedPackagesLeaveNothingBehind_data();
    void failedPackagesLeaveNothingBehind();
    void executableMustBeAFileOfThePackage_data();
    void executableMustBeAFileOfThePackage();
    void lastMatchingTargetWins();
    void archiveWithoutFolderEntriesLaunches();
    void launcherStartsAnotherProgramOfItsPackage();
    void plainPackageRelaunchesWithoutHashing();
    void longestTaskIdsStart_data();
    void longestTaskIdsStart();
    void valuesFromOutsideAreLoggedEscaped();
    void heartbeatsKeepTasksAlive();
    void statusAndHeartbeatOfEndedAndUnknownTasks();
    void taskTableHoldsThirtyTwoTasks();
    void packageCacheStaysWithinItsLimit_data();
    void packageCacheStaysWithinItsLimit();

private:
    Result launch(const QString &manifestUrl, const QString &app, const QString &taskId, int heartbeat = 0,
                  const QStringList &args = QStringList());
    Result heartbeat(const QString &taskId);
    Result status(const QString &taskId, bool heartbeatRequested = false);
    QByteArray manifest(const QString &targets, const QString &name = QStringLiteral("Demo")) const;
    QString target(const QString &url, const QString &signature, const QString &md5 = QStringLiteral("abc123"),
                   const QString &os = KesHelper::Platform::productType(),
                   const QString &executable = QStringLiteral("bin/run.sh")) const;
    void stopAllTasks();
    int packageRequests() const;

    HelperApp *m_app;
    std::unique_ptr<HttpServer> m_server;
    QMap<QByteArray, HttpResponse> m_routes;
    QByteArray m_package;
    int m_nextRequestId = 1;
};

void TestLaunchPipeline::initTestCase()
{
    KesHelper::Logger::instance()->setLevel(KesHelper::LogTrace);
    m_package = makePackage("hello-from-demo");
    QVERIFY(!m_package.isEmpty());
    QVERIFY(!testPrivateKey().isEmpty());
}

void TestLaunchPipeline::init()
{
    m_routes.clear();
    m_routes.insert("/pkg/demo.zip", HttpResponse::ok(m_package, "application/zip"));
    m_server = std::make_unique<HttpServer>([this](const HttpRequest &request) {
        return m_routes.value(request.url().path().toUtf8(), HttpResponse::error(404, "Not Found", "missing\n"));
    });
    QVERIFY(m_server->start());
    // Every test starts from empty application folders.
    for (const QString &name : QDir(QDir::tempPath()).entryList({QStringLiteral("KestroviaHelper_*")},
                                                                 QDir::AllEntries | QDir::System)) {
        const QString path = QDir::tempPath() + QLatin1Char('/') + name;
        if (QFileInfo(path).isSymLink())
            QFile::remove(path);
        else
            QDir(path).removeRecursively();
    }
}

void TestLaunchPipeline::cleanup()
{
    stopAllTasks();
}

void TestLaunchPipeline::stopAllTasks()
{
    // The packages' processes record their ids and end on SIGTERM. A task may be listed before its
    // process has started and recorded itself, so the ids are read again until every task ended;
    // only processes that still run a package script of this test are signalled. Ended tasks stay
    // listed for a while, so the tests use fresh task ids.
    const QString pidFile = QDir::tempPath() + QLatin1String("/task-pids");
    const auto signalTasks = [&pidFile] {
        QFile pids(pidFile);
        if (!pids.open(QIODevice::ReadOnly))
            return;
        for (const QByteArray &pid : pids.readAll().split('\n')) {
            QFile commandLine(QStringLiteral("/proc/%1/cmdline").arg(pid.toInt()));
            if (pid.toInt() > 0 && commandLine.open(QIODevice::ReadOnly)
                && commandLine.readAll().contains(QDir::tempPath().toUtf8() + "/KestroviaHelper_"))
                ::kill(pid.toInt(), SIGTERM);
        }
    };
    QTRY_VERIFY_WITH_TIMEOUT((signalTasks(), !status(QString()).text.contains(QLatin1String("\"terminated\":false"))),
                             30000);
    QFile::remove(pidFile);
}

int TestLaunchPipeline::packageRequests() const
{
    int count = 0;
    for (const HttpRequest &request : m_server->requests())
        count += request.url().path().startsWith(QLatin1String("/pkg/")) ? 1 : 0;
    return count;
}

QByteArray TestLaunchPipeline::manifest(const QString &targets, const QString &name) const
{
    return QStringLiteral("<?xml version=\"1.0\"?>\n<helper version=\"1.0\"><app name=\"%1\">%2</app></helper>\n")
        .arg(name, targets)
        .toUtf8();
}

QString TestLaunchPipeline::target(const QString &url, const QString &signature, const QString &md5,
                                   const QString &os, const QString &executable) const
{
    return QStringLiteral("<target os=\"%1\"><url>%2</url><md5>%3</md5><signature>%4</signature>"
                          "<archiveType>ZIP</archiveType><executableName>%5</executableName></target>")
        .arg(os, url, md5, signature, executable);
}

namespace {

// The answers of launches in the order they came; outlives the test function that waits for some.
using Answers = std::shared_ptr<QList<QPair<int, Result>>>;

void startLaunch(HelperApp *helper, const Answers &answers, int requestId, const QString &manifestUrl,
                 const QString &app, const QStringList &args, const QString &taskId, int heartbeat)
{
    helper->launches()->launch({requestId, manifestUrl, app, args, taskId, heartbeat, QString()},
                               [answers, requestId](int code, const QString &text) {
                                   answers->append({requestId, Result {code, text}});
                               });
}

} // namespace

Result TestLaunchPipeline::launch(const QString &manifestUrl, const QString &app, const QString &taskId,
                                  int heartbeat, const QStringList &args)
{
    const int requestId = m_nextRequestId++;
    const Answers answers = std::make_shared<QList<QPair<int, Result>>>();
    startLaunch(m_app, answers, requestId, manifestUrl, app, args, taskId, heartbeat);
    if (!QTest::qWaitFor([&] { return !answers->isEmpty(); }, 30000))
        return Result();
    // Exactly one answer.
    QTest::qWait(0);
    return answers->size() == 1 ? answers->first().second : Result();
}

Result TestLaunchPipeline::heartbeat(const QString &taskId)
{
    switch (m_app->launches()->heartbeat(taskId, KesHelper::TaskScope::all())) {
    case KesHelper::TaskTable::Heartbeat::Alive:
        return {0, QStringLiteral("Success")};
    case KesHelper::TaskTable::Heartbeat::Ended:
        return {1000, QStringLiteral("Process is terminated")};
    case KesHelper::TaskTable::Heartbeat::Unknown:
        break;
    }
    return {2000, QStringLiteral("Failed to find process with corresponding taskId")};
}

// As the status route answers: one task's document, 404 without it; every task's list.
Result TestLaunchPipeline::status(const QString &taskId, bool heartbeatRequested)
{
    const auto compact = [](const QJsonObject &task) {
        return QString::fromUtf8(QJsonDocument(task).toJson(QJsonDocument::Compact));
    };
    if (taskId.isEmpty()) {
        QStringList tasks;
        for (const QJsonObject &task : m_app->launches()->statuses(KesHelper::TaskScope::all()))
            tasks << compact(task);
        return {0, QStringLiteral("{\"tasks\": [") + tasks.join(QLatin1Char(',')) + QStringLiteral("]}")};
    }
    const std::optional<QJsonObject> task = m_app->launches()->status(taskId, KesHelper::TaskScope::all(), heartbeatRequested);
    return task ? Result {0, compact(*task)} : Result {404, QString()};
}

void TestLaunchPipeline::launchRunsAndReusesVerifiedCopy()
{
    m_routes.insert("/m.xml", HttpResponse::ok(manifest(target(QStringLiteral("pkg/demo.zip"), hexSignature(m_package)))));
    const QString manifestUrl = m_server->url(QStringLiteral("/m.xml")).toString();

    const Result first = launch(manifestUrl, QStringLiteral("Demo"), QStringLiteral("first-task"), 0,
                                {QStringLiteral("one"), QStringLiteral("two")});
    QCOMPARE(first.code, 0);
    QCOMPARE(first.text, QStringLiteral("first-task"));
    QCOMPARE(packageRequests(), 1);

    QJsonObject task;
    QTRY_VERIFY_WITH_TIMEOUT((task = QJsonDocument::fromJson(status(QStringLiteral("first-task")).text.toUtf8()).object())
                                 .value(QStringLiteral("stdout"))
                                 .toString()
                                 .contains(QLatin1String("hello-from-demo one two")),
                             15000);
    QCOMPARE(task.value(QStringLiteral("running")).toBool(), true);
    QCOMPARE(task.value(QStringLiteral("terminated")).toBool(), false);
    QCOMPARE(task.value(QStringLiteral("heartbeat")).toInt(), 0);
    QVERIFY(!task.contains(QStringLiteral("heartbeatFailure")));
    const QString executable = task.value(QStringLiteral("filename")).toString();
    QVERIFY2(executable.startsWith(QDir::tempPath() + QLatin1String("/KestroviaHelper_Demo/checksum_abc123/bin/run.sh")),
             qPrintable(executable));
    // The application folder is private to this user.
    QCOMPARE(QFileInfo(QDir::tempPath() + QLatin1String("/KestroviaHelper_Demo")).permissions()
                 & (QFile::ReadOther | QFile::WriteOther | QFile::ReadGroup | QFile::WriteGroup),
             QFile::Permissions());

    // Same checksum again: the verified copy is used without a download.
    const Result second = launch(manifestUrl, QStringLiteral("Demo"), QStringLiteral("second-task"));
    QCOMPARE(second.code, 0);
    QCOMPARE(packageRequests(), 1);
    QVERIFY(logText().contains(QLatin1String(") Cached package found:  ") + QDir::tempPath()
                               + QLatin1String("/KestroviaHelper_Demo/checksum_abc123/demo.zip")));
}

void TestLaunchPipeline::manifestUrlMustBeWeb_data()
{
    QTest::addColumn<QString>("manifestUrl");
    QTest::newRow("empty") << QString();
    QTest::newRow("local file") << QStringLiteral("file:///etc/hostname");
    QTest::newRow("resource") << QStringLiteral("qrc:/signature/public.key");
    QTest::newRow("data") << QStringLiteral("data:text/xml,<helper version='1.0'/>%0A");
    QTest::newRow("no scheme") << QStringLiteral("/etc/hostname");
}

void TestLaunchPipeline::manifestUrlMustBeWeb()
{
    QFETCH(QString, manifestUrl);
    const Result result = launch(manifestUrl, QStringLiteral("Demo"), QStringLiteral("web-only"));
    QCOMPARE(result.code, 1000);
    QCOMPARE(result.text, QStringLiteral("Invalid manifest URL"));
}

void TestLaunchPipeline::refusals_data()
{
    QTest::addColumn<QByteArray>("manifest");
    QTest::addColumn<QString>("app");
    QTest::addColumn<QString>("taskId");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("logged");

    const QString signature = hexSignature(m_package);
    const QString good = target(QStringLiteral("pkg/demo.zip"), signature);
    const QString demo = QStringLiteral("Demo");
    QTest::newRow("not a manifest") << QByteArray("<rss version=\"2.0\"/>\n") << demo << QStringLiteral("t1") << 5000
                                    << QStringLiteral("Could not parse manifest file") << QString();
    QTest::newRow("other version") << QByteArray("<helper version=\"1.0.0\"/>\n") << demo << QStringLiteral("t2") << 5000
                                   << QStringLiteral("Could not parse manifest file") << QString();
    QTest::newRow("unknown application") << manifest(good) << QStringLiteral("Other") << QStringLiteral("t3") << 6000
                                         << QStringLiteral("Unknown application") << QString();
    QTest::newRow("names are case-sensitive") << manifest(good) << QStringLiteral("demo") << QStringLiteral("t4") << 6000
                                              << QStringLiteral("Unknown application") << QString();
    QTest::newRow("only other platforms")
        << manifest(target(QStringLiteral("pkg/demo.zip"), signature, QStringLiteral("abc123"), QStringLiteral("windows"))
                    + target(QStringLiteral("pkg/demo.zip"), signature, QStringLiteral("abc123"),
                             KesHelper::Platform::productType() + QLatin1String("-sparc")))
        << demo << QStringLiteral("t5") << 6000 << QStringLiteral("Unknown application") << QString();
    QTest::newRow("target without signature") << manifest(target(QStringLiteral("pkg/demo.zip"), QString())) << demo
                                              << QStringLiteral("t6") << 6000 << QStringLiteral("Unknown application")
                                              << QStringLiteral("ERROR: platforms at  0  is not valid \n");
    QTest::newRow("checksum with ..") << manifest(target(QStringLiteral("pkg/demo.zip"), signature, QStringLiteral(".."))) << demo
                                      << QStringLiteral("t7") << 6000 << QStringLiteral("Unknown application")
                                      << QStringLiteral("platforms at  0  is not valid");
    QTest::newRow("checksum with a slash")
        << manifest(target(QStringLiteral("pkg/demo.zip"), signature, QStringLiteral("x/../../y"))) << demo << QStringLiteral("t8")
        << 6000 << QStringLiteral("Unknown application") << QStringLiteral("platforms at  0  is not valid");
    QTest::newRow("package name decodes to ..")
        << manifest(target(QStringLiteral("pkg/%2E%2E"), signature)) << demo << QStringLiteral("t9") << 6000
        << QStringLiteral("Unknown application") << QStringLiteral("platforms at  0  is not valid");
    QTest::newRow("package name with a backslash")
        << manifest(target(QStringLiteral("pkg/..%5Cevil.zip"), signature)) << demo << QStringLiteral("t10") << 6000
        << QStringLiteral("Unknown application") << QStringLiteral("platforms at  0  is not valid");
    QTest::newRow("executable outside the folder")
        << manifest(target(QStringLiteral("pkg/demo.zip"), signature, QStringLiteral("abc123"),
                           KesHelper::Platform::productType(), QStringLiteral("../../../bin/sh")))
        << demo << QStringLiteral("t11") << 6000 << QStringLiteral("Unknown application")
        << QStringLiteral("platforms at  0  is not valid");
    QTest::newRow("package from a local file")
        << manifest(target(QStringLiteral("file:///bin/sh"), signature)) << demo << QStringLiteral("t15") << 6000
        << QStringLiteral("Unknown application") << QStringLiteral("platforms at  0  is not valid");
    QTest::newRow("absolute executable")
        << manifest(target(QStringLiteral("pkg/demo.zip"), signature, QStringLiteral("abc123"),
                           KesHelper::Platform::productType(), QStringLiteral("/bin/sh")))
        << demo << QStringLiteral("t12") << 6000 << QStringLiteral("Unknown application") << QString();
    QTest::newRow("application name with a slash")
        << manifest(good, QStringLiteral("../Demo")) << QStringLiteral("../Demo") << QStringLiteral("t13") << 6000
        << QStringLiteral("Unknown application") << QString();
    QTest::newRow("application name with a backslash")
        << manifest(good, QStringLiteral("..\\Demo")) << QStringLiteral("..\\Demo") << QStringLiteral("t14") << 6000
        << QStringLiteral("Unknown application") << QString();
    // A manifest over 1 MiB is refused unread, like one that cannot be read; one of 1 MiB is read.
    const int limit = int(KesHelper::Downloader::maximumInMemoryBytes);
    QByteArray large = manifest(good);
    large += QByteArray(limit + 1 - large.size(), ' ');
    QTest::newRow("manifest over 1 MiB") << large << demo << QStringLiteral("t16") << 5000
                                         << QStringLiteral("Could not parse manifest file")
                                         << QStringLiteral("Manifest larger than 1048576 bytes:");
    large.chop(1);
    QTest::newRow("manifest of 1 MiB") << large << QStringLiteral("Other") << QStringLiteral("t17") << 6000
                                       << QStringLiteral("Unknown application") << QString();
    for (const char *taskId : {"../escape", "a/b", "a\\b", "c:d", ".", ".."}) {
        QTest::addRow("task id %s", taskId) << manifest(good) << demo << QString::fromLatin1(taskId) << 1001
                                            << QStringLiteral("Invalid task id") << QString();
    }
    // With "-stdout.txt" the task id names the task's output file: it must fit one file name of
    // 255 bytes, and hold no NUL.
    QTest::newRow("task id of 245 bytes") << manifest(good) << demo << QString(245, QLatin1Char('x')) << 1001
                                          << QStringLiteral("Invalid task id") << QString();
    QTest::newRow("task id of 82 three-byte characters") << manifest(good) << demo << QString(82, QChar(0x65e5)) << 1001
                                                         << QStringLiteral("Invalid task id") << QString();
    QTest::newRow("task id with NUL") << manifest(good) << demo << QString::fromLatin1("nul\0inside", 10) << 1001
                                      << QStringLiteral("Invalid task id") << QString();
}

void TestLaunchPipeline::refusals()
{
    QFETCH(QByteArray, manifest);
    QFETCH(QString, app);
    QFETCH(QString, taskId);
    QFETCH(int, code);
    QFETCH(QString, text);
    QFETCH(QString, logged);

    m_routes.insert("/m.xml", HttpResponse::ok(manifest));
    const Result result = launch(m_server->url(QStringLiteral("/m.xml")).toString(), app, taskId);
    QCOMPARE(result.code, code);
    QCOMPARE(result.text, text);
    if (!logged.isEmpty())
        QVERIFY2(logText().contains(logged), qPrintable(logged));
    // Nothing was downloaded, written or started for a refused request.
    QCOMPARE(packageRequests(), 0);
    if (code == 1001)
        QVERIFY(m_server->requests().isEmpty());
    QVERIFY(QDir(QDir::tempPath()).entryList({QStringLiteral("KestroviaHelper_*")}).isEmpty());
    QCOMPARE(status(QString()).text.count(QLatin1String("\"taskId\":\"") + taskId + QLatin1Char('"')), 0);
}

void TestLaunchPipeline::downloadErrorTexts_data()
{
    QTest::addColumn<bool>("package");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    // The reason phrase of an error answer ends up in the network layer's error text, which is
    // all the choice of the result text looks at ("timed out", case-sensitive).
    QTest::newRow("manifest") << false << QStringLiteral("Not Found") << 2001
                              << QStringLiteral("Could not prepare manifest file");
    QTest::newRow("manifest timed out") << false << QStringLiteral("Socket operation timed out") << 2001
                                        << QStringLiteral("Download timed out for manifest file");
    QTest::newRow("manifest Timed out") << false << QStringLiteral("Operation Timed out") << 2001
                                        << QStringLiteral("Could not prepare manifest file");
    QTest::newRow("package") << true << QStringLiteral("Connection closed") << 2002
                             << QStringLiteral("Could not prepare app file");
    QTest::newRow("package timed out") << true << QStringLiteral("Network operation timed out") << 2002
                                       << QStringLiteral("Download timed out for app file");
    // Servers that accept and then fall silent fail the launch once nothing arrived for the time
    // limit, as a dropped connection does.
    QTest::newRow("manifest dropped") << false << QStringLiteral("drop") << 2001
                                      << QStringLiteral("Could not prepare manifest file");
    QTest::newRow("manifest never answered") << false << QStringLiteral("silent") << 2001
                                             << QStringLiteral("Download timed out for manifest file");
    QTest::newRow("manifest stalls") << false << QStringLiteral("stall") << 2001
                                     << QStringLiteral("Download timed out for manifest file");
    QTest::newRow("package dropped") << true << QStringLiteral("drop") << 2002
                                     << QStringLiteral("Could not prepare app file");
    QTest::newRow("package never answered") << true << QStringLiteral("silent") << 2002
                                            << QStringLiteral("Download timed out for app file");
    QTest::newRow("package stalls") << true << QStringLiteral("stall") << 2002
                                    << QStringLiteral("Download timed out for app file");
    // Servers that send a piece now and then, never falling silent for the time limit: a
    // manifest must be complete in time, a package keep a minimum rate.
    QTest::newRow("manifest trickles") << false << QStringLiteral("trickle") << 2001
                                       << QStringLiteral("Download timed out for manifest file");
    QTest::newRow("package trickles") << true << QStringLiteral("trickle") << 2002
                                      << QStringLiteral("Download timed out for app file");
}

void TestLaunchPipeline::downloadErrorTexts()
{
    QFETCH(bool, package);
    QFETCH(QString, failure);
    QFETCH(int, code);
    QFETCH(QString, text);

    const QByteArray failing = package ? "/pkg/demo.zip" : "/m.xml";
    HttpResponse response = HttpResponse::ok(package ? m_package : manifest(target(QStringLiteral("pkg/demo.zip"),
                                                                                 hexSignature(m_package))));
    if (failure == QLatin1String("drop"))
        response.dropAfterBytes = response.body.size() / 2;
    else if (failure == QLatin1String("silent"))
        response.silent = true;
    else if (failure == QLatin1String("stall"))
        response.stallAfterBytes = response.body.size() / 2;
    else if (failure == QLatin1String("trickle"))
        response.trickleIntervalMs = 50, response.trickleBytes = 20;
    else
        response = HttpResponse::error(404, failure.toLatin1(), "refused\n");
    m_routes.insert(failing, response);
    if (package)
        m_routes.insert("/m.xml", HttpResponse::ok(manifest(target(QStringLiteral("pkg/demo.zip"), hexSignature(m_package)))));
    const ShortStallTimeout limit(300);
    const ShortPaceLimits pace(500, 500);

    const QString taskId = QStringLiteral("failing-%1").arg(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
    const Result result = launch(m_server->url(QStringLiteral("/m.xml")).toString(), QStringLiteral("Demo"), taskId);
    QCOMPARE(result.code, code);
    QCOMPARE(result.text, text);
    // The log names the answer's status and reason.
    if (response.status == 404)
        QVERIFY2(logText().contains(QLatin1String("with errorString( HTTP 404 ") + failure + QLatin1String(" )")),
                 qPrintable(failure));
    // The transfer was given up: nothing stays in flight, and nothing of the package stays behind.
    QTRY_COMPARE(m_server->openConnections(), 0);
    QCOMPARE(packageCopies(), QStringList());
}

void TestLaunchPipeline::packagesOnThisMachine_data()
{
    QTest::addColumn<QString>("manifestUrl");
    QTest::addColumn<QString>("packageUrl");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");

    // {server}: the port of the test's server, {api}: a launch through the helper's own API, with
    // arguments and a task id of the manifest's choosing.
    const QString elsewhere = QStringLiteral("http://manifests.example/m.xml");
    const QString here = QStringLiteral("http://127.0.0.1:{server}/m.xml");
    for (const char *host : {"127.0.0.1", "localhost", "LocalHost.", "[::1]", "127.1.2.3", "2130706433", "0.0.0.0",
                             "[::ffff:127.0.0.1]", "a.localhost"}) {
        QTest::addRow("manifest elsewhere, package on %s", host)
            << elsewhere << QStringLiteral("http://%1:{server}/pkg/demo.zip").arg(QLatin1String(host)) << 6000
            << QStringLiteral("Unknown application");
    }
    QTest::newRow("manifest elsewhere, package on the helper's API") << elsewhere << QStringLiteral("{api}") << 6000
                                                                      << QStringLiteral("Unknown application");
    QTest::newRow("manifest elsewhere, package elsewhere") << elsewhere << QStringLiteral("http://packages.example/pkg/demo.zip")
                                                           << 0 << QString();
    QTest::newRow("manifest elsewhere, package beside it") << elsewhere << QStringLiteral("pkg/demo.zip") << 0 << QString();
    QTest::newRow("manifest here, package here") << here << QStringLiteral("http://127.0.0.1:{server}/pkg/demo.zip") << 0
                                                 << QString();
    // Fetched from this machine too, but never from the helper's own ports.
    QTest::newRow("manifest here, package on the helper's API") << here << QStringLiteral("{api}") << 2002
                                                                << QStringLiteral("Could not prepare app file");
    QTest::newRow("manifest on the helper's API") << QStringLiteral("{api}") << QStringLiteral("pkg/demo.zip") << 2001
                                                  << QStringLiteral("Could not prepare manifest file");
}

void TestLaunchPipeline::packagesOnThisMachine()
{
    QFETCH(QString, manifestUrl);
    QFETCH(QString, packageUrl);
    QFETCH(int, code);
    QFETCH(QString, text);

    static const QRegularExpression listening(QStringLiteral("INFO: Listening on port 127\\.0\\.0\\.1:(\\d+) \n"));
    const QRegularExpressionMatch port = listening.match(logText());
    QVERIFY(port.hasMatch());
    const QString injected = QStringLiteral("injected-%1")
                                 .arg(QString::fromLatin1(QTest::currentDataTag()))
                                 .replace(QRegularExpression(QStringLiteral("[^a-z]")), QStringLiteral("-"));
    QUrlQuery form;
    form.addQueryItem(QStringLiteral("url"), m_server->url(QStringLiteral("/inner.xml")).toString());
    form.addQueryItem(QStringLiteral("app"), QStringLiteral("Demo"));
    form.addQueryItem(QStringLiteral("taskId"), injected);
    form.addQueryItem(QStringLiteral("cla"), QStringLiteral("chosen by the manifest"));
    const QString api = QStringLiteral("http://127.0.0.1:%1/api/v1/launch?%2")
                            .arg(port.captured(1), form.toString(QUrl::FullyEncoded));
    const auto fill = [&](QString url) {
        return url.replace(QLatin1String("{server}"), QString::number(m_server->serverPort()))
            .replace(QLatin1String("{api}"), api);
    };
    const QString signature = hexSignature(m_package);
    m_routes.insert("/m.xml", HttpResponse::ok(manifest(target(fill(packageUrl).toHtmlEscaped(), signature))));
    m_routes.insert("/inner.xml", HttpResponse::ok(manifest(target(QStringLiteral("pkg/demo.zip"), signature))));
    QNetworkProxyFactory::setApplicationProxyFactory(new ExampleHostsProxy(m_server->serverPort()));
    const auto restore = qScopeGuard([] { QNetworkProxyFactory::setUseSystemConfiguration(true); });
    const QString taskId = QStringLiteral("on-this-machine-%1").arg(m_nextRequestId);

    const Result result = launch(fill(manifestUrl), QStringLiteral("Demo"), taskId);
    QCOMPARE(result.code, code);
    QCOMPARE(result.text, code == 0 ? taskId : text);
    if (code == 6000) {
        QCOMPARE(packageRequests(), 0);
        QVERIFY(logText().contains(QLatin1String("Package on this machine named by a manifest from elsewhere: ")));
    }
    // Nothing reached the helper's API: it started no launch of the manifest's choosing.
    for (const HttpRequest &request : m_server->requests())
        QVERIFY(request.url().path() != QLatin1String("/inner.xml"));
    QCOMPARE(status(QString()).text.count(injected), 0);
}

void TestLaunchPipeline::launchesWithOneTaskIdWaitForTheirOwnDownloads_data()
{
    QTest::addColumn<bool>("package");
    QTest::newRow("manifest") << false;
    QTest::newRow("package") << true;
}

void TestLaunchPipeline::launchesWithOneTaskIdWaitForTheirOwnDownloads()
{
    QFETCH(bool, package);
    // The first launch's manifest or package stalls; a second launch with the same task id gets
    // its own download done meanwhile.
    const QString signature = hexSignature(m_package);
    HttpResponse stalled = package ? HttpResponse::ok(m_package, "application/zip")
                                   : HttpResponse::ok(manifest(target(QStringLiteral("pkg/demo.zip"), signature)));
    stalled.stallAfterBytes = stalled.body.size() / 2;
    m_routes.insert(package ? "/pkg/slow.zip" : "/slow.xml", stalled);
    m_routes.insert("/slow.xml", package ? HttpResponse::ok(manifest(target(QStringLiteral("pkg/slow.zip"), signature,
                                                                          QStringLiteral("slowmd5"))))
                                         : stalled);
    m_routes.insert("/m.xml", HttpResponse::ok(manifest(target(QStringLiteral("pkg/demo.zip"), signature))));
    const QString taskId = QStringLiteral("twin-%1").arg(QTest::currentDataTag());
    const Answers responses = std::make_shared<QList<QPair<int, Result>>>();
    const auto answerTo = [&responses](int requestId) {
        for (const auto &response : qAsConst(*responses)) {
            if (response.first == requestId)
                return response.second;
        }
        return Result();
    };
    const auto stalledPath = QByteArray(package ? "/pkg/slow.zip" : "/slow.xml");
    const auto requested = [&](const QByteArray &path) {
        for (const HttpRequest &request : m_server->requests()) {
            if (request.target == path)
                return true;
        }
        return false;
    };

    const int first = m_nextRequestId++;
    startLaunch(m_app, responses, first, m_server->url(QStringLiteral("/slow.xml")).toString(), QStringLiteral("Demo"),
                QStringList(), taskId, 0);
    QTRY_VERIFY(requested(stalledPath));
    const int second = m_nextRequestId++;
    startLaunch(m_app, responses, second, m_server->url(QStringLiteral("/m.xml")).toString(), QStringLiteral("Demo"),
                QStringList(), taskId, 0);
    QTRY_COMPARE_WITH_TIMEOUT(answerTo(second).code, 0, 20000);
    QCOMPARE(answerTo(second).text, taskId);
    // The first one is still waiting for its own download.
    QVERIFY(!QTest::qWaitFor([&] { return answerTo(first).code != -1; }, 300));

    m_server->releaseStalled();
    QTRY_COMPARE_WITH_TIMEOUT(answerTo(first).code, 0, 20000);
    QCOMPARE(answerTo(first).text, taskId);
    QCOMPARE(responses->size(), 2);
    QCOMPARE(status(QString()).text.count(QLatin1String("\"taskId\":\"") + taskId + QLatin1Char('"')), 2);
}

void TestLaunchPipeline::packageFolderThatCannotBeMadeIsRefused()
{
    // Another user's link under the application folder's name is not used.
    QVERIFY(QFile::link(testRoot(), QDir::tempPath() + QLatin1String("/KestroviaHelper_Demo")));
    m_routes.insert("/m.xml", HttpResponse::ok(manifest(target(QStringLiteral("pkg/demo.zip"), hexSignature(m_package)))));
    const Result result = launch(m_server->url(QStringLiteral("/m.xml")).toString(), QStringLiteral("Demo"),
                                 QStringLiteral("no-folder"));
    QCOMPARE(result.code, 2003);
    QCOMPARE(result.text, QStringLiteral("Could not prepare app file"));
    QCOMPARE(packageRequests(), 0);
}

void TestLaunchPipeline::copiesThatDoNotVerifyAreNeverStarted()
{
    // A package whose signature does not match it.
    const QByteArray other = makePackage("not-the-signed-one");
    m_package = makePackage("hello-from-demo");
    m_routes.insert("/pkg/demo.zip", HttpResponse::ok(other, "application/zip"));
    m_routes.insert("/m.xml", HttpResponse::ok(manifest(target(QStringLiteral("pkg/demo.zip"), hexSignature(m_package)))));
    const QString manifestUrl = m_server->url(QStringLiteral("/m.xml")).toString();
    Result result = launch(manifestUrl, QStringLiteral("Demo"), QStringLiteral("forged"));
    QCOMPARE(result.code, 7000);
    QCOMPARE(result.text, QStringLiteral("Could not validate app signature"));
    QVERIFY(logText().contains(QLatin1String("ERROR: Could not validate app signature:  ")));

    // The refused package is gone with its folder: the next launch downloads again.
    QCOMPARE(packageCopies(), QStringList());
    m_routes.insert("/pkg/demo.zip", HttpResponse::ok(m_package, "application/zip"));
    result = launch(manifestUrl, QStringLiteral("Demo"), QStringLiteral("genuine"));
    QCOMPARE(result.code, 0);
    QCOMPARE(packageRequests(), 2);
    QCOMPARE(packageCopies(), QStringList {QStringLiteral("checksum_abc123")});

    // A verified copy corrupted later is skipped, and kept: it may be in use.
    const QString cached = QDir::tempPath() + QLatin1String("/KestroviaHelper_Demo/checksum_abc123/demo.zip");
    QFile file(cached);
    QVERIFY(file.open(QIODevice::ReadWrite));
    file.seek(10);
    file.write("X");
    file.close();
    result = launch(manifestUrl, QStringLiteral("Demo"), QStringLiteral("after-corruption"));
    QCOMPARE(result.code, 0);
    QCOMPARE(packageRequests(), 3);
    QCOMPARE(packageCopies(), QStringList({QStringLiteral("checksum_abc123"), QStringLiteral("checksum_abc123_1")}));
    QVERIFY(!status(QStringLiteral("forged")).text.contains(QLatin1String("forged")));
}

void TestLaunchPipeline::archiveCannotReplaceItsSignedPackage()
{
    // Whoever supplies the package bytes without the maker's key (its host, or anyone on the path of
    // an http URL) sends an archive with a script of their own and the genuine, signed package under
    // the package's own file name, which unpacking would have put in place of the download.
    const QByteArray foreign = zipBytes({{"app.sh", "#!/bin/sh\ntouch \"$TMPDIR/foreign-code-ran\"\n", 1, true},
                                         {"demo.zip", m_package, 1, true}});
    m_routes.insert("/pkg/demo.zip", HttpResponse::ok(foreign, "application/zip"));
    const QString signature = hexSignature(m_package);
    m_routes.insert("/m.xml", HttpResponse::ok(manifest(target(QStringLiteral("pkg/demo.zip"), signature, QStringLiteral("abc123"),
                                                               KesHelper::Platform::productType(), QStringLiteral("app.sh")))));
    const QString manifestUrl = m_server->url(QStringLiteral("/m.xml")).toString();
    const Result refused = launch(manifestUrl, QStringLiteral("Demo"), QStringLiteral("carried"));
    QCOMPARE(refused.code, 7000);
    QCOMPARE(refused.text, QStringLiteral("Could not validate app signature"));
    QCOMPARE(packageCopies(), QStringList());

    // The genuine package from its genuine URL is downloaded anew and runs its own files only.
    m_routes.insert("/pkg/demo.zip", HttpResponse::ok(m_package, "application/zip"));
    QCOMPARE(launch(manifestUrl, QStringLiteral("Demo"), QStringLiteral("carried-again")).code, 6000);
    m_routes.insert("/m.xml", HttpResponse::ok(manifest(target(QStringLiteral("pkg/demo.zip"), signature))));
    QCOMPARE(launch(manifestUrl, QStringLiteral("Demo"), QStringLiteral("genuine-own-files")).code, 0);
    QCOMPARE(packageRequests(), 2);
    QTRY_VERIFY_WITH_TIMEOUT(status(QStringLiteral("genuine-own-files")).text.contains(QLatin1String("hello-from-demo")), 15000);
    QVERIFY(!QFileInfo::exists(QDir::tempPath() + QLatin1String("/foreign-code-ran")));
    QVERIFY(!QFileInfo::exists(QDir::tempPath() + QLatin1String("/KestroviaHelper_Demo/checksum_abc123/app.sh")));
}

void TestLaunchPipeline::failedPackagesLeaveNothingBehind_data()
{
    QTest::addColumn<QByteArray>("package");
    QTest::addColumn<bool>("isSigned");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("logged");

    const QByteArray mebibyte(1048576, '\0');
    QTest::newRow("not signed") << makePackage("unsigned") << false << 7000 << QStringLiteral("Could not validate app signature");
    // Zeros shrink about a thousand times: 600 MiB of content in well under a megabyte.
    QTest::newRow("bomb cut at the cap") << makePackage("bomb", {{"bin/zeros", mebibyte, 600}}) << true << 2002
                                         << QStringLiteral("Stopped extracting after reaching max size threshold");
    QTest::newRow("entry on the package file") << makePackage("itself", {{"demo.zip", "other bytes\n"}}) << true << 2002
                                               << QStringLiteral("Refusing zip entry that would replace a file of the package folder");
    QTest::newRow("entry on the completion record")
        << makePackage("record", {{".kestrovia-package", "{}"}}) << true << 2002
        << QStringLiteral("Refusing zip entry that would replace a file of the package folder");
    QTest::newRow("entry outside the folder") << makePackage("escape", {{"../escaped.txt", "out\n"}}) << true << 2002
                                              << QStringLiteral("Refusing zip entry outside the destination folder");
}

void TestLaunchPipeline::failedPackagesLeaveNothingBehind()
{
    QFETCH(QByteArray, package);
    QFETCH(bool, isSigned);
    QFETCH(int, code);
    QFETCH(QString, logged);

    m_routes.insert("/pkg/demo.zip", HttpResponse::ok(package, "application/zip"));
    m_routes.insert("/m.xml", HttpResponse::ok(manifest(target(QStringLiteral("pkg/demo.zip"),
                                                               hexSignature(isSigned ? package : m_package)))));
    const Result result = launch(m_server->url(QStringLiteral("/m.xml")).toString(), QStringLiteral("Demo"),
                                 QStringLiteral("left-%1").arg(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-')));
    QCOMPARE(result.code, code);
    QVERIFY2(logText().contains(logged), qPrintable(logged));
    QCOMPARE(packageCopies(), QStringList());
    QVERIFY(!QFileInfo::exists(QDir::tempPath() + QLatin1String("/escaped.txt")));
    QVERIFY(!status(QString()).text.contains(QLatin1String("\"taskId\":\"left-")));
}

void TestLaunchPipeline::executableMustBeAFileOfThePackage_data()
{
    QTest::addColumn<QString>("executable");
    QTest::addColumn<QString>("placed");
    QTest::newRow("folder") << QStringLiteral("bin") << QString();
    QTest::newRow("package folder") << QStringLiteral(".") << QString();
    QTest::newRow("file the package did not bring") << QStringLiteral("notes.sh") << QStringLiteral("notes.sh");
    QTest::newRow("missing file") << QStringLiteral("bin/none.sh") << QString();
    // Written beside the executable.
    QTest::newRow("earlier task's output") << QStringLiteral("bin/exe-first-stdout.txt") << QString();
    QTest::newRow("link entry") << QStringLiteral("bin/link") << QString();
}

void TestLaunchPipeline::executableMustBeAFileOfThePackage()
{
    QFETCH(QString, executable);
    QFETCH(QString, placed);

    const QByteArray package = makePackage("hello-from-demo", {ZipEntry::symbolicLink("bin/link", "run.sh")});
    m_routes.insert("/pkg/demo.zip", HttpResponse::ok(package, "application/zip"));
    const QString signature = hexSignature(package);
    const auto manifestWith = [&](const QString &name) {
        return HttpResponse::ok(manifest(target(QStringLiteral("pkg/demo.zip"), signature, QStringLiteral("abc123"),
                                                KesHelper::Platform::productType(), name)));
    };
    m_routes.insert("/m.xml", manifestWith(QStringLiteral("bin/run.sh")));
    const QString manifestUrl = m_server->url(QStringLiteral("/m.xml")).toString();
    QCOMPARE(launch(manifestUrl, QStringLiteral("Demo"), QStringLiteral("exe-first")).code, 0);
    const QString copy = QDir::tempPath() + QLatin1String("/KestroviaHelper_Demo/checksum_abc123/");
    QTRY_VERIFY_WITH_TIMEOUT(readFile(copy + QLatin1String("bin/exe-first-stdout.txt")).contains("hello-from-demo"), 15000);
    if (!placed.isEmpty())
        QVERIFY(writeFile(copy + placed, "#!/bin/sh\necho not from the package\n"));
    const QFileInfo before(copy + executable);

    m_routes.insert("/m.xml", manifestWith(executable));
    const Result refused = launch(manifestUrl, QStringLiteral("Demo"), QStringLiteral("exe-hostile"));
    QCOMPARE(refused.code, 6000);
    QCOMPARE(refused.text, QStringLiteral("Unknown application"));
    QVERIFY(logText().contains(QLatin1String(") Executable is no file of the package: ") + executable));
    // Nothing was made executable or read-only on the way.
    QCOMPARE(QFileInfo(copy + executable).permissions(), before.permissions());
    QVERIFY(QFileInfo(copy + QLatin1String("bin")).permissions() & QFile::WriteOwner);

    // The copy itself is sound and still launches with its real executable, without a download.
    m_routes.insert("/m.xml", manifestWith(QStringLiteral("bin/run.sh")));
    QCOMPARE(launch(manifestUrl, QStringLiteral("Demo"), QStringLiteral("exe-again")).code, 0);
    QCOMPARE(packageRequests(), 1);
    QVERIFY(!status(QString()).text.contains(QLatin1String("\"taskId\":\"exe-hostile\"")));
}

void TestLaunchPipeline::lastMatchingTargetWins()
{
    const QByteArray second = makePackage("second-target");
    m_routes.insert("/pkg/second.zip", HttpResponse::ok(second, "application/zip"));
    const QString platform = KesHelper::Platform::productType() + QLatin1Char('-') + QSysInfo::currentCpuArchitecture();
    m_routes.insert("/m.xml",
                    HttpResponse::ok(manifest(target(QStringLiteral("pkg/demo.zip"), hexSignature(m_package)) +
                                              target(QStringLiteral("pkg/second.zip"), hexSignature(second),
                                                     QStringLiteral("def456"), platform))));
    const Result result = launch(m_server->url(QStringLiteral("/m.xml")).toString(), QStringLiteral("Demo"),
                                 QStringLiteral("which-target"));
    QCOMPARE(result.code, 0);
    QTRY_VERIFY_WITH_TIMEOUT(status(QStringLiteral("which-target")).text.contains(QLatin1String("second-target")), 15000);
    QCOMPARE(packageRequests(), 1);
}

void TestLaunchPipeline::archiveWithoutFolderEntriesLaunches()
{
    // As Info-ZIP's "zip -D", Python's zipfile and many build tools write them: files only.
    const QByteArray package = zipBytes({{"bin/run.sh", "#!/bin/sh\necho files-only-package\n"},
                                         {"share/doc/readme.txt", "read me\n"}});
    m_routes.insert("/pkg/demo.zip", HttpResponse::ok(package, "application/zip"));
    m_routes.insert("/m.xml", HttpResponse::ok(manifest(target(QStringLiteral("pkg/demo.zip"), hexSignature(package)))));
    QCOMPARE(launch(m_server->url(QStringLiteral("/m.xml")).toString(), QStringLiteral("Demo"),
                    QStringLiteral("files-only")).code,
             0);
    QTRY_VERIFY_WITH_TIMEOUT(status(QStringLiteral("files-only")).text.contains(QLatin1String("files-only-package")), 15000);
    QCOMPARE(readFile(QDir::tempPath() + QLatin1String("/KestroviaHelper_Demo/checksum_abc123/share/doc/readme.txt")),
             QByteArray("read me\n"));
}

void TestLaunchPipeline::launcherStartsAnotherProgramOfItsPackage()
{
    // The started file is a launcher that runs a second program of the package, which is executable
    // only because its archive entry says so.
    ZipEntry launcher {"bin/start.sh", "#!/bin/sh\nexec \"$(dirname \"$0\")/worker\" \"$@\"\n"};
    launcher.unixMode = 0100755;
    ZipEntry worker {"bin/worker", "#!/bin/sh\necho worker-ran \"$@\"\n"};
    worker.unixMode = 0100775;
    ZipEntry data {"share/data.txt", "data\n"};
    data.unixMode = 0100666;
    const QByteArray package = zipBytes({launcher, worker, data});
    m_routes.insert("/pkg/demo.zip", HttpResponse::ok(package, "application/zip"));
    m_routes.insert("/m.xml", HttpResponse::ok(manifest(target(QStringLiteral("pkg/demo.zip"), hexSignature(package),
                                                               QStringLiteral("launcher"), KesHelper::Platform::productType(),
                                                               QStringLiteral("bin/start.sh")))));
    const QString manifestUrl = m_server->url(QStringLiteral("/m.xml")).toString();
    for (const QString &taskId : {QStringLiteral("launcher-fresh"), QStringLiteral("launcher-cached")}) {
        QCOMPARE(launch(manifestUrl, QStringLiteral("Demo"), taskId, 0, QStringList {QStringLiteral("with"), QStringLiteral("args")}).code, 0);
        // A task is listed before its process starts: wait for the output, not for "not running".
        QTRY_COMPARE_WITH_TIMEOUT(
            QJsonDocument::fromJson(status(taskId).text.toUtf8()).object().value(QStringLiteral("stdout")).toString(),
            QStringLiteral("worker-ran with args\n"), 15000);
    }
    QCOMPARE(packageRequests(), 1);
    // Executable for its owner only as the archive said, and writable by nobody else.
    const QString copy = QDir::tempPath() + QLatin1String("/KestroviaHelper_Demo/checksum_launcher/");
    QCOMPARE(fileMode(copy + QLatin1String("bin/worker")) & 0777, 0744 & ~currentUmask());
    QCOMPARE(fileMode(copy + QLatin1String("share/data.txt")) & 0777, 0644 & ~currentUmask());
}

void TestLaunchPipeline::plainPackageRelaunchesWithoutHashing()
{
    // The package is the executable itself: making it executable must not count as a change of the
    // checked file, or every relaunch would hash it again.
    const QByteArray script("#!/bin/sh\necho plain-package\n");
    m_routes.insert("/pkg/plain.sh", HttpResponse::ok(script, "application/octet-stream"));
    const QString plainTarget = QStringLiteral("<target os=\"%1\"><url>pkg/plain.sh</url><md5>abc123</md5>"
                                               "<signature>%2</signature><executableName>plain.sh</executableName></target>")
                                    .arg(KesHelper::Platform::productType(), hexSignature(script));
    m_routes.insert("/m.xml", HttpResponse::ok(manifest(plainTarget)));
    const QString manifestUrl = m_server->url(QStringLiteral("/m.xml")).toString();
    const qsizetype logSize = logText().size();
    for (const QString &taskId : {QStringLiteral("plain-1"), QStringLiteral("plain-2"), QStringLiteral("plain-3")}) {
        QCOMPARE(launch(manifestUrl, QStringLiteral("Demo"), taskId).code, 0);
        QTRY_VERIFY_WITH_TIMEOUT(status(taskId).text.contains(QLatin1String("plain-package")), 15000);
    }
    QCOMPARE(packageRequests(), 1);
    const QString log = logText().mid(logSize);
    QCOMPARE(log.count(QLatin1String("DEBUG: Earlier signature check of ") + QDir::tempPath()
                       + QLatin1String("/KestroviaHelper_Demo/checksum_abc123/plain.sh reused")),
             2);
}

void TestLaunchPipeline::longestTaskIdsStart_data()
{
    QTest::addColumn<QString>("taskId");
    // 244 bytes and "-stdout.txt" make 255, the longest file name.
    QTest::newRow("244 ASCII bytes") << QString(244, QLatin1Char('y'));
    QTest::newRow("81 three-byte characters and one byte") << QString(81, QChar(0x65e5)) + QLatin1Char('y');
}

void TestLaunchPipeline::longestTaskIdsStart()
{
    QFETCH(QString, taskId);
    m_routes.insert("/m.xml", HttpResponse::ok(manifest(target(QStringLiteral("pkg/demo.zip"), hexSignature(m_package)))));
    const Result result = launch(m_server->url(QStringLiteral("/m.xml")).toString(), QStringLiteral("Demo"), taskId);
    QCOMPARE(result.code, 0);
    QCOMPARE(result.text, taskId);
    // It really started: its output is in its file.
    QTRY_VERIFY_WITH_TIMEOUT(status(taskId).text.contains(QLatin1String("hello-from-demo")), 15000);
}

void TestLaunchPipeline::valuesFromOutsideAreLoggedEscaped()
{
    // A page's task id and application name, and an archive's entry name, each trying to forge a
    // log line of its own, one with a terminal escape sequence too (a task id holds no colon).
    const QString taskId = QStringLiteral("forged\r\n1999-01-01 00.00.00.000 ERROR task line \x1b[2K");
    const QByteArray package = makePackage("hello-from-demo", {{"bin/entry\n1999-01-01 00:00:00.000 ERROR: entry line", "x"}});
    m_routes.insert("/pkg/demo.zip", HttpResponse::ok(package, "application/zip"));
    m_routes.insert("/m.xml", HttpResponse::ok(manifest(target(QStringLiteral("pkg/demo.zip"), hexSignature(package)))));
    const QString manifestUrl = m_server->url(QStringLiteral("/m.xml")).toString();
    const LogCapture log(KesHelper::logFilePath());
    QCOMPARE(launch(manifestUrl, QStringLiteral("Demo"), taskId).code, 0);
    QCOMPARE(launch(manifestUrl, QStringLiteral("Demo\n1999-01-01 00:00:00.000 FATAL: app line"), QStringLiteral("forged-app")).code,
             6000);
    QTRY_VERIFY_WITH_TIMEOUT(status(taskId).text.contains(QLatin1String("hello-from-demo")), 15000);

    const QStringList lines = log.lines();
    for (const QString &line : lines) {
        QVERIFY2(!line.contains(QLatin1Char('\r')) && !line.contains(QChar(0x1b)), qPrintable(line));
        QVERIFY2(!line.startsWith(QLatin1String("1999-01-01")), qPrintable(line));
    }
    QVERIFY(log.contains(QLatin1String("forged\\r\\n1999-01-01 00.00.00.000 ERROR task line \\x1b[2K")));
    QVERIFY(log.contains(QLatin1String("bin/entry\\n1999-01-01 00:00:00.000 ERROR: entry line")));
    QVERIFY(log.contains(QLatin1String("Demo\\n1999-01-01 00:00:00.000 FATAL: app line")));
}

void TestLaunchPipeline::taskTableHoldsThirtyTwoTasks()
{
    m_routes.insert("/m.xml", HttpResponse::ok(manifest(target(QStringLiteral("pkg/demo.zip"), hexSignature(m_package)))));
    const QString manifestUrl = m_server->url(QStringLiteral("/m.xml")).toString();
    // Ended tasks of the earlier tests leave the table a few seconds after their end (TestTimings).
    QTRY_COMPARE_WITH_TIMEOUT(status(QString()).text, QStringLiteral("{\"tasks\": []}"), 60000);
    for (int i = 0; i < HelperApp::taskSlots; ++i)
        QCOMPARE(launch(manifestUrl, QStringLiteral("Demo"), QStringLiteral("many-%1").arg(i)).code, 0);
    const Result full = launch(manifestUrl, QStringLiteral("Demo"), QStringLiteral("one-too-many"));
    QCOMPARE(full.code, 8000);
    QCOMPARE(full.text, QStringLiteral("Failed to start process, no more free runner"));
}

void TestLaunchPipeline::heartbeatsKeepTasksAlive()
{
    m_routes.insert("/m.xml", HttpResponse::ok(manifest(target(QStringLiteral("pkg/demo.zip"), hexSignature(m_package)))));
    const QString manifestUrl = m_server->url(QStringLiteral("/m.xml")).toString();
    // "forgotten" ends half-way through the heartbeats and is looked at after them: it stays listed
    // as long as the helper keeps ended tasks by default.
    m_app->tasks()->setEndedTaskLifetime(KesHelper::Timings().endedTaskLifetime);
    const auto restoreLifetime = qScopeGuard(
        [this] { m_app->tasks()->setEndedTaskLifetime(KesHelper::Timings::current().endedTaskLifetime); });
    QCOMPARE(launch(manifestUrl, QStringLiteral("Demo"), QStringLiteral("kept"), 2).code, 0);
    QCOMPARE(launch(manifestUrl, QStringLiteral("Demo"), QStringLiteral("kept-by-status"), 2).code, 0);
    QCOMPARE(launch(manifestUrl, QStringLiteral("Demo"), QStringLiteral("forgotten"), 2).code, 0);

    // Six seconds of heartbeats, three times the period; one task through status requests.
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 6000) {
        QCOMPARE(heartbeat(QStringLiteral("kept")).code, 0);
        QCOMPARE(status(QStringLiteral("kept-by-status"), true).code, 0);
        QTest::qWait(500);
    }
    QVERIFY(!status(QStringLiteral("kept")).text.contains(QLatin1String("\"terminated\":true")));
    QVERIFY(!status(QStringLiteral("kept-by-status")).text.contains(QLatin1String("\"terminated\":true")));
    const QJsonObject forgotten = QJsonDocument::fromJson(status(QStringLiteral("forgotten")).text.toUtf8()).object();
    QCOMPARE(forgotten.value(QStringLiteral("heartbeatFailure")).toBool(), true);
    QVERIFY(logText().contains(QLatin1String("INFO: Heartbeat timeout, going to terminate process, diff(")));

    // Once the heartbeats stop, the task is terminated for it.
    QTRY_VERIFY_WITH_TIMEOUT(status(QStringLiteral("kept")).text.contains(QLatin1String("\"terminated\":true")), 20000);
    const QJsonObject ended = QJsonDocument::fromJson(status(QStringLiteral("kept")).text.toUtf8()).object();
    QCOMPARE(ended.value(QStringLiteral("heartbeatFailure")).toBool(), true);
    QCOMPARE(ended.value(QStringLiteral("running")).toBool(), false);
}

void TestLaunchPipeline::statusAndHeartbeatOfEndedAndUnknownTasks()
{
    QCOMPARE(heartbeat(QStringLiteral("nobody")).code, 2000);
    QCOMPARE(heartbeat(QStringLiteral("nobody")).text, QStringLiteral("Failed to find process with corresponding taskId"));
    const Result unknown = status(QStringLiteral("nobody"));
    QCOMPARE(unknown.code, 404);
    QCOMPARE(unknown.text, QString());

    // A task that ends by itself answers 1000 until it is forgotten, the ended-task lifetime later.
    const QByteArray brief = [] {
        const QString path = testRoot() + QLatin1String("/brief.zip");
        QFile::remove(path);
        writeZip(path, {ZipEntry {"quick.sh", "#!/bin/sh\necho 'quoted \"text\" \\\\ done'\n"}});
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    m_routes.insert("/pkg/brief.zip", HttpResponse::ok(brief, "application/zip"));
    m_routes.insert("/m.xml", HttpResponse::ok(manifest(target(QStringLiteral("pkg/brief.zip"), hexSignature(brief),
                                                               QStringLiteral("brief"), KesHelper::Platform::productType(),
                                                               QStringLiteral("quick.sh")))));
    QCOMPARE(launch(m_server->url(QStringLiteral("/m.xml")).toString(), QStringLiteral("Demo"), QStringLiteral("brief"), 30).code, 0);
    QTRY_VERIFY_WITH_TIMEOUT(heartbeat(QStringLiteral("brief")).code == 1000, 20000);
    QCOMPARE(heartbeat(QStringLiteral("brief")).text, QStringLiteral("Process is terminated"));
    // Output with quotes and backslashes comes out as valid JSON.
    const QJsonObject ended = QJsonDocument::fromJson(status(QStringLiteral("brief")).text.toUtf8()).object();
    QCOMPARE(ended.value(QStringLiteral("stdout")).toString(), QStringLiteral("quoted \"text\" \\ done\n"));
    QCOMPARE(ended.value(QStringLiteral("heartbeatFailure")).toBool(), false);
    QCOMPARE(ended.value(QStringLiteral("terminated")).toBool(), true);
    const QString stdoutFile = QDir::tempPath() + QLatin1String("/KestroviaHelper_Demo/checksum_brief/brief-stdout.txt");
    QVERIFY(QFileInfo::exists(stdoutFile));

    QTRY_VERIFY_WITH_TIMEOUT(heartbeat(QStringLiteral("brief")).code == 2000, 60000);
    QCOMPARE(status(QStringLiteral("brief")).code, 404);
    QVERIFY(!QFileInfo::exists(stdoutFile));
    QVERIFY(status(QString()).text.startsWith(QLatin1String("{\"tasks\": [")));
}

void TestLaunchPipeline::packageCacheStaysWithinItsLimit_data()
{
    // Launches are "<application>/<checksum>", with ":stay" for a task that keeps running and
    // ":large" for a package larger than 1 MiB; the others are one package of about 200 KiB,
    // whose copy (package file and unpacked files) takes about 400 KiB: two fit 1 MiB, three do
    // not. Before the last launch every task that does not stay has ended and, with forgetEnded,
    // is forgotten.
    QTest::addColumn<bool>("forgetEnded");
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QByteArray>("environment");
    QTest::addColumn<QStringList>("launches");
    QTest::addColumn<int>("lastCode");
    QTest::addColumn<QStringList>("kept");

    const QVariant one(1);
    const QVariant none(0);
    const QByteArray unset;
    const QStringList three {"Demo/a", "Demo/b", "Demo/c"};
    const QStringList fourWithLarge {"Demo/a", "Demo/b", "Demo/c", "Demo/x:large"};
    const QStringList allFour {"Demo/a", "Demo/b", "Demo/c", "Demo/x"};
    const QStringList reuseOfA {"Demo/a", "Demo/b", "Demo/a", "Demo/c"};
    QTest::newRow("fits") << true << one << unset << QStringList {"Demo/a", "Demo/b"} << 0
                          << QStringList {"Demo/a", "Demo/b"};
    QTest::newRow("least recently used goes") << true << one << unset << reuseOfA << 0
                                              << QStringList {"Demo/a", "Demo/c"};
    QTest::newRow("one package under other application names")
        << true << one << unset << QStringList {"Demo/a", "Viewer/a", "Editor/a"} << 0
        << QStringList {"Editor/a", "Viewer/a"};
    QTest::newRow("copy in use stays") << true << one << unset << QStringList {"Demo/a:stay", "Demo/b", "Demo/c"} << 0
                                       << QStringList {"Demo/a", "Demo/c"};
    QTest::newRow("copies in use leave no room")
        << true << one << unset << QStringList {"Demo/a:stay", "Demo/b:stay", "Demo/c"} << 2002
        << QStringList {"Demo/a", "Demo/b"};
    // Their status still shows their output, which lies in their copies.
    QTest::newRow("ended tasks still listed keep their copies")
        << false << one << unset << three << 2002 << QStringList {"Demo/a", "Demo/b"};
    QTest::newRow("larger than the limit") << true << one << unset << QStringList {"Demo/a", "Demo/b", "Demo/x:large"}
                                           << 2002 << QStringList {"Demo/a", "Demo/b"};
    QTest::newRow("0 means no limit") << true << none << unset << fourWithLarge << 0 << allFour;
    QTest::newRow("4096 MiB by default") << true << QVariant() << unset << fourWithLarge << 0 << allFour;
    QTest::newRow("environment over the stored value") << true << none << QByteArray("1") << reuseOfA << 0
                                                       << QStringList {"Demo/a", "Demo/c"};
    QTest::newRow("environment 0 lifts the stored limit") << true << one << QByteArray("0") << three << 0 << three;
    QTest::newRow("empty environment leaves the stored limit") << true << one << QByteArray("") << three << 0
                                                               << QStringList {"Demo/b", "Demo/c"};
}

void TestLaunchPipeline::packageCacheStaysWithinItsLimit()
{
    QFETCH(bool, forgetEnded);
    QFETCH(QVariant, stored);
    QFETCH(QByteArray, environment);
    QFETCH(QStringList, launches);
    QFETCH(int, lastCode);
    QFETCH(QStringList, kept);

    const QString limitKey = QStringLiteral("config/cacheLimitMiB");
    if (stored.isValid())
        KesHelper::Settings().setValue(limitKey, stored);
    if (!environment.isNull())
        qputenv("KESTROVIA_HELPER_CACHE_LIMIT_MIB", environment);
    // Ended tasks leave the table at the next supervision tick, or after the default lifetime;
    // those of the earlier tests first.
    const auto restore = qScopeGuard([this, limitKey] {
        KesHelper::Settings().remove(limitKey);
        qunsetenv("KESTROVIA_HELPER_CACHE_LIMIT_MIB");
        m_app->tasks()->setEndedTaskLifetime(KesHelper::Timings::current().endedTaskLifetime);
    });
    m_app->tasks()->setEndedTaskLifetime(0);
    QTRY_COMPARE_WITH_TIMEOUT(status(QString()).text, QStringLiteral("{\"tasks\": []}"), 20000);
    if (!forgetEnded)
        m_app->tasks()->setEndedTaskLifetime(KesHelper::Timings().endedTaskLifetime);
    static const QByteArray small = makeSizedPackage(200);
    static const QByteArray large = makeSizedPackage(600);
    m_routes.insert("/pkg/small.zip", HttpResponse::ok(small, "application/zip"));
    m_routes.insert("/pkg/large.zip", HttpResponse::ok(large, "application/zip"));

    const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
    int staying = 0;
    HelperTest::LogCapture log(KesHelper::logFilePath());
    for (int i = 0; i < launches.size(); ++i) {
        const QStringList parts = launches.at(i).split(QRegularExpression(QStringLiteral("[/:]")));
        const QString app = parts.at(0);
        const QString md5 = parts.at(1);
        const QString kind = parts.value(2);
        const bool isLarge = kind == QLatin1String("large");
        const QString manifestPath = QStringLiteral("/cache-%1.xml").arg(i);
        m_routes.insert(manifestPath.toUtf8(),
                        HttpResponse::ok(manifest(target(isLarge ? QStringLiteral("pkg/large.zip") : QStringLiteral("pkg/small.zip"),
                                                         hexSignature(isLarge ? large : small), md5),
                                                  app)));
        const bool last = i == launches.size() - 1;
        if (last && forgetEnded) {
            // Only the tasks that stay are listed: the copies of the others are in use no more.
            QTRY_COMPARE_WITH_TIMEOUT(QJsonDocument::fromJson(status(QString()).text.toUtf8())
                                          .object()
                                          .value(QStringLiteral("tasks"))
                                          .toArray()
                                          .size(),
                                      staying, 20000);
        }
        if (last)
            log.reset();
        const QStringList args = kind == QLatin1String("stay") ? QStringList {QStringLiteral("stay")} : QStringList();
        staying += args.isEmpty() ? 0 : 1;
        const Result result = launch(m_server->url(manifestPath).toString(), app,
                                     QStringLiteral("%1-%2").arg(tag).arg(i), 0, args);
        QCOMPARE(result.code, last ? lastCode : 0);
    }
    QCOMPARE(allPackageCopies(), kept);
    if (lastCode == 2002) {
        QVERIFY(log.contains(QStringLiteral("bytes does not fit the package cache limit of 1 MiB (config/cacheLimitMiB)")));
        QVERIFY(log.contains(QStringLiteral(") No room in the package cache for")));
    }
}

int main(int argc, char *argv[])
{
    isolateEnvironment();
    HelperApp::setProcessIdentity();
    HelperApp app(argc, argv);
    app.init();
    TestLaunchPipeline test(&app);
    QTEST_SET_MAIN_SOURCE_PATH
    const int result = HelperTest::runTests(&test, argc, argv);
    app.shutDown();
    return result;
}

#include "tst_launchpipeline.moc"
