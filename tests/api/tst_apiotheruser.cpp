#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "platform.h"
#include "foreignsocket.h"
#include "helperprocess.h"
#include "testenvironment.h"
#include "testfiles.h"
#include "testhttpserver.h"
#include "testpki.h"
#include "testzip.h"
#include "unixuser.h"

using namespace HelperTest;

namespace {

// An exit code of -1 means that curl did not end normally or in time. Status 0 means that no HTTP
// answer came, as curl then writes 000.
struct CurlAnswer
{
    int exitCode = -1;
    int status = 0;
    QByteArray body;
};

// curl as the user the command prefix names (none: this test's user, root).
CurlAnswer curl(const QStringList &asUser, const QString &host, quint16 port, const QString &path,
                const QStringList &options)
{
    QStringList command = asUser;
    command << QStringLiteral("curl") << QStringLiteral("-s") << QStringLiteral("--max-time") << QStringLiteral("30")
            << QStringLiteral("-H") << QStringLiteral("X-Kestrovia-Client: curl") << QStringLiteral("-w")
            << QStringLiteral("\n%{http_code}") << QStringLiteral("http://%1:%2%3").arg(host).arg(port).arg(path)
            << options;
    QProcess process;
    QSignalSpy finished(&process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished));
    process.start(command.takeFirst(), command);
    CurlAnswer answer;
    // With the event loop running: the launch fetches from the test's server.
    if (!finished.wait(60000) || process.exitStatus() != QProcess::NormalExit)
        return answer;
    answer.exitCode = process.exitCode();
    const QByteArray output = process.readAllStandardOutput();
    const int lastLine = output.lastIndexOf('\n');
    answer.status = output.mid(lastLine + 1).toInt();
    answer.body = output.left(std::max(lastLine, 0));
    return answer;
}

// addRequestRows() spells this id out in its paths and answers, so the two have to be changed
// together.
const QString taskId = QStringLiteral("peer-task");
// Stands for the launch's form data in the rows, which is known only once the test's server runs.
const QString launchForm = QStringLiteral("LAUNCH");

} // namespace

// Another user of the same machine asks the helper with curl, as its own user's native tools do:
// every request is closed unanswered, before the helper reads it, and nothing is fetched, started or
// changed; the helper's own user is served as before. Needs root (it makes the two users).
class TestApiOtherUser : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void othersGetNoAnswer_data();
    void othersGetNoAnswer();
    void refusalsAreLoggedOncePerUserAndMinute();
    void ownerIsServed_data();
    void ownerIsServed();
    void rootWhenAllowed();
    void othersCannotTakeTheIpv6LoopbackOfThePort();
    void portHeldByAnotherUserIsLogged_data();
    void portHeldByAnotherUserIsLogged();

private:
    static void addRequestRows(const QStringList &users);
    QString manifestForm() const;
    CurlAnswer curlAs(const QString &user, quint16 port, const QString &path, QStringList options,
                      const QString &host = QStringLiteral("127.0.0.1")) const;
    std::unique_ptr<HelperProcess> startOwnersHelper(const QString &name);
    QString marker() const { return m_base.path() + QLatin1String("/owner/home/launched"); }

    QTemporaryDir m_base {QStringLiteral("/tmp/kestrovia-apiotheruser-XXXXXX")};
    UnixUser m_owner;
    UnixUser m_other;
    std::unique_ptr<HttpServer> m_server;
    // Counts every request to the server, those answered with 404 too.
    int m_served = 0;
    std::unique_ptr<HelperProcess> m_helper;
    quint16 m_port = 0;
};

void TestApiOtherUser::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("Making users and acting as them needs root");
    qRegisterMetaType<QProcess::ExitStatus>();
    QVERIFY(m_base.isValid());
    QCOMPARE(::chmod(QFile::encodeName(m_base.path()).constData(), 0755), 0);
    const QString suffix = QString::number(QCoreApplication::applicationPid());
    QVERIFY(UnixUser::add(QStringLiteral("kesowner") + suffix, &m_owner));
    QVERIFY(UnixUser::add(QStringLiteral("kesother") + suffix, &m_other));

    // The launched program records its process id (to be ended at the end) and its user, then stays.
    const QByteArray quoted = "'" + QFile::encodeName(marker()) + "'";
    const QByteArray script = "#!/bin/sh\n{ echo $$; id -u; } > " + quoted + ".part && mv " + quoted + ".part " + quoted
        + "\nexec sleep 300\n";
    const QString packagePath = m_base.path() + QLatin1String("/demo.zip");
    QVERIFY(writeZip(packagePath, {ZipEntry {"bin/run.sh", script}}));
    const QByteArray package = readFile(packagePath);
    const QByteArray signature = signSha256(readFile(QStringLiteral(HELPER_TEST_PRIVATE_KEY)), package).toHex();
    const QByteArray manifest = "<?xml version=\"1.0\"?>\n<helper version=\"1.0\"><app name=\"Demo\"><target os=\""
        + KesHelper::Platform::productType().toUtf8() + "\"><url>demo.zip</url><md5>demosum</md5><signature>"
        + signature
        + "</signature><archiveType>ZIP</archiveType><executableName>bin/run.sh</executableName></target></app></"
          "helper>\n";
    m_server = std::make_unique<HttpServer>([this, package, manifest](const HttpRequest &request) {
        ++m_served;
        const QString path = request.url().path();
        if (path == QLatin1String("/demo.xml"))
            return HttpResponse::ok(manifest);
        if (path == QLatin1String("/demo.zip"))
            return HttpResponse::ok(package);
        return HttpResponse::error(404, "Not Found", "missing\n");
    });
    QVERIFY(m_server->start());

    m_helper = startOwnersHelper(QStringLiteral("owner"));
    QVERIFY(m_helper);
    QVERIFY(m_helper->start());
    m_port = m_helper->waitForListeningPort();
    QVERIFY2(m_port != 0, qPrintable(m_helper->logText()));
}

void TestApiOtherUser::cleanupTestCase()
{
    if (m_helper)
        QCOMPARE(m_helper->stop(SIGTERM), 0);
    // The launched program outlives the helper, as launched applications do.
    const QList<QByteArray> launched = readFile(marker()).split('\n');
    // The id must be above 0: toInt() gives 0 for unreadable text, and kill() with 0 would hit
    // this test's own process group.
    if (launched.size() > 1 && launched.first().toInt() > 0)
        ::kill(pid_t(launched.first().toInt()), SIGKILL);
    for (const UnixUser *user : {&m_owner, &m_other}) {
        // A user without a name was never added.
        if (!user->name.isEmpty())
            QVERIFY(user->remove());
    }
}

// Prepares a helper but does not start it, so the caller can still change its environment. Each
// name gives it a folder of its own below m_base. Returns null if the user cannot be set.
std::unique_ptr<HelperProcess> TestApiOtherUser::startOwnersHelper(const QString &name)
{
    auto helper = std::make_unique<HelperProcess>(m_base.path() + QLatin1Char('/') + name);
    helper->setProgram(QStringLiteral(HELPER_TESTKEY_EXECUTABLE_PATH));
    if (!helper->setUser(m_owner))
        return nullptr;
    return helper;
}

QString TestApiOtherUser::manifestForm() const
{
    return QStringLiteral("url=%1&app=Demo&taskId=%2&heartbeat=0")
        .arg(QString::fromLatin1(QUrl::toPercentEncoding(m_server->url(QStringLiteral("/demo.xml")).toString())),
             taskId);
}

void TestApiOtherUser::addRequestRows(const QStringList &users)
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("ownerAnswer");
    const QStringList save {
        QStringLiteral("--data"),
        QStringLiteral("logLevel=5&updateInterval=30&updateUrlOverride=http%3A%2F%2F127.0.0.1%3A9%2Frelease.xml")};
    for (const QString &user : users) {
        const QByteArray name = user.toUtf8();
        // In this order: the owner's launch starts the task that the requests after it ask about.
        QTest::addRow("%s: version", name.constData())
            << user << QStringLiteral("/api/v1/version") << QStringList() << QByteArray("\"apiMax\": 1");
        QTest::addRow("%s: launch", name.constData())
            << user << QStringLiteral("/api/v1/launch") << QStringList {QStringLiteral("--data"), launchForm}
            << QByteArray("{\"data\": {\"code\": 0, \"taskId\": \"peer-task\"}}");
        QTest::addRow("%s: heartbeat", name.constData()) << user << QStringLiteral("/api/v1/tasks/peer-task/heartbeat")
                                                         << QStringList() << QByteArray("{\"data\": {\"code\": 0, ");
        QTest::addRow("%s: task status", name.constData())
            << user << QStringLiteral("/api/v1/tasks/peer-task") << QStringList() << QByteArray("\"peer-task\"");
        QTest::addRow("%s: all tasks", name.constData())
            << user << QStringLiteral("/api/v1/tasks") << QStringList() << QByteArray("\"peer-task\"");
        QTest::addRow("%s: config read", name.constData())
            << user << QStringLiteral("/api/v1/config") << QStringList() << QByteArray("\"logLevel\": \"4\"");
        QTest::addRow("%s: config save", name.constData())
            << user << QStringLiteral("/api/v1/config") << save << QByteArray("\"logLevel\": \"5\"");
    }
}

CurlAnswer TestApiOtherUser::curlAs(const QString &user, quint16 port, const QString &path, QStringList options,
                                    const QString &host) const
{
    options.replaceInStrings(launchForm, manifestForm());
    QStringList asUser;
    if (user == QLatin1String("owner"))
        asUser = m_owner.asUser({});
    else if (user == QLatin1String("other"))
        asUser = m_other.asUser({});
    return curl(asUser, host, port, path, options);
}

void TestApiOtherUser::othersGetNoAnswer_data()
{
    addRequestRows({QStringLiteral("other"), QStringLiteral("root")});
}

// Has to run before the owner launches anything, as it expects no request at the server and no
// marker at all. The settings file is compared as a whole, so that the refused save would show in
// any of its values.
void TestApiOtherUser::othersGetNoAnswer()
{
    QFETCH(QString, user);
    QFETCH(QString, path);
    QFETCH(QStringList, options);

    const QByteArray settings = readFile(m_helper->settingsFilePath());
    const CurlAnswer answer = curlAs(user, m_port, path, options);
    // Closed before the request was read: reset (56), or no reply at all (52).
    QVERIFY2(answer.exitCode == 56 || answer.exitCode == 52, qPrintable(QString::number(answer.exitCode)));
    QCOMPARE(answer.status, 0);
    QCOMPARE(answer.body, QByteArray());
    // The test's event loop ran while curl did: a fetch of the manifest would have been served.
    QCOMPARE(m_served, 0);
    QVERIFY(!QFile::exists(marker()));
    QCOMPARE(readFile(m_helper->settingsFilePath()), settings);
}

// Each of the two users sent seven requests in the rows before, yet one line for each is expected,
// and two in all.
void TestApiOtherUser::refusalsAreLoggedOncePerUserAndMinute()
{
    const QString log = m_helper->logText();
    QCOMPARE(log.count(QStringLiteral("WARN: Closed a connection of another user: uid %1 \n").arg(m_other.uid)), 1);
    QCOMPARE(log.count(QStringLiteral("WARN: Closed a connection of another user: uid 0 \n")), 1);
    QCOMPARE(log.count(QLatin1String("WARN: Closed a connection")), 2);
}

void TestApiOtherUser::ownerIsServed_data()
{
    addRequestRows({QStringLiteral("owner")});
    // Through an IPv6 socket to ::ffff:127.0.0.1, as Java and other dual-stack clients connect.
    QTest::newRow("owner, v4-mapped: version")
        << QStringLiteral("owner") << QStringLiteral("/api/v1/version")
        << QStringList {QStringLiteral("--connect-to"),
                        QStringLiteral("127.0.0.1:%1:[::ffff:127.0.0.1]:%1").arg(m_port)}
        << QByteArray("\"apiMax\": 1");
}

void TestApiOtherUser::ownerIsServed()
{
    QFETCH(QString, user);
    QFETCH(QString, path);
    QFETCH(QStringList, options);
    QFETCH(QByteArray, ownerAnswer);

    const CurlAnswer answer = curlAs(user, m_port, path, options);
    QCOMPARE(answer.exitCode, 0);
    QCOMPARE(answer.status, 200);
    QVERIFY2(answer.body.contains(ownerAnswer), answer.body.constData());
    // Still the placeholder, as curlAs() changed only its copy. Two requests are the least a
    // launch needs: the manifest and the package.
    if (options.contains(launchForm)) {
        // Fetched, verified and started as the helper's user.
        QVERIFY(m_served >= 2);
        // The answer may come before the program has run, so the marker is waited for. Its second
        // line is the user id, which must be the owner's.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker()), 20000);
        QCOMPARE(readFile(marker()).split('\n').value(1), QByteArray::number(m_owner.uid));
    }
    // Only the save has such a second option. The address must be in the file, decoded, as soon as
    // the answer is there.
    if (options.size() > 1 && options.at(1).startsWith(QLatin1String("logLevel="))) {
        const QByteArray settings = readFile(m_helper->settingsFilePath());
        QVERIFY2(settings.contains("updateUrl=http://127.0.0.1:9/release.xml"), settings.constData());
    }
}

void TestApiOtherUser::rootWhenAllowed()
{
    const auto helper = startOwnersHelper(QStringLiteral("allowing-root"));
    QVERIFY(helper);
    helper->environment().insert(QStringLiteral("KESTROVIA_HELPER_ALLOW_ROOT_PEERS"), QStringLiteral("1"));
    QVERIFY(helper->start());
    const quint16 port = helper->waitForListeningPort();
    QVERIFY2(port != 0, qPrintable(helper->logText()));

    const CurlAnswer root = curlAs(QStringLiteral("root"), port, QStringLiteral("/api/v1/version"), {});
    QCOMPARE(root.status, 200);
    const CurlAnswer other = curlAs(QStringLiteral("other"), port, QStringLiteral("/api/v1/version"), {});
    QCOMPARE(other.status, 0);
    QVERIFY(helper->logText().contains(
        QStringLiteral("WARN: Closed a connection of another user: uid %1 \n").arg(m_other.uid)));
    QCOMPARE(helper->stop(SIGTERM), 0);
}

// Browsers try ::1 first for "localhost": another user's server there would get the pages' requests.
void TestApiOtherUser::othersCannotTakeTheIpv6LoopbackOfThePort()
{
    const auto squatter = ForeignSocket::listen(m_other.uid, m_other.gid, QHostAddress(QHostAddress::LocalHostIPv6),
                                                m_port);
    QCOMPARE(squatter->port(), quint16(0));
    QCOMPARE(curlAs(QStringLiteral("owner"), m_port, QStringLiteral("/api/v1/version"), {}).status, 200);
}

// The other user takes 127.0.0.1 or [::1] at the first free port before the helper starts. A
// listener on [::1] would answer clients that try ::1 first for "localhost", so the port is passed
// over; a socket only bound there accepts no connection (clients are refused and go on to
// 127.0.0.1), so the helper keeps the port, and the other user cannot keep it off every port so.
void TestApiOtherUser::portHeldByAnotherUserIsLogged_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("listening");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("helperName");
    QTest::addColumn<bool>("portKept");
    QTest::newRow("127.0.0.1") << QStringLiteral("127.0.0.1") << true << QStringLiteral("127.0.0.1")
                               << QStringLiteral("squatted") << false;
    QTest::newRow("::1") << QStringLiteral("::1") << true << QStringLiteral("[::1]") << QStringLiteral("squatted-ipv6")
                         << false;
    QTest::newRow("::1, bound only") << QStringLiteral("::1") << false << QStringLiteral("[::1]")
                                     << QStringLiteral("bound-ipv6") << true;
}

void TestApiOtherUser::portHeldByAnotherUserIsLogged()
{
    QFETCH(QString, address);
    QFETCH(bool, listening);
    QFETCH(QString, shown);
    QFETCH(QString, helperName);
    QFETCH(bool, portKept);

    quint16 firstFree = 0;
    for (int port = HelperTest::portRange().first; port < HelperTest::portRange().last && !firstFree; ++port) {
        QTcpServer probe;
        if (probe.listen(QHostAddress::LocalHost, quint16(port)))
            firstFree = quint16(port);
    }
    if (!firstFree)
        QSKIP("No port of the range is free to be taken");
    const auto squatter = listening ? ForeignSocket::listen(m_other.uid, m_other.gid, QHostAddress(address), firstFree)
                                    : ForeignSocket::bind(m_other.uid, m_other.gid, QHostAddress(address), firstFree);
    QCOMPARE(squatter->port(), firstFree);

    const auto helper = startOwnersHelper(helperName);
    QVERIFY(helper);
    QVERIFY(helper->start());
    const quint16 port = helper->waitForListeningPort();
    if (portKept)
        QCOMPARE(port, firstFree);
    else
        QVERIFY2(port > firstFree, qPrintable(helper->logText()));
    const QString log = helper->logText();
    QVERIFY2(log.contains(QStringLiteral("WARN: Port %1:%2 is held by another user: uid %3 \n")
                              .arg(shown)
                              .arg(firstFree)
                              .arg(m_other.uid)),
             qPrintable(log));
    // The ports this user's own helper holds are not another user's.
    QCOMPARE(log.count(QLatin1String("is held by another user")), 1);
    if (portKept) {
        // A client that tries ::1 first for "localhost" is refused there and served on 127.0.0.1.
        const QStringList localhostFirstOnIpv6 {QStringLiteral("--resolve"),
                                                QStringLiteral("localhost:%1:[::1],127.0.0.1").arg(port)};
        const CurlAnswer answer = curlAs(QStringLiteral("owner"), port, QStringLiteral("/api/v1/version"),
                                         localhostFirstOnIpv6, QStringLiteral("localhost"));
        QCOMPARE(answer.status, 200);
        QVERIFY2(answer.body.contains("\"apiMax\": 1"), answer.body.constData());
    }
    QCOMPARE(helper->stop(SIGTERM), 0);
}

HELPER_TEST_MAIN(TestApiOtherUser)

#include "tst_apiotheruser.moc"
