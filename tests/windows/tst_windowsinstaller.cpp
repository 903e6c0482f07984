#include <windows.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QUrlQuery>
#include <QtTest>

#include <memory>

#include "testenvironment.h"
#include "testfiles.h"
#include "testhttpserver.h"
#include "testpki.h"

using namespace HelperTest;

namespace {

const QString helperKey = QStringLiteral("HKEY_CURRENT_USER\\Software\\Kestrovia\\Helper");
const QString runKey = QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");

QString installer(const QString &version, const QString &build)
{
    return QStringLiteral(HELPER_TEST_MSI_DIR "/%1/kestrovia-helper_%1-%2_x64.msi").arg(version, build);
}

QString installFolder()
{
    // LocalAppData\Programs, where per-user installations of programs go.
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
        + QLatin1String("/Programs/Kestrovia/Helper");
}

QString logText()
{
    return QString::fromUtf8(readFile(QDir::homePath() + QLatin1String("/AppData/Roaming/Kestrovia/helper.log")));
}

// The last port the log says a helper listens on.
quint16 listeningPort()
{
    static const QRegularExpression line(QStringLiteral("INFO: Listening on port 127\\.0\\.0\\.1:(\\d+) \r?\n"));
    quint16 port = 0;
    for (QRegularExpressionMatchIterator it = line.globalMatch(logText()); it.hasNext();)
        port = quint16(it.next().captured(1).toUInt());
    return port;
}

// The version document of the helper at the port, asked as a native tool; empty when none answers.
QByteArray versionDocument(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(3000))
        return QByteArray();
    socket.write(
        "GET /api/v1/version HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Kestrovia-Client: test\r\nConnection: close\r\n\r\n");
    QByteArray answer;
    while (socket.waitForReadyRead(3000))
        answer += socket.readAll();
    return answer + socket.readAll();
}

bool processRuns(qint64 pid)
{
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
    if (!process)
        return false;
    DWORD code = 0;
    const bool running = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    ::CloseHandle(process);
    return running;
}

// The process that holds the helper's instance lock, or 0.
qint64 lockOwner()
{
    const QString lock = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
        + QLatin1String("/Kestrovia/kestrovia-helper.lock");
    return readFile(lock).split('\n').first().trimmed().toLongLong();
}

QString systemMsiexec()
{
    wchar_t folder[MAX_PATH];
    const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH);
    return QString::fromWCharArray(folder, int(length)) + QLatin1String("\\msiexec.exe");
}

} // namespace

// The helper's own installer, an MSI made with wixl, under Wine's Windows Installer: a per-user
// installation below LocalAppData\Programs with the start at log-on and the install scope in the
// registry, its removal, and the update of a running 1.2.1 to 1.2.2 by the helper itself, offered
// as a silent .msi by a feed on a local HTTPS server, with the settings and the log kept. Both
// releases trust the test key, which signs the installer.
class TestWindowsInstaller : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void installAndRemove();
    void silentUpdateOfTheRunningHelper();

private:
    // msiexec with the arguments and the environment of this test (as a user's shell would give
    // it), with its log beside the test's files; its exit code.
    int msiexec(const QStringList &arguments,
                const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());
    // Installs the release and waits until the helper it starts listens.
    void install(const QString &version, const QString &build, const QProcessEnvironment &environment);

    Certificate m_root;
    std::unique_ptr<HttpServer> m_server;
    QMap<QString, HttpResponse> m_routes;
    int m_msiRuns = 0;
};

void TestWindowsInstaller::initTestCase()
{
    QVERIFY2(QFileInfo::exists(installer(QStringLiteral("1.2.1"), QStringLiteral("362")))
                 && QFileInfo::exists(installer(QStringLiteral("1.2.2"), QStringLiteral("363"))),
             "the test installers are missing (targets helper_test_msi_old and helper_test_msi_new)");
    m_root = createCertificateAuthority(QStringLiteral("Kestrovia Update Root"));
    const QString rootPem = testRoot() + QLatin1String("/root.pem");
    QVERIFY(writePemFile(rootPem, {m_root.certificatePem}));
    m_server = std::make_unique<HttpServer>([this](const HttpRequest &request) {
        return m_routes.value(request.url().path(), HttpResponse::error(404, "Not Found", "no such file\n"));
    });
    m_server->enableTls(issueCertificate(m_root, QStringLiteral("localhost")));
    QVERIFY(m_server->start());
    qputenv("KESTROVIA_HELPER_CA_CERTIFICATES", QFile::encodeName(QDir::toNativeSeparators(rootPem)));
    qputenv("KESTROVIA_HELPER_UPDATE_INTERVAL", "-1");
}

void TestWindowsInstaller::cleanup()
{
    // Whatever is installed goes, and with it the helper it started.
    for (const QString &version : {QStringLiteral("1.2.2:363"), QStringLiteral("1.2.1:362")})
        msiexec({QStringLiteral("/qn"), QStringLiteral("/x"),
                 QDir::toNativeSeparators(installer(version.section(QLatin1Char(':'), 0, 0),
                                                    version.section(QLatin1Char(':'), 1)))});
    if (const qint64 pid = lockOwner(); pid > 0 && processRuns(pid)) {
        if (HANDLE process = ::OpenProcess(PROCESS_TERMINATE, FALSE, DWORD(pid))) {
            ::TerminateProcess(process, 9);
            ::CloseHandle(process);
        }
    }
}

int TestWindowsInstaller::msiexec(const QStringList &arguments, const QProcessEnvironment &environment)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    const QString log = QDir::toNativeSeparators(testRoot() + QStringLiteral("/msiexec-%1.log").arg(++m_msiRuns));
    process.start(systemMsiexec(), arguments + QStringList {QStringLiteral("/l*v"), log});
    if (!process.waitForFinished(120000))
        return -1;
    return process.exitCode();
}

void TestWindowsInstaller::install(const QString &version, const QString &build, const QProcessEnvironment &environment)
{
    const qsizetype logSize = logText().size();
    QCOMPARE(msiexec({QStringLiteral("/qn"), QStringLiteral("/i"), QDir::toNativeSeparators(installer(version, build))},
                     environment),
             0);
    QTRY_VERIFY_WITH_TIMEOUT(logText().mid(logSize).contains(QLatin1String("INFO: Listening on port")), 30000);
    QVERIFY(versionDocument(listeningPort()).contains(("\"version\": \"" + version + "\"").toLatin1()));
}

void TestWindowsInstaller::installAndRemove()
{
    // A setting of the user's, which the installer keeps.
    QSettings(helperKey, QSettings::NativeFormat).setValue(QStringLiteral("config/logLevel"), QStringLiteral("5"));
    install(QStringLiteral("1.2.1"), QStringLiteral("362"), QProcessEnvironment::systemEnvironment());
    const QString folder = installFolder();
    for (const QString &file : {QStringLiteral("kestrovia-helper.exe"), QStringLiteral("Qt5Core.dll"),
                                QStringLiteral("libssl-3-x64.dll"), QStringLiteral("libwinpthread-1.dll"),
                                QStringLiteral("platforms/qwindows.dll"), QStringLiteral("www/index.html")})
        QVERIFY2(QFileInfo::exists(folder + QLatin1Char('/') + file), qPrintable(file));
    QVERIFY(!QFileInfo::exists(folder + QLatin1String("/Qt5Test.dll")));
    const QString executable = QDir::toNativeSeparators(folder + QLatin1String("/kestrovia-helper.exe"));
    QCOMPARE(QSettings(runKey, QSettings::NativeFormat).value(QStringLiteral("Kestrovia Helper")).toString(),
             QLatin1Char('"') + executable + QLatin1Char('"'));
    QCOMPARE(QSettings(helperKey, QSettings::NativeFormat).value(QStringLiteral("InstallScope")).toString(),
             QStringLiteral("perUser"));
    const qint64 helper = lockOwner();
    QVERIFY(processRuns(helper));

    // The removal ends the running helper in order first.
    QCOMPARE(msiexec({QStringLiteral("/qn"), QStringLiteral("/x"),
                      QDir::toNativeSeparators(installer(QStringLiteral("1.2.1"), QStringLiteral("362")))}),
             0);
    QVERIFY(!processRuns(helper));
    QVERIFY(logText().contains(QLatin1String("INFO: Termination signal: ending")));
    QVERIFY(!QFileInfo::exists(executable));
    QVERIFY(!QFileInfo::exists(folder + QLatin1String("/www/index.html")));
    QVERIFY(!QSettings(runKey, QSettings::NativeFormat).contains(QStringLiteral("Kestrovia Helper")));
    QSettings settings(helperKey, QSettings::NativeFormat);
    QVERIFY(!settings.contains(QStringLiteral("InstallScope")));
    QCOMPARE(settings.value(QStringLiteral("config/logLevel")).toString(), QStringLiteral("5"));
}

void TestWindowsInstaller::silentUpdateOfTheRunningHelper()
{
    const QByteArray newInstaller = readFile(installer(QStringLiteral("1.2.2"), QStringLiteral("363")));
    const QByteArray signature = signSha256(readFile(QStringLiteral(HELPER_TEST_PRIVATE_KEY)), newInstaller).toHex();
    QVERIFY(!signature.isEmpty());
    const QString installerPath = QStringLiteral("/downloads/kestrovia-helper_1.2.2-363_x64.msi");
    m_routes.insert(installerPath, HttpResponse::ok(newInstaller));
    m_routes.insert(QStringLiteral("/release.xml"),
                    HttpResponse::ok("<rss version='2.0' xmlns:sparkle='urn:sparkle' xmlns:ks='urn:ks'><channel>"
                                     "<item ks:type='update'><title>Kestrovia Helper 1.2.2</title>"
                                     "<sparkle:tags><ks:silentUpdate/></sparkle:tags>"
                                     "<description><![CDATA[<p>Updated on the fly</p>]]></description><enclosure url='"
                                         + m_server->url(installerPath, QStringLiteral("localhost")).toEncoded()
                                         + "' sparkle:os='windows' sparkle:version='363' length='"
                                         + QByteArray::number(newInstaller.size()) + "' sparkle:dsaSignature='"
                                         + signature + "'/></item></channel></rss>",
                                     "application/rss+xml"));
    QSettings(helperKey, QSettings::NativeFormat).setValue(QStringLiteral("config/logLevel"), QStringLiteral("5"));

    // The first check comes 5 s after the start (the shortest interval that the test's timings allow).
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KESTROVIA_HELPER_UPDATE_URL"),
                       m_server->url(QStringLiteral("/release.xml"), QStringLiteral("localhost")).toString());
    environment.insert(QStringLiteral("KESTROVIA_HELPER_UPDATE_INTERVAL"), QStringLiteral("5"));
    environment.insert(QStringLiteral("KESTROVIA_HELPER_TIMINGS"),
                       QString::fromLatin1(TestTimings::text()) + QLatin1String(",minimumUpdateInterval=1000"));
    install(QStringLiteral("1.2.1"), QStringLiteral("362"), environment);
    const quint16 port = listeningPort();
    const qint64 oldHelper = lockOwner();
    QVERIFY(processRuns(oldHelper));
    const QString uuid = QSettings(helperKey, QSettings::NativeFormat).value(QStringLiteral("uuid")).toString();
    QVERIFY(!uuid.isEmpty());

    // The helper checks, downloads, verifies and starts msiexec, whose installer ends it, replaces
    // the files and starts the new helper, which takes the same port.
    QTRY_VERIFY_WITH_TIMEOUT(versionDocument(port).contains("\"version\": \"1.2.2\", \"build\": \"363\""), 120000);
    QTRY_VERIFY_WITH_TIMEOUT(!processRuns(oldHelper), 15000);
    QVERIFY(processRuns(lockOwner()));
    QProcess version;
    version.start(installFolder() + QLatin1String("/kestrovia-helper.exe"), {QStringLiteral("--version")});
    QVERIFY(version.waitForFinished(20000));
    QCOMPARE(QString::fromUtf8(version.readAllStandardOutput()).trimmed(),
             QStringLiteral("Kestrovia Helper 1.2.2 (build 363)"));

    const QList<HttpRequest> requests = m_server->requests();
    const auto check = std::find_if(requests.begin(), requests.end(), [](const HttpRequest &request) {
        return request.url().path() == QLatin1String("/release.xml");
    });
    QVERIFY(check != requests.end());
    QCOMPARE(QUrlQuery(check->url()).queryItemValue(QStringLiteral("os")), QStringLiteral("windows"));
    QCOMPARE(QUrlQuery(check->url()).queryItemValue(QStringLiteral("appVersion")), QStringLiteral("362"));

    // Settings (the registry) and the log are kept; the scope and the start at log-on are the new
    // installation's.
    QSettings settings(helperKey, QSettings::NativeFormat);
    QCOMPARE(settings.value(QStringLiteral("uuid")).toString(), uuid);
    QCOMPARE(settings.value(QStringLiteral("config/logLevel")).toString(), QStringLiteral("5"));
    QCOMPARE(settings.value(QStringLiteral("InstallScope")).toString(), QStringLiteral("perUser"));
    QVERIFY(QSettings(runKey, QSettings::NativeFormat).contains(QStringLiteral("Kestrovia Helper")));
    const QString log = logText();
    const QStringList steps = {
        QStringLiteral("INFO: HelperApp version 1.2.1-362 starting "),
        QStringLiteral("INFO: Checking for updates "),
        QStringLiteral("INFO: Added available update: Kestrovia Helper 1.2.2 "),
        QStringLiteral("INFO: Automatically accepting update "),
        QStringLiteral("INFO: Installer signature verified: "),
        QStringLiteral("INFO: Silent installer started: "),
        QStringLiteral("INFO: Termination signal: ending "),
        QStringLiteral("INFO: HelperApp version 1.2.2-363 starting "),
    };
    qsizetype at = 0;
    for (const QString &step : steps) {
        at = log.indexOf(step, at);
        QVERIFY2(at >= 0, qPrintable(step + QLatin1String(" missing or out of order in:\n") + log));
    }
}

HELPER_TEST_MAIN(TestWindowsInstaller)
#include "tst_windowsinstaller.moc"
