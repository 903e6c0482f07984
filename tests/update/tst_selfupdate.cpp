#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QUrlQuery>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <memory>

#include "settings.h"
#include "tlsconfiguration.h"
#include "dialogtestsupport.h"
#include "rawhttpclient.h"
#include "testenvironment.h"
#include "testfiles.h"
#include "testhttpserver.h"
#include "testpki.h"
#include "applicationcontext.h"
#include "updatedialog.h"
#include "updateservice.h"
#include "usernotification.h"

using namespace HelperTest;
using KesHelper::ApplicationContext;

namespace {

const QString oldVersionDocument = QStringLiteral(R"("version": "1.2.1", "build": "362")");
const QString newVersionDocument = QStringLiteral(R"("version": "1.2.2", "build": "363")");

QString packagesFolder(const QString &version)
{
    return QStringLiteral(HELPER_UPDATE_PACKAGES_DIR "/") + version;
}

QString runInstaller(const QString &version)
{
    const QStringList found = QDir(packagesFolder(version)).entryList({QStringLiteral("kestrovia-helper_*.run")});
    return found.isEmpty() ? QString() : packagesFolder(version) + QLatin1Char('/') + found.first();
}

bool processExists(qint64 pid)
{
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno != ESRCH);
}

QString home()
{
    return qEnvironmentVariable("HOME");
}

QString logPath()
{
    return qEnvironmentVariable("XDG_DATA_HOME") + QLatin1String("/Kestrovia/helper.log");
}

QString settingsPath()
{
    return qEnvironmentVariable("XDG_CONFIG_HOME") + QLatin1String("/Kestrovia/Helper.conf");
}

QString logText()
{
    return QString::fromUtf8(readFile(logPath()));
}

// The process that holds the instance lock of this test's session, or 0.
qint64 lockOwner()
{
    const QByteArray lock = readFile(qEnvironmentVariable("XDG_RUNTIME_DIR") + QLatin1String("/kestrovia-helper.lock"));
    return lock.split('\n').first().toLongLong();
}

// The last port the log says a helper listens on.
quint16 listeningPort()
{
    static const QRegularExpression line(QStringLiteral("INFO: Listening on port 127\\.0\\.0\\.1:(\\d+) \n"));
    quint16 port = 0;
    for (QRegularExpressionMatchIterator it = line.globalMatch(logText()); it.hasNext();)
        port = quint16(it.next().captured(1).toUInt());
    return port;
}

QString versionDocument(quint16 port)
{
    const QByteArray answer = RawHttpClient::exchange(
        port, "GET /api/v1/version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 3000);
    return QString::fromUtf8(answer);
}

QString installedVersion()
{
    QProcess process;
    process.start(home() + QLatin1String("/.local/lib/kestrovia-helper/kestrovia-helper"), {QStringLiteral("--version")});
    process.waitForFinished(10000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// The publishing tool installed beside the helper, run through its link in ~/.local/bin.
QString installedToolVersion()
{
    const QFileInfo link(home() + QLatin1String("/.local/bin/kestrovia-publish"));
    if (!link.isSymLink() || link.symLinkTarget() != home() + QLatin1String("/.local/lib/kestrovia-helper/kestrovia-publish"))
        return QString();
    QProcess process;
    process.start(link.filePath(), {QStringLiteral("--version")});
    process.waitForFinished(10000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

} // namespace

// Per-user installations update themselves, end to end with the real executables of this release
// (1.2.1/362) and the next one (1.2.2/363), both built with the test suite's key: installed with
// scripts/install-user below the private HOME of this test, offered a signed .run installer by a
// feed on a local HTTPS server, the running helper replaced by the new one on its port. The
// helpers and installers run with this test's own private HOME and XDG folders.
class TestSelfUpdate : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void silentUpdateOfARunningHelper();
    void tamperedInstallerChangesNothing();
    void updateThroughTheDialogs();

private:
    // Installs the release for this user (scripts/install-user) and waits until it listens.
    void installPerUser(const QString &version, const QStringList &environment);
    QByteArray feedItem(const QString &title, const QString &installerPath, const QString &os, const QString &version,
                        bool silent, const QByteArray &signature) const;
    // Offers the update of the feed at the path through the dialogs and clicks it through to the
    // installer; the final status text.
    QString installThroughDialogs(const QString &feedPath);
    QString dialogStatus(const UpdateDialog &dialog) const;

    Certificate m_root;
    std::unique_ptr<HttpServer> m_server;
    QMap<QString, HttpResponse> m_routes;
    QByteArray m_newInstaller;
    QByteArray m_signature;
    qint64 m_keptApplication = 0;
};

void TestSelfUpdate::initTestCase()
{
    quietOffscreenWarnings();
    QVERIFY2(!runInstaller(QStringLiteral("1.2.1")).isEmpty() && !runInstaller(QStringLiteral("1.2.2")).isEmpty(),
             "the update test packages are missing (target helper_update_packages)");
    m_newInstaller = readFile(runInstaller(QStringLiteral("1.2.2")));
    m_signature = signSha256(readFile(QStringLiteral(HELPER_TEST_PRIVATE_KEY)), m_newInstaller).toHex();

    m_root = createCertificateAuthority(QStringLiteral("Kestrovia Update Root"));
    const QString rootPem = testRoot() + QLatin1String("/root.pem");
    QVERIFY(writePemFile(rootPem, {m_root.certificatePem}));
    m_server = std::make_unique<HttpServer>([this](const HttpRequest &request) {
        return m_routes.value(request.url().path(), HttpResponse::error(404, "Not Found", "no such file\n"));
    });
    m_server->enableTls(issueCertificate(m_root, QStringLiteral("localhost")));
    QVERIFY(m_server->start());
    m_routes.insert(QStringLiteral("/downloads/kestrovia-helper_1.2.2-363_amd64.run"),
                    HttpResponse::ok(m_newInstaller));
    m_routes.insert(QStringLiteral("/downloads/KestroviaHelperSetup-1.2.3.exe"), HttpResponse::ok("MZ windows\n"));

    // Everything this test starts (installers, helpers) trusts the feed's root and checks no feed
    // unless told; the dialogs of this process download through the same roots.
    qputenv("KESTROVIA_HELPER_CA_CERTIFICATES", QFile::encodeName(rootPem));
    qputenv("KESTROVIA_HELPER_UPDATE_INTERVAL", "-1");
    KesHelper::installDefaultCaCertificates();

    // An application launched before an update: a signed program that notes its process id and umask.
    const QByteArray program = "#!/bin/sh\necho $$ $(umask) > \"$1\"\nexec sleep 600\n";
    const QByteArray programSignature = signSha256(readFile(QStringLiteral(HELPER_TEST_PRIVATE_KEY)), program).toHex();
    m_routes.insert(QStringLiteral("/apps/kept.sh"), HttpResponse::ok(program));
    m_routes.insert(QStringLiteral("/apps/manifest.xml"),
                    HttpResponse::ok("<?xml version=\"1.0\"?>\n<helper version=\"1.0\"><app name=\"Kept\"><target os=\"linux\">"
                                     "<url>kept.sh</url><md5>kept</md5><signature>" + programSignature
                                         + "</signature><archiveType>file</archiveType></target></app></helper>\n",
                                     "application/xml"));
}

void TestSelfUpdate::cleanup()
{
    if (qint64 pid = lockOwner(); processExists(pid)) {
        ::kill(pid_t(pid), SIGTERM);
        QTRY_VERIFY_WITH_TIMEOUT(!processExists(pid), 15000);
    }
    if (m_keptApplication > 0)
        ::kill(pid_t(m_keptApplication), SIGKILL);
    m_keptApplication = 0;
}

void TestSelfUpdate::installPerUser(const QString &version, const QStringList &environment)
{
    const qsizetype logSize = logText().size();
    QProcess installer;
    QProcessEnvironment processEnvironment = QProcessEnvironment::systemEnvironment();
    for (const QString &variable : environment)
        processEnvironment.insert(variable.section(QLatin1Char('='), 0, 0), variable.section(QLatin1Char('='), 1));
    installer.setProcessEnvironment(processEnvironment);
    installer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Named relative to the caller's folder, as a user types it, with a umask of the caller's own that
    // the helper it starts keeps. The installer keeps the process of the shell, which first takes the
    // folder name another local user could have taken in a shared temporary folder, one derived from
    // that process id alone: the installer unpacks elsewhere.
    const QFileInfo file(runInstaller(version));
    installer.setWorkingDirectory(file.absolutePath());
    installer.start(QStringLiteral("/bin/sh"),
                    {QStringLiteral("-c"), QStringLiteral(R"(umask 027 && mkdir -p "$TMPDIR/selfgz$$" && exec "$0" "$@")"),
                     QStringLiteral(HELPER_SOURCE_DIR "/scripts/install-user"), file.fileName(), QStringLiteral("-s")});
    QVERIFY(installer.waitForFinished(60000));
    QCOMPARE(installer.exitCode(), 0);
    // Silent: nothing on standard output.
    QCOMPARE(installer.readAllStandardOutput(), QByteArray());
    QTRY_VERIFY_WITH_TIMEOUT(logText().mid(logSize).contains(QLatin1String("INFO: Listening on port")), 15000);
    QVERIFY(versionDocument(listeningPort()).contains(version == QLatin1String("1.2.1") ? oldVersionDocument
                                                                                          : newVersionDocument));
    QCOMPARE(installedToolVersion(), QStringLiteral("kestrovia-publish %1 (build %2)")
                                         .arg(version, version == QLatin1String("1.2.1") ? QLatin1String("362")
                                                                                         : QLatin1String("363")));
    // The menu entry names the installed executable, in its "Open Control Panel" action too.
    const QByteArray menuEntry = readFile(qEnvironmentVariable("XDG_DATA_HOME") + QLatin1String("/applications/kestrovia-helper.desktop"));
    const QByteArray executable = QFile::encodeName(home() + QLatin1String("/.local/lib/kestrovia-helper/kestrovia-helper"));
    QVERIFY2(menuEntry.contains("\nExec=" + executable + "\n"), menuEntry.constData());
    QVERIFY2(menuEntry.contains("\nExec=" + executable + " --control-panel\n"), menuEntry.constData());
}

QByteArray TestSelfUpdate::feedItem(const QString &title, const QString &installerPath, const QString &os,
                                    const QString &version, bool silent, const QByteArray &signature) const
{
    return "<item ks:type='update'><title>" + title.toUtf8() + "</title>"
        + QByteArray(silent ? "<sparkle:tags><ks:silentUpdate/></sparkle:tags>" : "")
        + "<description><![CDATA[<p>Updated on the fly</p>]]></description>"
          "<enclosure url='" + m_server->url(installerPath, QStringLiteral("localhost")).toEncoded()
        + "' sparkle:os='" + os.toUtf8() + "' sparkle:version='" + version.toUtf8() + "' length='"
        + QByteArray::number(m_newInstaller.size()) + "' sparkle:dsaSignature='" + signature + "'/></item>";
}

void TestSelfUpdate::silentUpdateOfARunningHelper()
{
    // The feed offers a silent 1.2.2 for Linux and a later Windows installer, which is not for us.
    m_routes.insert(QStringLiteral("/release.xml"),
                    HttpResponse::ok("<rss version='2.0' xmlns:sparkle='urn:sparkle' xmlns:ks='urn:ks'><channel>"
                                     + feedItem(QStringLiteral("Kestrovia Helper 1.2.3 for Windows"),
                                                QStringLiteral("/downloads/KestroviaHelperSetup-1.2.3.exe"),
                                                QStringLiteral("windows"), QStringLiteral("364"), true, m_signature)
                                     + feedItem(QStringLiteral("Kestrovia Helper 1.2.2"),
                                                QStringLiteral("/downloads/kestrovia-helper_1.2.2-363_amd64.run"),
                                                QStringLiteral("linux"), QStringLiteral("363"), true, m_signature)
                                     + "</channel></rss>",
                                     "application/rss+xml"));
    // Settings of the user that an update must keep.
    QVERIFY(writeFile(settingsPath(), "[config]\nlogLevel=5\nbetaBuilds=false\n"));
    // A short interval, which the shortest one of the test's timings allows: the first check comes
    // 5 s after the start, once the application below has been launched (the helper's own shortest
    // interval, 30 s, would be waited out).
    installPerUser(QStringLiteral("1.2.1"),
                   {QStringLiteral("KESTROVIA_HELPER_UPDATE_URL=")
                        + m_server->url(QStringLiteral("/release.xml"), QStringLiteral("localhost")).toString(),
                    QStringLiteral("KESTROVIA_HELPER_TIMINGS=") + QString::fromLatin1(TestTimings::text())
                        + QLatin1String(",minimumUpdateInterval=1000"),
                    QStringLiteral("KESTROVIA_HELPER_UPDATE_INTERVAL=5")});
    const quint16 port = listeningPort();
    const qint64 oldHelper = lockOwner();
    QVERIFY(processExists(oldHelper));
    const QString uuid = QSettings(settingsPath(), QSettings::IniFormat).value(QStringLiteral("uuid")).toString();
    QVERIFY(!uuid.isEmpty());
    QCOMPARE(QSettings(settingsPath(), QSettings::IniFormat).value(QStringLiteral("InstallScope")).toString(),
             QStringLiteral("perUser"));

    const QString pidFile = testRoot() + QLatin1String("/kept.pid");
    QUrlQuery form;
    form.addQueryItem(QStringLiteral("url"), m_server->url(QStringLiteral("/apps/manifest.xml"), QStringLiteral("localhost")).toString());
    form.addQueryItem(QStringLiteral("app"), QStringLiteral("Kept"));
    form.addQueryItem(QStringLiteral("cla"), pidFile);
    form.addQueryItem(QStringLiteral("taskId"), QStringLiteral("kept"));
    form.addQueryItem(QStringLiteral("heartbeat"), QStringLiteral("0"));
    const QByteArray launched = RawHttpClient::exchange(
        port, "GET /api/v1/launch?" + form.toString(QUrl::FullyEncoded).toLatin1()
                  + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + HelperTest::nativeToolHeader + "Connection: close\r\n\r\n",
        30000);
    QVERIFY2(launched.contains("\"code\": 0"), launched.constData());
    QTRY_VERIFY_WITH_TIMEOUT(readFile(pidFile).endsWith('\n'), 15000);
    const QList<QByteArray> noted = readFile(pidFile).trimmed().split(' ');
    m_keptApplication = noted.first().toLongLong();
    QVERIFY(processExists(m_keptApplication));
    // The installer's umask, not one of its own for unpacking, reaches what the helper launches.
    QCOMPARE(noted.value(1), QByteArray("0027"));

    // The old helper checks, downloads, verifies and starts the installer, which ends it and starts
    // the new one on the same port.
    QTRY_VERIFY_WITH_TIMEOUT(versionDocument(port).contains(newVersionDocument), 90000);
    QCOMPARE(installedVersion(), QStringLiteral("Kestrovia Helper 1.2.2 (build 363)"));
    QCOMPARE(installedToolVersion(), QStringLiteral("kestrovia-publish 1.2.2 (build 363)"));
    // The old helper released its lock before its very end, and the new one may answer first.
    QTRY_VERIFY_WITH_TIMEOUT(!processExists(oldHelper), 15000);
    QVERIFY(processExists(lockOwner()));

    const QList<HttpRequest> requests = m_server->requests();
    const auto check = std::find_if(requests.begin(), requests.end(), [](const HttpRequest &request) {
        return request.url().path() == QLatin1String("/release.xml");
    });
    QVERIFY(check != requests.end());
    const QUrlQuery query(check->url());
    QCOMPARE(query.queryItemValue(QStringLiteral("os")), QStringLiteral("linux"));
    QCOMPARE(query.queryItemValue(QStringLiteral("appVersion")), QStringLiteral("362"));
    QCOMPARE(query.queryItemValue(QStringLiteral("uuid")), uuid);
    for (const HttpRequest &request : requests)
        QVERIFY2(!request.url().path().endsWith(QLatin1String(".exe")), request.target.constData());

    // Settings and log are kept, the launched application runs on.
    QSettings settings(settingsPath(), QSettings::IniFormat);
    QCOMPARE(settings.value(QStringLiteral("uuid")).toString(), uuid);
    QCOMPARE(settings.value(QStringLiteral("config/logLevel")).toString(), QStringLiteral("5"));
    QCOMPARE(settings.value(QStringLiteral("InstallScope")).toString(), QStringLiteral("perUser"));
    QVERIFY(processExists(m_keptApplication));
    const QString log = logText();
    const QStringList steps = {
        QStringLiteral("INFO: HelperApp version 1.2.1-362 starting "),
        QStringLiteral("INFO: Checking for updates "),
        QStringLiteral("INFO: Added available update: Kestrovia Helper 1.2.2 "),
        QStringLiteral("INFO: Automatically accepting update "),
        QStringLiteral("DEBUG: Signature verification passed! "),
        QStringLiteral("INFO: Installer signature verified: "),
        QStringLiteral("INFO: Installer: ending the running helper, process ") + QString::number(oldHelper),
        QStringLiteral("INFO: Termination signal: ending "),
        QStringLiteral("INFO: Installer: the helper has ended and released its lock "),
        QStringLiteral("INFO: Installer: files installed "),
        QStringLiteral("INFO: HelperApp version 1.2.2-363 starting "),
        QStringLiteral("INFO: Installer: installed Kestrovia Helper 1.2.2 (build 363)"),
    };
    qsizetype at = 0;
    for (const QString &step : steps) {
        at = log.indexOf(step, at);
        QVERIFY2(at >= 0, qPrintable(step + QLatin1String(" missing or out of order in:\n") + log));
    }
    QVERIFY(log.contains(QLatin1String("INFO: Silent installer started: ")));
    QVERIFY(!log.contains(QLatin1String("Added available update: Kestrovia Helper 1.2.3 for Windows")));
}

QString TestSelfUpdate::dialogStatus(const UpdateDialog &dialog) const
{
    QString status;
    const QList<QLabel *> labels = dialog.findChildren<QLabel *>();
    for (const QLabel *label : labels) {
        if (!label->text().isEmpty())
            status = label->text();
    }
    return status;
}

QString TestSelfUpdate::installThroughDialogs(const QString &feedPath)
{
    qputenv("KESTROVIA_HELPER_UPDATE_URL", m_server->url(feedPath, QStringLiteral("localhost")).toEncoded());
    ApplicationContext::instance().clearPendingUpdates();
    KesHelper::UpdateService service(nullptr);
    QSignalSpy checked(&service, &KesHelper::UpdateService::done);
    service.checkForUpdates();
    if (!checked.wait(20000) || ApplicationContext::instance().pendingUpdates().size() != 1)
        return QStringLiteral("no update offered");

    UpdateDialog dialog;
    dialog.resetState();
    whenVisible<UserNotification>([](UserNotification *notification) {
        QTest::mouseClick(notification->findChild<QPushButton *>(QStringLiteral("pshYes")), Qt::LeftButton);
    });
    dialog.serviceDone();
    if (!dialog.isVisible())
        return QStringLiteral("no update dialog");
    if (!QTest::qWaitFor([&] { return dialogStatus(dialog).contains(QLatin1String("Ready to Install")); }, 20000))
        return dialogStatus(dialog);
    auto *button = dialog.findChild<QPushButton *>();
    if (button->text() != QLatin1String("Install and Relaunch"))
        return button->text();
    QTest::mouseClick(button, Qt::LeftButton);
    return dialogStatus(dialog);
}

void TestSelfUpdate::tamperedInstallerChangesNothing()
{
    installPerUser(QStringLiteral("1.2.1"), {});
    const quint16 port = listeningPort();
    const qint64 helper = lockOwner();
    QByteArray wrong = m_signature;
    wrong[10] = wrong.at(10) == '0' ? '1' : '0';
    m_routes.insert(QStringLiteral("/tampered.xml"),
                    HttpResponse::ok("<rss version='2.0' xmlns:sparkle='urn:sparkle' xmlns:ks='urn:ks'><channel>"
                                     + feedItem(QStringLiteral("Kestrovia Helper 1.2.2"),
                                                QStringLiteral("/downloads/kestrovia-helper_1.2.2-363_amd64.run"),
                                                QStringLiteral("linux"), QStringLiteral("363"), false, wrong)
                                     + "</channel></rss>",
                                     "application/rss+xml"));
    const qsizetype logSize = logText().size();
    QCOMPARE(installThroughDialogs(QStringLiteral("/tampered.xml")), QStringLiteral("<strong>Install failed!</strong>"));
    const QString log = logText().mid(logSize);
    QVERIFY(log.contains(QLatin1String("ERROR: Signature verification failed! ")));
    QVERIFY(log.contains(QLatin1String("INFO: Kestrovia Helper 1.2.2 update failed - ErrorCode -2000 ")));
    QVERIFY(!QFileInfo::exists(KesHelper::InstallerDownload::appcastFilePath(
        m_server->url(QStringLiteral("/downloads/kestrovia-helper_1.2.2-363_amd64.run"), QStringLiteral("localhost")))));
    // Nothing changed: the same helper answers 1.2.1 on its port, the installation is 1.2.1.
    QVERIFY(versionDocument(port).contains(oldVersionDocument));
    QCOMPARE(lockOwner(), helper);
    QCOMPARE(installedVersion(), QStringLiteral("Kestrovia Helper 1.2.1 (build 362)"));
    QVERIFY(!log.contains(QLatin1String("Installer:")));
}

void TestSelfUpdate::updateThroughTheDialogs()
{
    installPerUser(QStringLiteral("1.2.1"), {});
    const quint16 port = listeningPort();
    const qint64 oldHelper = lockOwner();
    m_routes.insert(QStringLiteral("/dialogs.xml"),
                    HttpResponse::ok("<rss version='2.0' xmlns:sparkle='urn:sparkle' xmlns:ks='urn:ks'><channel>"
                                     + feedItem(QStringLiteral("Kestrovia Helper 1.2.2"),
                                                QStringLiteral("/downloads/kestrovia-helper_1.2.2-363_amd64.run"),
                                                QStringLiteral("linux"), QStringLiteral("363"), false, m_signature)
                                     + "</channel></rss>",
                                     "application/rss+xml"));
    // The dialog stays on "Installing..." while the installer replaces the running helper.
    QCOMPARE(installThroughDialogs(QStringLiteral("/dialogs.xml")), QStringLiteral("<strong>Installing...</strong>"));
    QTRY_VERIFY_WITH_TIMEOUT(versionDocument(port).contains(newVersionDocument), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(!processExists(oldHelper), 15000);
    QCOMPARE(installedVersion(), QStringLiteral("Kestrovia Helper 1.2.2 (build 363)"));
    QVERIFY(logText().contains(QLatin1String("INFO: Installer started: ")));
}

HELPER_TEST_GUI_MAIN(TestSelfUpdate)

#include "tst_selfupdate.moc"
