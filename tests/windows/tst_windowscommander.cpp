#include <windows.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "appcastupdate.h"
#include "commander.h"
#include "logcapture.h"
#include "logger.h"
#include "paths.h"
#include "installerupdate.h"
#include "testenvironment.h"
#include "testfiles.h"
#include "testpki.h"

using namespace HelperTest;
using KesHelper::AppcastUpdate;
using KesHelper::Commander;

namespace {

AppcastUpdate update(const QString &url, const QByteArray &signature, bool silent)
{
    return installerUpdate(QStringLiteral("windows"), url, signature, silent);
}

QString systemMsiexec()
{
    wchar_t folder[MAX_PATH + 1];
    const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH + 1);
    return QString::fromWCharArray(folder, int(length)) + QLatin1String("\\msiexec.exe");
}

QString installedMarker()
{
    return qEnvironmentVariable("LOCALAPPDATA") + QLatin1String("\\KestroviaCommanderTest\\installed.txt");
}

} // namespace

// The commander on Windows: a signed ".exe" installer started directly (with -s when silent), and a
// signed ".msi" package, made with wixl, installed by the system's own msiexec.exe; a file whose
// signature fails is deleted and nothing is started.
class TestWindowsCommander : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void startsExeInstaller_data();
    void startsExeInstaller();
    void installsMsiThroughTheSystemsMsiexec();
    void deletesTamperedInstaller_data();
    void deletesTamperedInstaller();

private:
    QByteArray sign(const QByteArray &content) const { return signSha256(m_keys.privatePem, content).toHex(); }

    QTemporaryDir m_folder;
    KeyPair m_keys;
    QString m_publicKeyPath;
    QString m_record;
};

void TestWindowsCommander::initTestCase()
{
    QVERIFY(m_folder.isValid());
    qRegisterMetaType<QProcess::ExitStatus>();
    KesHelper::Logger::instance()->setLevel(KesHelper::LogDebug);
    m_keys = generateRsaKeyPair();
    m_publicKeyPath = m_folder.filePath(QStringLiteral("installers.pem"));
    QVERIFY(writeFile(m_publicKeyPath, m_keys.publicPem));
    m_record = QDir::tempPath() + QLatin1String("/installer-record");
}

void TestWindowsCommander::init()
{
    QFile::remove(m_record);
    const QString folder = KesHelper::helperTempDirectory();
    QVERIFY(!folder.isEmpty());
    QDir(folder).removeRecursively();
}

void TestWindowsCommander::startsExeInstaller_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("silent");
    QTest::addColumn<QStringList>("arguments");

    const QString exe = QStringLiteral("https://updates.kestrovia.example/downloads/HelperSetup-1.2.2.exe");
    QTest::newRow("exe") << exe << false << QStringList();
    QTest::newRow("exe, silent") << exe << true << QStringList {"-s"};
    QTest::newRow("exe named with spaces")
        << QStringLiteral("https://updates.kestrovia.example/downloads/Kestrovia Helper 1.2.2.exe") << true
        << QStringList {"-s"};
}

void TestWindowsCommander::startsExeInstaller()
{
    QFETCH(QString, url);
    QFETCH(bool, silent);
    QFETCH(QStringList, arguments);

    const QString path = installerPath(url);
    const QByteArray content = readFile(QStringLiteral(HELPER_RECORDING_INSTALLER));
    QVERIFY(!content.isEmpty());
    QVERIFY(writeFile(path, content));

    const LogCapture log(KesHelper::logFilePath());
    Commander commander(nullptr, m_publicKeyPath);
    QSignalSpy exits(&commander, &Commander::updateExit);
    QVERIFY(commander.install(update(url, sign(content), silent)));

    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_record), 20000);
    const QStringList record = QString::fromUtf8(readFile(m_record)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY2(record.size() >= 2, qPrintable(record.join(QLatin1Char('|'))));
    QCOMPARE(QDir::fromNativeSeparators(record.at(1)).toLower(), QDir::fromNativeSeparators(path).toLower());
    QCOMPARE(record.mid(2), arguments);
    QCOMPARE(exits.size(), 0);
    QCOMPARE(log.count((silent ? QStringLiteral("INFO: Silent installer started: ")
                               : QStringLiteral("INFO: Installer started: "))
                       + path + QLatin1Char(' ')),
             1);
}

void TestWindowsCommander::installsMsiThroughTheSystemsMsiexec()
{
    const QString url = QStringLiteral("https://updates.kestrovia.example/downloads/helper-1.2.2.msi");
    const QString path = installerPath(url);
    const QByteArray content = readFile(QStringLiteral(HELPER_COMMANDER_TEST_MSI));
    QVERIFY(!content.isEmpty());
    QVERIFY(writeFile(path, content));
    QFile::remove(installedMarker());

    const LogCapture log(KesHelper::logFilePath());
    Commander commander(nullptr, m_publicKeyPath);
    QVERIFY(commander.install(update(url, sign(content), true)));
    // The system's own msiexec.exe, never one that a search would find first.
    const QStringList opened = log.lines(QStringLiteral("DEBUG: open: "));
    QCOMPARE(opened.size(), 1);
    const QString command = opened.first().section(QLatin1String("DEBUG: open: "), 1);
    QCOMPARE(command,
             QDir::fromNativeSeparators(systemMsiexec()) + QLatin1String(" /qn /i ") + QDir::toNativeSeparators(path)
                 + QLatin1Char(' '));

    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(installedMarker()), 60000);
    QCOMPARE(QSettings(QStringLiteral("HKEY_CURRENT_USER\\Software\\Kestrovia\\CommanderTest"), QSettings::NativeFormat)
                 .value(QStringLiteral("Version"))
                 .toString(),
             QStringLiteral("1.2.2"));

    // Removed again, so that the prefix keeps no package of the test's.
    QProcess remove;
    remove.start(systemMsiexec(), {QStringLiteral("/qn"), QStringLiteral("/x"), QDir::toNativeSeparators(path)});
    QVERIFY(remove.waitForFinished(60000));
    QCOMPARE(remove.exitCode(), 0);
    QVERIFY(!QFile::exists(installedMarker()));
}

void TestWindowsCommander::deletesTamperedInstaller_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("altered");

    QTest::newRow("exe changed after signing")
        << QStringLiteral("https://updates.kestrovia.example/downloads/HelperSetup-1.2.2.exe") << true;
    QTest::newRow("msi changed after signing")
        << QStringLiteral("https://updates.kestrovia.example/downloads/helper-1.2.2.msi") << true;
    QTest::newRow("msi without a signature")
        << QStringLiteral("https://updates.kestrovia.example/downloads/helper-1.2.2.msi") << false;
}

void TestWindowsCommander::deletesTamperedInstaller()
{
    QFETCH(QString, url);
    QFETCH(bool, altered);

    const bool msi = url.endsWith(QLatin1String(".msi"));
    const QByteArray content = readFile(msi ? QStringLiteral(HELPER_COMMANDER_TEST_MSI)
                                            : QStringLiteral(HELPER_RECORDING_INSTALLER));
    QVERIFY(!content.isEmpty());
    const QString path = installerPath(url);
    QByteArray written = content;
    if (altered)
        written[written.size() - 1] = char(written.at(written.size() - 1) ^ 1);
    QVERIFY(writeFile(path, written));
    QFile::remove(installedMarker());

    const LogCapture log(KesHelper::logFilePath());
    Commander commander(nullptr, m_publicKeyPath);
    QSignalSpy exits(&commander, &Commander::updateExit);
    QVERIFY(!commander.install(update(url, altered ? sign(content) : QByteArray(), true)));
    QCOMPARE(exits.size(), 1);
    QCOMPARE(exits.first().first().toInt(), -2000);
    QVERIFY(!QFile::exists(path));
    QCOMPARE(log.count(QStringLiteral("DEBUG: open: ")), 0);
    QVERIFY(!QFile::exists(m_record));
}

HELPER_TEST_MAIN(TestWindowsCommander)

#include "tst_windowscommander.moc"
