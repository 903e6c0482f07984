#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtTest>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>
#include <memory>

#include "helperprocess.h"
#include "rawhttpclient.h"
#include "testenvironment.h"
#include "testfiles.h"
#include "testhttpserver.h"
#include "testpki.h"
#include "unixuser.h"

using namespace HelperTest;

namespace {

const QByteArray oldVersion = R"("version": "1.2.1", "build": "362")";
const QByteArray newVersion = R"("version": "1.2.2", "build": "363")";

QString releaseExecutable(const QString &version)
{
    return QStringLiteral(HELPER_UPDATE_PACKAGES_DIR "/") + version + QLatin1String("/kestrovia-helper");
}

// Puts the file in place under the name the way installers and dpkg do: by a rename.
bool replaceFile(const QString &source, const QString &destination)
{
    const QString part = destination + QLatin1String(".new");
    QFile::remove(part);
    return QFile::copy(source, part)
        && QFile::setPermissions(part, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)
        && ::rename(QFile::encodeName(part).constData(), QFile::encodeName(destination).constData()) == 0;
}

QByteArray get(quint16 port, const QByteArray &target)
{
    return RawHttpClient::exchange(port,
                                   "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + HelperTest::nativeToolHeader
                                       + "Connection: close\r\n\r\n",
                                   30000);
}

// The port of the last "Listening on port" line of the log.
quint16 lastListeningPort(const QString &log)
{
    static const QRegularExpression line(QStringLiteral("INFO: Listening on port 127\\.0\\.0\\.1:(\\d+) \n"));
    quint16 port = 0;
    for (QRegularExpressionMatchIterator it = line.globalMatch(log); it.hasNext();)
        port = quint16(it.next().captured(1).toUInt());
    return port;
}

} // namespace

// A running helper whose executable file is replaced (as a package upgrade does) restarts itself in
// place with the new executable once nothing a page can see would be lost: the real executables of
// 1.2.1 and 1.2.2 (the update test packages), copied into a folder of the test that only its owner
// can change (programRoot()).
class TestRestartInPlace : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void fileThatDoesNotRunIsNotTaken();
    void waitsUntilTheTaskTableIsEmpty();
    void waitsForALaunchOnItsWay();
    void fileOthersCouldChangeIsNeverRun_data();
    void fileOthersCouldChangeIsNeverRun();

private:
    // Starts 1.2.1 from <case folder>/<executable>, as the user when one is given.
    void startHelper(const QString &executable, const UnixUser *user = nullptr);

    std::unique_ptr<QTemporaryDir> m_root;
    std::unique_ptr<HelperProcess> m_helper;
    QString m_executable;
    quint16 m_port = 0;
    UnixUser m_victim;
    UnixUser m_attacker;
};

void TestRestartInPlace::initTestCase()
{
    QVERIFY2(QFileInfo::exists(releaseExecutable(QStringLiteral("1.2.2"))), "the update test packages are missing");
    if (::geteuid() != 0)
        return;
    // A user and another one in its group (a primary group shared the way umask 002 expects).
    const QString suffix = QString::number(QCoreApplication::applicationPid());
    QVERIFY(UnixUser::add(QStringLiteral("kesrvictim") + suffix, &m_victim));
    QVERIFY(UnixUser::add(QStringLiteral("kesrattack") + suffix, &m_attacker));
    QVERIFY(m_attacker.joinGroupOf(m_victim));
}

void TestRestartInPlace::cleanupTestCase()
{
    m_helper.reset();
    for (const UnixUser *user : {&m_victim, &m_attacker}) {
        if (!user->name.isEmpty())
            QVERIFY(user->remove());
    }
}

void TestRestartInPlace::init()
{
    m_helper.reset();
    m_root = std::make_unique<QTemporaryDir>(programRoot() + QLatin1String("/case-XXXXXX"));
    QVERIFY(QFile::setPermissions(m_root->path(),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                      | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
    if (QTest::currentTestFunction() != QByteArray("fileOthersCouldChangeIsNeverRun"))
        startHelper(QStringLiteral("lib/kestrovia-helper"));
}

void TestRestartInPlace::startHelper(const QString &executable, const UnixUser *user)
{
    m_executable = m_root->filePath(executable);
    QVERIFY(QDir().mkpath(QFileInfo(m_executable).path()));
    QVERIFY(replaceFile(releaseExecutable(QStringLiteral("1.2.1")), m_executable));
    QVERIFY(QFile::setPermissions(m_executable,
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                      | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
    m_helper = std::make_unique<HelperProcess>(m_root->filePath(QStringLiteral("helper")));
    m_helper->setProgram(m_executable);
    if (user) {
        QVERIFY(m_helper->setUser(*user));
        QVERIFY(user->own(m_root->filePath(executable.section(QLatin1Char('/'), 0, 0))));
    }
    QVERIFY(m_helper->start());
    m_port = m_helper->waitForListeningPort();
    QVERIFY2(m_port, qPrintable(m_helper->logText()));
    // Another user's helper serves nobody else: the log tells.
    if (!user)
        QVERIFY(get(m_port, "/api/v1/version").contains(oldVersion));
}

void TestRestartInPlace::fileThatDoesNotRunIsNotTaken()
{
    const qint64 pid = m_helper->process().processId();
    // Half an upgrade: a file that cannot start (its libraries missing, say) is not executed.
    const QString broken = m_root->filePath(QStringLiteral("broken"));
    QVERIFY(writeFile(broken, "#!/bin/sh\necho 'error while loading shared libraries' >&2\nexit 127\n"));
    QVERIFY(replaceFile(broken, m_executable));
    QVERIFY2(m_helper->waitForLog(QStringLiteral("WARN: New executable does not run yet: ") + m_executable
                                  + QLatin1String(" exit code 127 error while loading shared libraries ")),
             qPrintable(m_helper->logText()));
    QVERIFY(get(m_port, "/api/v1/version").contains(oldVersion));
    QVERIFY(!m_helper->logText().contains(QLatin1String("Restarting in place")));

    // The finished upgrade is taken: the same process comes back as 1.2.2.
    QVERIFY(replaceFile(releaseExecutable(QStringLiteral("1.2.2")), m_executable));
    QVERIFY2(m_helper->waitForLog(QStringLiteral("INFO: HelperApp version 1.2.2-363 starting ")),
             qPrintable(m_helper->logText()));
    QTRY_VERIFY_WITH_TIMEOUT(lastListeningPort(m_helper->logText().section(QLatin1String("1.2.2-363 starting"), 1))
                                 != 0,
                             15000);
    const quint16 port = lastListeningPort(m_helper->logText());
    QVERIFY(get(port, "/api/v1/version").contains(newVersion));
    QCOMPARE(m_helper->process().processId(), pid);
    const QString log = m_helper->logText();
    for (const QString &step :
         QStringList {QStringLiteral("INFO: Executable file was replaced: ") + m_executable,
                      QStringLiteral("INFO: New executable is Kestrovia Helper 1.2.2 (build 363) "),
                      QStringLiteral("INFO: No task left: restarting in place as Kestrovia Helper 1.2.2 (build 363) "),
                      QStringLiteral("INFO: Restarting in place: ") + m_executable})
        QVERIFY2(log.contains(step), qPrintable(step));
    QCOMPARE(m_helper->stop(SIGTERM), 0);
}

void TestRestartInPlace::waitsUntilTheTaskTableIsEmpty()
{
    // A task the page started: a signed program that notes its process id and runs until ended.
    const QByteArray program = "#!/bin/sh\necho $$ > \"$1\"\nexec sleep 600\n";
    const QByteArray signature = signSha256(readFile(QStringLiteral(HELPER_TEST_PRIVATE_KEY)), program).toHex();
    HttpServer site([&](const HttpRequest &request) {
        if (request.url().path() == QLatin1String("/task.sh"))
            return HttpResponse::ok(program);
        return HttpResponse::ok(
            "<?xml version=\"1.0\"?>\n<helper version=\"1.0\"><app name=\"Task\"><target os=\"linux\">"
            "<url>task.sh</url><md5>task</md5><signature>"
                + signature + "</signature><archiveType>file</archiveType></target></app></helper>\n",
            "application/xml");
    });
    QVERIFY(site.start());
    const QString pidFile = m_root->filePath(QStringLiteral("task.pid"));
    QUrlQuery form;
    form.addQueryItem(QStringLiteral("url"), site.url(QStringLiteral("/manifest.xml")).toString());
    form.addQueryItem(QStringLiteral("app"), QStringLiteral("Task"));
    form.addQueryItem(QStringLiteral("cla"), pidFile);
    form.addQueryItem(QStringLiteral("taskId"), QStringLiteral("busy"));
    form.addQueryItem(QStringLiteral("heartbeat"), QStringLiteral("0"));
    QVERIFY(get(m_port, "/api/v1/launch?" + form.toString(QUrl::FullyEncoded).toLatin1()).contains("\"code\": 0"));
    QTRY_VERIFY_WITH_TIMEOUT(!readFile(pidFile).trimmed().isEmpty(), 15000);
    const qint64 task = readFile(pidFile).trimmed().toLongLong();

    QVERIFY(replaceFile(releaseExecutable(QStringLiteral("1.2.2")), m_executable));
    QVERIFY2(m_helper->waitForLog(QStringLiteral("INFO: Restart in place waits until no task is left ")),
             qPrintable(m_helper->logText()));
    // Still the old helper, serving: the page sees its task.
    QVERIFY(get(m_port, "/api/v1/version").contains(oldVersion));
    QVERIFY(get(m_port, "/api/v1/tasks/busy").contains("\"running\":true"));

    // An ended task stays listed (for the ended-task lifetime): the restart waits for that too,
    // then comes at once.
    QVERIFY(::kill(pid_t(task), SIGTERM) == 0);
    QTRY_VERIFY_WITH_TIMEOUT(get(m_port, "/api/v1/tasks/busy").contains("\"running\":false"), 15000);
    QVERIFY(get(m_port, "/api/v1/version").contains(oldVersion));
    QVERIFY2(m_helper->waitForLog(QStringLiteral("INFO: HelperApp version 1.2.2-363 starting "), 60000),
             qPrintable(m_helper->logText()));
    QTRY_VERIFY_WITH_TIMEOUT(get(lastListeningPort(m_helper->logText()), "/api/v1/version").contains(newVersion),
                             15000);
    QCOMPARE(m_helper->stop(SIGTERM), 0);
}

void TestRestartInPlace::waitsForALaunchOnItsWay()
{
    // The manifest arrives only when the test lets it, and names no application of the request, so
    // that the launch ends with an answer and no task.
    const QByteArray manifest = "<?xml version=\"1.0\"?>\n<helper version=\"1.0\"><app name=\"Other\"/></helper>\n";
    HttpServer site([&](const HttpRequest &) {
        HttpResponse response = HttpResponse::ok(manifest, "application/xml");
        response.stallAfterBytes = 10;
        return response;
    });
    QVERIFY(site.start());
    QUrlQuery form;
    form.addQueryItem(QStringLiteral("url"), site.url(QStringLiteral("/manifest.xml")).toString());
    form.addQueryItem(QStringLiteral("app"), QStringLiteral("Task"));
    form.addQueryItem(QStringLiteral("taskId"), QStringLiteral("on-its-way"));
    RawHttpClient page;
    QVERIFY(page.connectTo(m_port));
    page.send("GET /api/v1/launch?" + form.toString(QUrl::FullyEncoded).toLatin1() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
              + HelperTest::nativeToolHeader + "Connection: close\r\n\r\n");
    QTRY_VERIFY_WITH_TIMEOUT(site.requests().size() == 1, 15000);

    QVERIFY(replaceFile(releaseExecutable(QStringLiteral("1.2.2")), m_executable));
    QVERIFY2(m_helper->waitForLog(QStringLiteral("INFO: Restart in place waits until no task is left ")),
             qPrintable(m_helper->logText()));
    QVERIFY(get(m_port, "/api/v1/version").contains(oldVersion));

    // The launch gets its answer from the old helper; then the restart comes.
    site.releaseStalled();
    const QByteArray answer = page.readResponse(30000);
    QVERIFY2(answer.contains("\"code\": 6000"), answer.constData());
    QVERIFY2(m_helper->waitForLog(QStringLiteral("INFO: HelperApp version 1.2.2-363 starting "), 60000),
             qPrintable(m_helper->logText()));
    QTRY_VERIFY_WITH_TIMEOUT(get(lastListeningPort(m_helper->logText()), "/api/v1/version").contains(newVersion),
                             15000);
    QCOMPARE(m_helper->stop(SIGTERM), 0);
}

void TestRestartInPlace::fileOthersCouldChangeIsNeverRun_data()
{
    // Below the case folder: the helper runs from above/lib/kestrovia-helper, everything its user's
    // and writable by its owner only, until the row's weakness is made (a folder's mode, or the
    // folder given to the other user). Then a program of the other user's takes the executable's
    // name, as the row says: put there by the other user itself, written by it into a new file
    // of the user that its group may write to, or (standing for whatever else could put it there)
    // renamed into place by the test, a file of the user's or of the other one's.
    QTest::addColumn<QString>("weakFolder");
    QTest::addColumn<int>("folderMode");
    QTest::addColumn<bool>("folderOfOther");
    QTest::addColumn<QString>("arrival");
    // %1 the weak folder, %2 the other user.
    QTest::addColumn<QString>("reason");

    QTest::newRow("folder writable by its group, which the other user is in")
        << "above/lib" << 0775 << false << "the other user renames"
        << "the folder %1 is writable by its group";
    QTest::newRow("new file writable by its group") << QString() << 0 << false << "the other user rewrites"
                                                    << "it is writable by its group";
    QTest::newRow("file of the other user") << QString() << 0 << false << "put there, the other user's"
                                            << "it belongs to %2";
    QTest::newRow("folder above writable by others") << "above" << 0777 << false << "put there"
                                                     << "the folder %1 is writable by others";
    QTest::newRow("sticky folder above that everyone may write to") << "above" << 01777 << false << "put there"
                                                                    << "the folder %1 is writable by others";
    QTest::newRow("folder above of the other user") << "above" << 0755 << true << "put there"
                                                    << "the folder %1 belongs to %2";
}

void TestRestartInPlace::fileOthersCouldChangeIsNeverRun()
{
    QFETCH(QString, weakFolder);
    QFETCH(int, folderMode);
    QFETCH(bool, folderOfOther);
    QFETCH(QString, arrival);
    QFETCH(QString, reason);
    if (::geteuid() != 0)
        QSKIP("Making users and acting as them needs root");

    startHelper(QStringLiteral("above/lib/kestrovia-helper"), &m_victim);
    if (QTest::currentTestFailed())
        return;
    const QString lib = QFileInfo(m_executable).path();
    const QString weak = weakFolder.isEmpty() ? QString() : m_root->filePath(weakFolder);
    if (!weak.isEmpty()) {
        QCOMPARE(::chmod(QFile::encodeName(weak).constData(), mode_t(folderMode)), 0);
        if (folderOfOther)
            QCOMPARE(::chown(QFile::encodeName(weak).constData(), m_attacker.uid, m_attacker.gid), 0);
    }

    // Their program answers --version like a helper and notes whom it ran as.
    const QString marker = m_helper->root() + QLatin1String("/home/their-program-ran");
    const QByteArray program = "#!/bin/sh\nid -u >> '" + QFile::encodeName(marker)
        + "'\necho 'Kestrovia Helper 1.2.2 (build 363)'\n";
    if (arrival == QLatin1String("the other user renames")) {
        QVERIFY(m_attacker.run({QStringLiteral("sh"), QStringLiteral("-c"),
                                QStringLiteral(R"(printf '%s' "$1" > "$0/.p" && chmod 755 "$0/.p" )"
                                               R"(&& mv -f "$0/.p" "$0/kestrovia-helper")"),
                                lib, QString::fromUtf8(program)}));
    } else if (arrival == QLatin1String("the other user rewrites")) {
        QVERIFY(m_victim.run(
            {QStringLiteral("sh"), QStringLiteral("-c"),
             QStringLiteral(R"(cp "$1" "$0/.n" && chmod 775 "$0/.n" && mv -f "$0/.n" "$0/kestrovia-helper")"), lib,
             releaseExecutable(QStringLiteral("1.2.2"))}));
        QVERIFY(m_attacker.run({QStringLiteral("sh"), QStringLiteral("-c"),
                                QStringLiteral(R"(printf '%s' "$1" > "$0")"), m_executable,
                                QString::fromUtf8(program)}));
    } else {
        const QString part = lib + QLatin1String("/.p");
        QVERIFY(writeFile(part, program));
        const UnixUser &owner = arrival.endsWith(QLatin1String("other user's")) ? m_attacker : m_victim;
        QCOMPARE(::chown(QFile::encodeName(part).constData(), owner.uid, owner.gid), 0);
        QCOMPARE(::chmod(QFile::encodeName(part).constData(), 0755), 0);
        QCOMPARE(::rename(QFile::encodeName(part).constData(), QFile::encodeName(m_executable).constData()), 0);
    }

    const QString because = QString(reason)
                                .replace(QLatin1String("%1"), weak)
                                .replace(QLatin1String("%2"), QStringLiteral("user %1").arg(m_attacker.uid));
    const QString refusal = QLatin1String("WARN: New executable is not safe to run: ") + m_executable
        + QLatin1String(" -- ") + because + QLatin1String(" -- no restart in place \n");
    QVERIFY2(m_helper->waitForLog(refusal), qPrintable(m_helper->logText()));
    QVERIFY(!QFileInfo::exists(marker));
    QCOMPARE(m_helper->process().state(), QProcess::Running);
    QVERIFY(!m_helper->logText().contains(QLatin1String("Restarting in place")));

    // Once the weakness is gone, the user's own upgrade is taken as usual; their program never ran.
    if (!weak.isEmpty()) {
        QCOMPARE(::chmod(QFile::encodeName(weak).constData(), 0755), 0);
        QCOMPARE(::chown(QFile::encodeName(weak).constData(), m_victim.uid, m_victim.gid), 0);
    }
    const QString part = lib + QLatin1String("/.n");
    QVERIFY(QFile::copy(releaseExecutable(QStringLiteral("1.2.2")), part));
    QCOMPARE(::chown(QFile::encodeName(part).constData(), m_victim.uid, m_victim.gid), 0);
    QCOMPARE(::chmod(QFile::encodeName(part).constData(), 0755), 0);
    QCOMPARE(::rename(QFile::encodeName(part).constData(), QFile::encodeName(m_executable).constData()), 0);
    QVERIFY2(m_helper->waitForLog(QStringLiteral("INFO: HelperApp version 1.2.2-363 starting "), 60000),
             qPrintable(m_helper->logText()));
    QVERIFY(!QFileInfo::exists(marker));
    QCOMPARE(m_helper->stop(SIGTERM), 0);
}

HELPER_TEST_MAIN(TestRestartInPlace)

#include "tst_restartinplace.moc"
