#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "logger.h"
#include "paths.h"
#include "logcapture.h"
#include "installerupdate.h"
#include "testenvironment.h"
#include "testfiles.h"
#include "testpki.h"
#include "appcastupdate.h"
#include "commander.h"

using namespace HelperTest;
using KesHelper::AppcastUpdate;
using KesHelper::Commander;

namespace {

QStringList readLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Text that ends in a newline splits into one empty piece too many: "a\nb\n" gives "a", "b"
    // and "". Only that last piece is removed, so an empty argument in the record would still
    // show.
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// A shell script that writes its working folder, its own path and its arguments, one per line,
// to the record file, atomically so that a test sees the record complete or not at all.
QByteArray recordingScript(const QString &record)
{
    const QByteArray quoted = "'" + QFile::encodeName(record) + "'";
    return "#!/bin/sh\n"
           "{ pwd; printf '%s\\n' \"$0\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > "
        + quoted
        + ".part\n"
          "mv "
        + quoted + ".part " + quoted + "\n";
}

AppcastUpdate update(const QString &url, const QByteArray &signature, bool silent)
{
    return installerUpdate(QStringLiteral("linux"), url, signature, silent);
}

} // namespace

class TestCommander : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void startsInstaller_data();
    void startsInstaller();
    void refusesOtherFiles_data();
    void refusesOtherFiles();
    void deletesTamperedInstaller_data();
    void deletesTamperedInstaller();
    void missingInstaller();
    void noPrivateFolderStartsNothing();

private:
    // Signs with the key whose public half Commander is given. The enclosure carries signatures as
    // hexadecimal text, hence toHex().
    QByteArray sign(const QByteArray &content) const { return signSha256(m_keys.privatePem, content).toHex(); }

    QTemporaryDir m_folder;
    KeyPair m_keys;
    // A valid pair that Commander is never told about, for a signature that is well-formed but
    // comes from the wrong signer.
    KeyPair m_otherKeys;
    QString m_publicKeyPath;
    QString m_record;
    QString m_stubFolder;
};

void TestCommander::initTestCase()
{
    QVERIFY(m_folder.isValid());
    // QSignalSpy stores the arguments of updateExit as variants, which needs the enum to be known
    // to the meta-type system.
    qRegisterMetaType<QProcess::ExitStatus>();
    // The tests count DEBUG lines, which a less detailed level would leave out of the log.
    KesHelper::Logger::instance()->setLevel(KesHelper::LogDebug);
    m_keys = generateRsaKeyPair();
    m_otherKeys = generateRsaKeyPair();
    m_publicKeyPath = m_folder.filePath(QStringLiteral("installers.pem"));
    QVERIFY(writeFile(m_publicKeyPath, m_keys.publicPem));
    m_record = m_folder.filePath(QStringLiteral("record.txt"));

    // The Windows Installer stands in as a stub that records how it was started.
    m_stubFolder = m_folder.filePath(QStringLiteral("bin"));
    QVERIFY(QDir().mkpath(m_stubFolder));
    const QString stub = m_stubFolder + QLatin1String("/msiexec.exe");
    QVERIFY(writeFile(stub, recordingScript(m_record)));
    // The stub must be executable to be found on PATH. This comes after the write because it also
    // takes the write permission away.
    QVERIFY(QFile::setPermissions(stub, QFile::ReadOwner | QFile::ExeOwner));
    // Placed first, the stub wins over any other msiexec.exe. The old PATH stays behind it because
    // the scripts still need mv.
    qputenv("PATH", QFile::encodeName(m_stubFolder) + ':' + qgetenv("PATH"));
}

void TestCommander::init()
{
    QFile::remove(m_record);
    const QString folder = KesHelper::helperTempDirectory();
    // This check must come before the removal: QDir takes an empty path for the current folder,
    // and removeRecursively() would then delete that.
    QVERIFY(!folder.isEmpty());
    QDir(folder).removeRecursively();
}

void TestCommander::startsInstaller_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("silent");
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");

    const QString exe = QStringLiteral("https://updates.kestrovia.example/downloads/HelperSetup-1.2.2.exe");
    const QString msi = QStringLiteral("https://updates.kestrovia.example/downloads/helper-1.2.2.msi");
    const QString spaced = QStringLiteral("https://updates.kestrovia.example/downloads/Kestrovia Helper 1.2.2.exe");
    const QString accented = QStringLiteral("https://updates.kestrovia.example/downloads/H\u00e9lfer Install.msi");
    const QString run = QStringLiteral(
        "https://updates.kestrovia.example/downloads/kestrovia-helper_1.2.2-363_amd64.run");

    // "installer" stands for the installer's own path, "msiexec" for the stub found on PATH.
    QTest::newRow("exe") << exe << false << "installer" << QStringList();
    QTest::newRow("exe, silent") << exe << true << "installer" << QStringList {"-s"};
    QTest::newRow("msi") << msi << false << "msiexec" << QStringList {"/i", "installer"};
    QTest::newRow("msi, silent") << msi << true << "msiexec" << QStringList {"/qn", "/i", "installer"};
    QTest::newRow("exe named with spaces") << spaced << false << "installer" << QStringList();
    // This platform's own kind: a self-extracting installer, started like an ".exe".
    QTest::newRow("run") << run << false << "installer" << QStringList();
    QTest::newRow("run, silent") << run << true << "installer" << QStringList {"-s"};
    QTest::newRow("msi named with a non-ASCII letter")
        << accented << true << "msiexec" << QStringList {"/qn", "/i", "installer"};
}

void TestCommander::startsInstaller()
{
    QFETCH(QString, url);
    QFETCH(bool, silent);
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);

    const QString path = installerPath(url);
    // The downloader stores the file under its percent-encoded name.
    QVERIFY(!QFileInfo(path).fileName().contains(QLatin1Char(' ')));
    const QByteArray content = program == QLatin1String("installer") ? recordingScript(m_record)
                                                                     : QByteArray("MSI package\0\1\2", 14);
    QVERIFY(writeFile(path, content));
    // As downloaded: not executable yet.
    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner));

    const LogCapture log(KesHelper::logFilePath());
    Commander commander(nullptr, m_publicKeyPath);
    QSignalSpy exits(&commander, &Commander::updateExit);
    QVERIFY(commander.install(update(url, sign(content), silent)));

    arguments.replaceInStrings(QStringLiteral("installer"), path);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_record), 20000);
    const QString startedAs = program == QLatin1String("installer") ? path
                                                                    : m_stubFolder + QLatin1String("/msiexec.exe");
    QCOMPARE(readLines(m_record), (QStringList {QDir::currentPath(), startedAs} + arguments));

    QVERIFY(QFile::exists(path));
    QCOMPARE(exits.size(), 0);
    QCOMPARE(log.count(QStringLiteral("INFO: Installer signature verified: ") + path + QLatin1String(" key ")), 1);
    QCOMPARE(log.count((silent ? QStringLiteral("INFO: Silent installer started: ")
                               : QStringLiteral("INFO: Installer started: "))
                       + path + QLatin1Char(' ')),
             1);
}

void TestCommander::refusesOtherFiles_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("triesToStart");

    // The suffix test is case-sensitive.
    QTest::newRow("upper-case EXE") << "https://updates.kestrovia.example/downloads/HELPERSETUP.EXE" << false;
    QTest::newRow("upper-case MSI") << "https://updates.kestrovia.example/downloads/helper.MSI" << false;
    QTest::newRow("upper-case RUN") << "https://updates.kestrovia.example/downloads/helper.RUN" << false;
    QTest::newRow("shell script") << "https://updates.kestrovia.example/downloads/install.sh" << false;
    QTest::newRow("zip archive") << "https://updates.kestrovia.example/downloads/helper-1.2.2.zip" << false;
    QTest::newRow("query after the name") << "https://updates.kestrovia.example/get?file=helper.msi&v=2" << false;
    QTest::newRow("exe that is no program") << "https://updates.kestrovia.example/downloads/windows-setup.exe" << true;
}

void TestCommander::refusesOtherFiles()
{
    QFETCH(QString, url);
    QFETCH(bool, triesToStart);

    const QString path = installerPath(url);
    static const char program[] = "MZ\x90\0\3\0\0\0 not a program for this system";
    const QByteArray content(program, int(sizeof program) - 1);
    QVERIFY(writeFile(path, content));

    const LogCapture log(KesHelper::logFilePath());
    Commander commander(nullptr, m_publicKeyPath);
    QSignalSpy exits(&commander, &Commander::updateExit);
    QVERIFY(!commander.install(update(url, sign(content), false)));
    QCOMPARE(exits.size(), 0);
    QVERIFY(QFile::exists(path));
    QCOMPARE(log.count(QStringLiteral("INFO: Installer signature verified: ") + path + QLatin1String(" key ")), 1);
    // Only a file with the suffix of an installer is started, which this one is not fit for.
    QCOMPARE(log.count(QStringLiteral("ERROR: Installer could not be started: ") + path), triesToStart ? 1 : 0);
    QCOMPARE(log.count(QStringLiteral("Installer started: ")), 0);
    QVERIFY(!QFile::exists(m_record));
}

void TestCommander::deletesTamperedInstaller_data()
{
    QTest::addColumn<QString>("keyPath");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("signature");

    const QByteArray script = recordingScript(m_record);
    // The extra space changes the bytes but not what the script does, so only the signature can
    // give the change away. The copy is needed because replace() alters the array it is called on.
    const QByteArray altered = QByteArray(script).replace("printf", "printf ");
    QTest::newRow("content changed after signing") << m_publicKeyPath << altered << sign(script);
    QTest::newRow("signed with another key")
        << m_publicKeyPath << script << signSha256(m_otherKeys.privatePem, script).toHex();
    QTest::newRow("empty signature") << m_publicKeyPath << script << QByteArray();
    QTest::newRow("signature that is no hexadecimal text") << m_publicKeyPath << script << QByteArray("signed-by-us");
    // The helper itself always checks against the built-in key, which signed nothing here.
    QTest::newRow("built-in key") << QString() << script << sign(script);
}

void TestCommander::deletesTamperedInstaller()
{
    QFETCH(QString, keyPath);
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, signature);

    const QString url = QStringLiteral("https://updates.kestrovia.example/downloads/HelperSetup-1.2.2.exe");
    const QString path = installerPath(url);
    QVERIFY(writeFile(path, content));

    const LogCapture log(KesHelper::logFilePath());
    std::unique_ptr<Commander> commander = keyPath.isEmpty() ? std::make_unique<Commander>(nullptr)
                                                             : std::make_unique<Commander>(nullptr, keyPath);
    QList<int> exitCodes;
    bool fileGoneAtExit = true;
    connect(commander.get(), &Commander::updateExit, this, [&](int code, QProcess::ExitStatus status) {
        exitCodes << code;
        QCOMPARE(status, QProcess::NormalExit);
        fileGoneAtExit = !QFile::exists(path);
    });
    QVERIFY(!commander->install(update(url, signature, true)));

    // The dialog hears of it before install() returns; the file is deleted after that.
    QCOMPARE(exitCodes, QList<int> {-2000});
    QVERIFY(!fileGoneAtExit);
    QVERIFY(!QFile::exists(path));
    QCOMPARE(log.count(QStringLiteral("ERROR: Signature verification failed! ")), 1);
    QCOMPARE(log.count(QStringLiteral("Installer signature verified:")), 0);
    QCOMPARE(log.count(QStringLiteral("Installer started: ")), 0);
    QCOMPARE(log.count(QStringLiteral("Installer could not be started: ")), 0);
    QVERIFY(!QFile::exists(m_record));
}

void TestCommander::missingInstaller()
{
    const QString url = QStringLiteral("https://updates.kestrovia.example/downloads/helper-1.2.2.msi");
    const LogCapture log(KesHelper::logFilePath());
    Commander commander(nullptr, m_publicKeyPath);
    QSignalSpy exits(&commander, &Commander::updateExit);
    QVERIFY(!commander.install(update(url, "00", false)));
    QCOMPARE(exits.size(), 0);
    // Nothing to check and nothing started, with nothing to tell above the debug level.
    for (const char *level : {"INFO: ", "WARN: ", "ERROR: "})
        QCOMPARE(log.lines(QLatin1String(level)).size(), 0);

    // An update without enclosures has no installer either.
    QVERIFY(!commander.install(AppcastUpdate()));
    QCOMPARE(exits.size(), 0);
}

void TestCommander::noPrivateFolderStartsNothing()
{
    const NoPrivateTempFolder shared(m_folder.path());
    QVERIFY(shared.isValid());
    // A validly signed installer where the helper's folder would be in the shared folder: anyone
    // could have put it there, or change it after its check.
    const QString url = QStringLiteral("https://updates.kestrovia.example/downloads/HelperSetup-1.2.2.exe");
    const QByteArray content = recordingScript(m_record);
    const QString planted = shared.sharedFolder() + QLatin1String("/com.kestrovia.helper/HelperSetup-1.2.2.exe");
    QVERIFY(writeFile(planted, content));

    const LogCapture log(KesHelper::logFilePath());
    Commander commander(nullptr, m_publicKeyPath);
    QSignalSpy exits(&commander, &Commander::updateExit);
    QVERIFY(!commander.install(update(url, sign(content), true)));
    QCOMPARE(exits.size(), 0);
    QVERIFY(log.contains(QStringLiteral("ERROR: Cannot create a private temporary folder ")
                         + shared.refusedCacheFolder()));
    QCOMPARE(log.count(QStringLiteral("open:")), 0);
    QCOMPARE(readFile(planted), content);
}

HELPER_TEST_MAIN(TestCommander)
#include "tst_commander.moc"
