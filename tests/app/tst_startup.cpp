#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

#include "helperprocess.h"
#include "rawhttpclient.h"
#include "testenvironment.h"
#include "testfiles.h"
#include "testpki.h"

using HelperTest::HelperProcess;

namespace {

// Without the time stamp, so that it can be searched for and counted. The space before the line
// break belongs to the log's format. The version is repeated in the pattern of
// startsAndEndsOnSignal and in commandLine_data, and all three change together.
const QString startLine = QStringLiteral("INFO: HelperApp version 1.2.1-362 starting \n");

// Replaces what the file held and makes missing folders on the way. The file is closed on return,
// so a helper started next sees the whole content. A failed QVERIFY marks the test as failed but
// leaves only this function; the caller goes on.
void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// Empty if there is no id, which then fails the callers' check for 36 characters.
QString storedUuid(const HelperProcess &helper)
{
    QSettings settings(helper.settingsFilePath(), QSettings::IniFormat);
    return settings.value(QStringLiteral("uuid")).toString();
}

} // namespace

// Starts the real executable the way a user or the desktop session does.
class TestStartup : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void startsAndEndsOnSignal_data();
    void startsAndEndsOnSignal();
    void updateSchedule_data();
    void updateSchedule();
    void garbageSettingsStillStart();
    void unopenableLogStillStarts();
    void exeInstallationLeftovers_data();
    void exeInstallationLeftovers();
    void secondStartInSameSessionExits();
    void lockThatNamesNoLiveHelperDoesNotCount_data();
    void lockThatNamesNoLiveHelperDoesNotCount();
    void filesAreTheUsersAlone_data();
    void filesAreTheUsersAlone();
    void commandLine_data();
    void commandLine();
    void controlPanelCommand_data();
    void controlPanelCommand();

private:
    // The folder that every HelperProcess of a test is given. Its path has to stay the same within
    // a test, or a second process would not meet the first one's files.
    std::unique_ptr<QTemporaryDir> m_root;
};

void TestStartup::init()
{
    m_root = std::make_unique<QTemporaryDir>(HelperTest::testRoot() + QLatin1String("/run-XXXXXX"));
}

void TestStartup::startsAndEndsOnSignal_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

// The two runs share one root: the second finds the settings of the first but, since the log is
// removed, an empty log.
void TestStartup::startsAndEndsOnSignal()
{
    QFETCH(int, signal);

    QString firstUuid;
    for (int run = 0; run < 2; ++run) {
        HelperProcess helper(m_root->path());
        QVERIFY(helper.start());
        QVERIFY2(helper.waitForLog(QStringLiteral("Setting service timer:")), qPrintable(helper.logText()));
        // An exit code of 0 shows that the helper handled the signal and ended by itself instead
        // of being killed by it.
        QCOMPARE(helper.stop(signal), 0);

        const QStringList lines = helper.logText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QVERIFY(!lines.isEmpty());
        // The split took the line break away, so the pattern ends with the space before it.
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} INFO: "
                                                   "HelperApp version 1\\.2\\.1-362 starting $"))
                     .match(lines.first())
                     .hasMatch(),
                 qPrintable(lines.first()));
        QCOMPARE(helper.logText().count(startLine), 1);
        // The log is appended to, so without this the second run would find two start lines and
        // check the first run's line again.
        QVERIFY(QFile::remove(helper.logFilePath()));

        // The installation id is created by the first start and kept by the next.
        const QString uuid = storedUuid(helper);
        // A UUID without braces: 32 hexadecimal digits and 4 hyphens.
        QCOMPARE(uuid.size(), 36);
        // The first run compares the id with itself; the real check is in the second.
        if (run == 0)
            firstUuid = uuid;
        QCOMPARE(uuid, firstUuid);
    }
}

void TestStartup::updateSchedule_data()
{
    QTest::addColumn<QByteArray>("installScope");
    QTest::addColumn<QByteArray>("disableAnonStats");
    QTest::addColumn<QByteArray>("interval");
    QTest::addColumn<QString>("expectedLine");

    QTest::newRow("defaults") << QByteArray() << QByteArray() << QByteArray()
                              << QStringLiteral("INFO: Setting service timer: 86400 \n");
    QTest::newRow("interval -1") << QByteArray() << QByteArray() << QByteArray("-1")
                                 << QStringLiteral("INFO: Setting service timer: -1 \n");
    QTest::newRow("per machine, statistics off: never") << QByteArray() << QByteArray("1") << QByteArray() << QString();
    QTest::newRow("per user, statistics off") << QByteArray("perUser") << QByteArray("1") << QByteArray("45")
                                              << QStringLiteral("INFO: Setting service timer: 45 \n");
}

void TestStartup::updateSchedule()
{
    QFETCH(QByteArray, installScope);
    QFETCH(QByteArray, disableAnonStats);
    QFETCH(QByteArray, interval);
    QFETCH(QString, expectedLine);

    HelperProcess helper(m_root->path());
    if (!installScope.isEmpty())
        writeFile(helper.settingsFilePath(), "[General]\nInstallScope=" + installScope + "\n");
    if (!disableAnonStats.isEmpty())
        helper.environment().insert(QStringLiteral("KESTROVIA_HELPER_DISABLE_ANON_STATS"),
                                    QString::fromLatin1(disableAnonStats));
    if (!interval.isEmpty())
        helper.environment().insert(QStringLiteral("KESTROVIA_HELPER_UPDATE_INTERVAL"), QString::fromLatin1(interval));
    QVERIFY(helper.start());
    QVERIFY(helper.waitForLog(startLine));
    // Signals are handled by the event loop, so start-up is complete when the helper ends.
    QCOMPARE(helper.stop(SIGTERM), 0);
    if (expectedLine.isEmpty())
        QVERIFY2(!helper.logText().contains(QLatin1String("service timer")), qPrintable(helper.logText()));
    else
        QVERIFY2(helper.logText().contains(expectedLine), qPrintable(helper.logText()));
}

// Broken settings must count as none: the timer line wanted is the one of the "defaults" row.
void TestStartup::garbageSettingsStillStart()
{
    HelperProcess helper(m_root->path());
    // Holds bytes that are not UTF-8, a section without its closing bracket, a key without a
    // value, and values of the wrong type. The backslashes in the variant are doubled, so they
    // reach the file as text; a real zero byte would cut the content short there.
    writeFile(helper.settingsFilePath(),
              "\xff\xfe garbage\n[General\nuuid\n[config]\nupdateInterval=@Variant(\\0\\x1)\nlogLevel=5\n"
              "betaBuilds=perhaps\nupdateUrl=::::\ndisableCrashReports=\xc3\x28\n");
    QVERIFY(helper.start());
    QVERIFY2(helper.waitForLog(QStringLiteral("INFO: Setting service timer: 86400 \n")), qPrintable(helper.logText()));
    QCOMPARE(helper.stop(SIGTERM), 0);
}

void TestStartup::unopenableLogStillStarts()
{
    HelperProcess helper(m_root->path());
    // A file where the log folder should be: no folder can be made at that path and no log opened
    // in it.
    const QString blocker = m_root->filePath(QStringLiteral("log-is-a-file"));
    writeFile(blocker, "");
    helper.environment().insert(QStringLiteral("KESTROVIA_HELPER_ALTERNATE_LOG_PATH_WIN"), blocker);
    QVERIFY(helper.start());
    // Without a log there is no line to wait for, so the message has to come by standard error.
    QVERIFY(QTest::qWaitFor([&] { return helper.standardError().contains("ERROR: Opening qFile: "); }, 15000));
    QCOMPARE(helper.stop(SIGTERM), 0);
    // The file in the way was not written to either.
    QCOMPARE(QFileInfo(blocker).size(), 0);
}

void TestStartup::exeInstallationLeftovers_data()
{
    QTest::addColumn<bool>("runFromOldLocation");
    QTest::newRow("new installation removes the old folder") << false;
    QTest::newRow("the old installation itself keeps it") << true;
}

void TestStartup::exeInstallationLeftovers()
{
    QFETCH(bool, runFromOldLocation);

    HelperProcess helper(m_root->path());
    const QString oldFolder = helper.makerFolder() + QLatin1String("/Helper");
    writeFile(oldFolder + QLatin1String("/installhelper.exe"), "MZ");
    writeFile(oldFolder + QLatin1String("/locked/data.bin"), "x");
    QVERIFY(QFile::setPermissions(oldFolder + QLatin1String("/locked"), QFile::Permissions()));
    if (runFromOldLocation) {
        const QString oldExecutable = oldFolder + QLatin1String("/Kestrovia Helper.exe");
        QVERIFY(QFile::copy(HelperProcess::defaultProgram(), oldExecutable));
        helper.setProgram(oldExecutable);
    }

    QVERIFY(helper.start());
    QVERIFY(helper.waitForLog(startLine));
    QCOMPARE(helper.stop(SIGTERM), 0);

    const QString log = helper.logText();
    if (runFromOldLocation) {
        QVERIFY(QFileInfo::exists(oldFolder + QLatin1String("/installhelper.exe")));
        QVERIFY(!log.contains(QLatin1String("Detected EXE installer")));
    } else {
        QVERIFY2(log.contains(QLatin1String("INFO: Detected EXE installer -- ") + oldFolder
                              + QLatin1String("/installhelper.exe \n")),
                 qPrintable(log));
        QVERIFY(log.contains(QLatin1String("INFO: Detected EXE installer -- cleaning up: ") + oldFolder
                             + QLatin1String(" \n")));
        QVERIFY(log.contains(QLatin1String("INFO: Detected EXE installer -- cleanup complete \n")));
        QVERIFY(!QFileInfo::exists(oldFolder + QLatin1String("/installhelper.exe")));
    }
    QFile::setPermissions(oldFolder + QLatin1String("/locked"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

void TestStartup::secondStartInSameSessionExits()
{
    HelperProcess first(m_root->path());
    QVERIFY(first.start());
    QVERIFY(first.waitForLog(QStringLiteral("Setting service timer:")));
    const QByteArray settingsBefore = [&] {
        QFile file(first.settingsFilePath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();

    HelperProcess second(m_root->path());
    QVERIFY(second.start());
    QVERIFY(second.process().waitForFinished(15000));
    QCOMPARE(second.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.process().exitCode(), 3);
    QVERIFY2(second.standardError().contains("Kestrovia Helper is already running for this user"),
             second.standardError().constData());
    const QString log = first.logText();
    QVERIFY2(log.contains(QLatin1String("ERROR: Kestrovia Helper is already running for this user, process ")
                          + QString::number(first.process().processId())),
             qPrintable(log));
    // The second start went no further than that.
    QCOMPARE(log.count(QLatin1String("Setting service timer:")), 1);
    QFile settings(first.settingsFilePath());
    QVERIFY(settings.open(QIODevice::ReadOnly));
    QCOMPARE(settings.readAll(), settingsBefore);

    // A helper that died without releasing its lock does not block the next start.
    QCOMPARE(first.stop(SIGKILL), -1);
    QVERIFY(QFileInfo::exists(m_root->path() + QLatin1String("/runtime/kestrovia-helper.lock")));
    HelperProcess third(m_root->path());
    QVERIFY(third.start());
    QVERIFY(QTest::qWaitFor([&] { return third.logText().count(QLatin1String("Setting service timer:")) == 2; },
                            15000));
    QCOMPARE(third.stop(SIGTERM), 0);
}

void TestStartup::lockThatNamesNoLiveHelperDoesNotCount_data()
{
    // The lock file's content, with <pid> for the process below (a live program that is no helper,
    // recorded under its own name, as a lock of a helper that crashed looks once its process id is
    // taken by another program) and <ended> for one that has ended.
    QTest::addColumn<QByteArray>("content");
    const QByteArray host = QSysInfo::machineHostName().toUtf8() + '\n' + QSysInfo::machineUniqueId() + '\n'
        + QSysInfo::bootUniqueId() + '\n';
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("not a process id") << QByteArray("kestrovia\n");
    QTest::newRow("process 0") << "0\nkestrovia-helper\n" + host;
    QTest::newRow("process that has ended") << "<ended>\nkestrovia-helper\n" + host;
    QTest::newRow("live process that is no helper") << "<pid>\nsleep\n" + host;
}

void TestStartup::lockThatNamesNoLiveHelperDoesNotCount()
{
    QFETCH(QByteArray, content);
    QProcess other;
    other.start(QStringLiteral("sleep"), {QStringLiteral("600")});
    QVERIFY(other.waitForStarted());
    QProcess ended;
    ended.start(QStringLiteral("true"), QStringList());
    QVERIFY(ended.waitForStarted());
    const qint64 endedId = ended.processId();
    QVERIFY(ended.waitForFinished());
    content.replace("<pid>", QByteArray::number(other.processId()));
    content.replace("<ended>", QByteArray::number(endedId));

    HelperProcess helper(m_root->path());
    const QString lock = m_root->path() + QLatin1String("/runtime/kestrovia-helper.lock");
    writeFile(lock, content);
    QVERIFY(helper.start());
    QVERIFY2(helper.waitForLog(QStringLiteral("Setting service timer:")), helper.standardError().constData());
    QCOMPARE(HelperTest::readFile(lock).split('\n').first(), QByteArray::number(helper.process().processId()));
    QCOMPARE(helper.stop(SIGTERM), 0);
    other.kill();
    other.waitForFinished();
}

void TestStartup::filesAreTheUsersAlone_data()
{
    QTest::addColumn<bool>("olderFiles");
    QTest::newRow("first start") << false;
    QTest::newRow("files an older version left readable") << true;
}

void TestStartup::filesAreTheUsersAlone()
{
    QFETCH(bool, olderFiles);

    // Settings name the sites trusted to launch and where updates come from; the log tells what
    // pages asked for; the maker folder also holds the crash dumps.
    HelperProcess helper(m_root->path());
    const QString settingsFolder = QFileInfo(helper.settingsFilePath()).path();
    const QByteArray olderLine = "2020-01-01 00:00:00.000 INFO: an older run \n";
    if (olderFiles) {
        QVERIFY(HelperTest::makeFolders(m_root->path(),
                                        {QStringLiteral("data/Kestrovia:0755"),
                                         QStringLiteral("config/Kestrovia:0755")}));
        writeFile(helper.logFilePath(), olderLine);
        writeFile(helper.settingsFilePath(), "[General]\nInstallScope=perUser\n");
        for (const QString &file : {helper.logFilePath(), helper.settingsFilePath()})
            QVERIFY(QFile::setPermissions(file,
                                          QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    }
    QVERIFY(helper.start());
    QVERIFY2(helper.waitForLog(QStringLiteral("Setting service timer:")), qPrintable(helper.logText()));
    QCOMPARE(helper.stop(SIGTERM), 0);

    QCOMPARE(HelperTest::fileMode(helper.makerFolder()), 0700);
    QCOMPARE(HelperTest::fileMode(helper.logFilePath()), 0600);
    QCOMPARE(HelperTest::fileMode(settingsFolder), 0700);
    // Written since (the installation id), and still this user's alone.
    QCOMPARE(storedUuid(helper).size(), 36);
    QCOMPARE(HelperTest::fileMode(helper.settingsFilePath()), 0600);
    if (olderFiles) {
        QVERIFY(helper.logText().startsWith(QString::fromUtf8(olderLine)));
        QSettings settings(helper.settingsFilePath(), QSettings::IniFormat);
        QCOMPARE(settings.value(QStringLiteral("InstallScope")).toString(), QStringLiteral("perUser"));
    }
}

void TestStartup::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("error");

    const QString version = QStringLiteral("Kestrovia Helper 1.2.1 (build 362)\n");
    QTest::newRow("--version") << QStringList {"--version"} << 0 << version << QString();
    QTest::newRow("-v") << QStringList {"-v"} << 0 << version << QString();
    QTest::newRow("--help") << QStringList {"--help"} << 0 << "  -v, --version  " << QString();
    QTest::newRow("-h") << QStringList {"-h"} << 0 << "  -h, --help  " << QString();
    // Where the running one holds its lock: the session's private folder.
    QTest::newRow("--lock-file") << QStringList {"--lock-file"} << 0 << "/runtime/kestrovia-helper.lock\n" << QString();
    QTest::newRow("unknown option") << QStringList {"--restart"} << 2 << QString()
                                    << "kestrovia-helper: Unknown option 'restart'.\n";
    // Qt's own options are given through its environment variables instead.
    QTest::newRow("Qt option") << QStringList {"-platform", "offscreen"} << 2 << QString()
                               << "kestrovia-helper: Unknown option 'platform'.\n";
    QTest::newRow("argument") << QStringList {"start"} << 2 << QString()
                              << "kestrovia-helper: unexpected argument 'start'\n";
    QTest::newRow("--json alone") << QStringList {"--json"} << 2 << QString()
                                  << "kestrovia-helper: --json goes with --status\n";
    // Asks the running one and leaves it, its log and its lock as they were.
    QTest::newRow("--status") << QStringList {"--status"} << 0 << "Kestrovia Helper 1.2.1 (build 362) is running.\n"
                              << QString();
}

void TestStartup::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, output);
    QFETCH(QString, error);

    // Beside a running helper of the same session, which it neither meets nor disturbs.
    HelperProcess running(m_root->path());
    QVERIFY(running.start());
    QVERIFY(running.waitForListeningPort());
    // Written once the application thread hears of the port, a moment after the line.
    QTRY_VERIFY(QFileInfo::exists(m_root->path() + QLatin1String("/runtime/kestrovia-helper.json")));
    const QString logBefore = running.logText();
    const QByteArray lockBefore = [&] {
        QFile lock(m_root->path() + QLatin1String("/runtime/kestrovia-helper.lock"));
        return lock.open(QIODevice::ReadOnly) ? lock.readAll() : QByteArray();
    }();

    QProcess process;
    process.setProcessEnvironment(running.environment());
    process.start(HelperProcess::defaultProgram(), arguments);
    QVERIFY(process.waitForFinished(15000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), exitCode);
    const QString standardOutput = QString::fromLocal8Bit(process.readAllStandardOutput());
    const QString standardError = QString::fromLocal8Bit(process.readAllStandardError());
    if (exitCode == 0) {
        QVERIFY2(standardOutput.contains(output), qPrintable(standardOutput));
        QCOMPARE(standardError, QString());
    } else {
        QCOMPARE(standardOutput, QString());
        QVERIFY2(standardError.startsWith(error), qPrintable(standardError));
        QVERIFY(standardError.contains(QLatin1String("--help")));
    }
    QCOMPARE(running.logText(), logBefore);
    QFile lock(m_root->path() + QLatin1String("/runtime/kestrovia-helper.lock"));
    QVERIFY(lock.open(QIODevice::ReadOnly));
    QCOMPARE(lock.readAll(), lockBefore);
    QCOMPARE(running.stop(SIGTERM), 0);
}

void TestStartup::controlPanelCommand_data()
{
    QTest::addColumn<bool>("running");
    // The names of the listener's certificate: none for plain HTTP.
    QTest::addColumn<QStringList>("certificateNames");
    QTest::addColumn<QStringList>("certificateAddresses");
    QTest::addColumn<bool>("panelOff");
    // What differs for the command beside the running helper: "ports" (the caller's port range
    // holds not the helper's port), "stale" (the runtime file names another process).
    QTest::addColumn<QString>("caller");
    QTest::addColumn<QString>("expectedAddress");

    QTest::newRow("beside the running helper")
        << true << QStringList() << QStringList() << false << QString() << "http://127.0.0.1:%1/";
    QTest::newRow("beside a TLS helper for localhost") << true << QStringList {"localhost"} << QStringList {"127.0.0.1"}
                                                       << false << QString() << "https://localhost:%1/";
    QTest::newRow("beside a TLS helper for a name of the maker's")
        << true << QStringList {"*.helper.kestrovia.example", "helper.kestrovia.example"} << QStringList() << false
        << QString() << "https://helper.kestrovia.example:%1/";
    QTest::newRow("beside a helper whose panel is off")
        << true << QStringList() << QStringList() << true << QString() << QString();
    // The port comes from the runtime file, not from a look at the ports of the caller's range.
    QTest::newRow("beside a helper outside the caller's port range")
        << true << QStringList() << QStringList() << false << QStringLiteral("ports") << "http://127.0.0.1:%1/";
    QTest::newRow("beside a helper whose runtime file names another process")
        << true << QStringList() << QStringList() << false << QStringLiteral("stale") << QString();
    QTest::newRow("without a helper: starts it")
        << false << QStringList() << QStringList() << false << QString() << "http://127.0.0.1:%1/";
}

// kestrovia-helper --control-panel, the menu entry's "Open Control Panel": finds the port of the
// helper of this session and opens the panel in the web browser (xdg-open), or starts the helper
// and opens it once it listens.
void TestStartup::controlPanelCommand()
{
    QFETCH(bool, running);
    QFETCH(QStringList, certificateNames);
    QFETCH(QStringList, certificateAddresses);
    QFETCH(bool, panelOff);
    QFETCH(QString, caller);
    QFETCH(QString, expectedAddress);

    // The desktop's browser: a stand-in that notes what it was asked to open.
    const QString bin = m_root->path() + QLatin1String("/bin");
    const QString opened = m_root->path() + QLatin1String("/opened.txt");
    writeFile(bin + QLatin1String("/xdg-open"),
              "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + QFile::encodeName(opened) + "'\n");
    QVERIFY(QFile::setPermissions(bin + QLatin1String("/xdg-open"),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const auto openedAddresses = [&] {
        QFile file(opened);
        return file.open(QIODevice::ReadOnly)
            ? QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)
            : QStringList();
    };

    HelperProcess helper(m_root->path());
    helper.environment().insert(QStringLiteral("PATH"),
                                bin + QLatin1Char(':') + helper.environment().value(QStringLiteral("PATH")));
    if (!certificateNames.isEmpty()) {
        const HelperTest::Certificate authority = HelperTest::createCertificateAuthority(
            QStringLiteral("Panel Test Root"));
        const HelperTest::Certificate server = HelperTest::issueCertificate(authority, certificateNames.first(),
                                                                            certificateNames, certificateAddresses);
        const QString pemFile = m_root->path() + QLatin1String("/listener.pem");
        QVERIFY(HelperTest::writePemFile(pemFile, {server.keyPem, server.certificatePem, authority.certificatePem}));
        writeFile(helper.settingsFilePath(), "[config]\ntlsCertificateFile=" + QFile::encodeName(pemFile) + "\n");
    }
    if (panelOff)
        helper.environment().insert(QStringLiteral("KESTROVIA_HELPER_DISABLE_CONTROL_PANEL"), QStringLiteral("1"));
    if (!running)
        helper.setArguments({QStringLiteral("--control-panel")});
    QVERIFY(helper.start());
    const quint16 port = helper.waitForListeningPort();
    QVERIFY2(port != 0, qPrintable(helper.logText()));

    if (running) {
        QProcess command;
        QProcessEnvironment environment = helper.environment();
        // What the running helper was started with decides, not the caller's environment.
        environment.remove(QStringLiteral("KESTROVIA_HELPER_DISABLE_CONTROL_PANEL"));
        if (caller == QLatin1String("ports"))
            environment.insert(QStringLiteral("KESTROVIA_HELPER_PORT_RANGE"), QString::number(port == 1 ? 2 : 1));
        const QString runtimeFile = m_root->path() + QLatin1String("/runtime/kestrovia-helper.json");
        QTRY_VERIFY(QFileInfo::exists(runtimeFile));
        if (caller == QLatin1String("stale")) {
            // As a helper that crashed leaves it; the running one is not found then.
            QFile file(runtimeFile);
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QByteArray pid = QByteArray::number(helper.process().processId());
            const QByteArray stale = file.readAll().replace("\"pid\":" + pid,
                                                            "\"pid\":" + QByteArray::number(pid.toLongLong() + 100000));
            file.close();
            writeFile(runtimeFile, stale);
            environment.insert(QStringLiteral("KESTROVIA_HELPER_TIMINGS"),
                               environment.value(QStringLiteral("KESTROVIA_HELPER_TIMINGS"))
                                   + QLatin1String(",controlPanelFind=300"));
        }
        command.setProcessEnvironment(environment);
        command.start(HelperProcess::defaultProgram(), {QStringLiteral("--control-panel")});
        QVERIFY(command.waitForFinished(20000));
        const QString standardOutput = QString::fromLocal8Bit(command.readAllStandardOutput());
        const QString standardError = QString::fromLocal8Bit(command.readAllStandardError());
        if (caller == QLatin1String("stale")) {
            QCOMPARE(command.exitCode(), 1);
            QCOMPARE(standardOutput, QString());
            QCOMPARE(standardError,
                     QStringLiteral("kestrovia-helper: the running helper (process %1) cannot be reached: its "
                                    "API is not listening (its session is not the one in front, or no port "
                                    "of its range is free)\n")
                         .arg(helper.process().processId()));
            QVERIFY(openedAddresses().isEmpty());
            QCOMPARE(helper.stop(SIGTERM), 0);
            return;
        }
        if (panelOff) {
            QCOMPARE(command.exitCode(), 1);
            QCOMPARE(
                standardError,
                QStringLiteral("kestrovia-helper: the control panel is turned off (config/disableControlPanel)\n"));
            QVERIFY(openedAddresses().isEmpty());
            QCOMPARE(helper.stop(SIGTERM), 0);
            return;
        }
        QCOMPARE(command.exitCode(), 0);
        QCOMPARE(standardError, QString());
        QCOMPARE(standardOutput, QStringLiteral("Opening the control panel: %1\n").arg(expectedAddress.arg(port)));
        // The running helper was left alone.
        QCOMPARE(helper.process().state(), QProcess::Running);
    }
    QTRY_COMPARE(openedAddresses(), QStringList {expectedAddress.arg(port)});
    QVERIFY(helper.logText().contains(
        QStringLiteral("INFO: Opening the control panel: %1 \n").arg(expectedAddress.arg(port))));
    if (certificateNames.isEmpty()) {
        // What the browser gets there is the panel.
        const QByteArray page = HelperTest::RawHttpClient::exchange(
            port,
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Site: none\r\nConnection: "
            "close\r\n\r\n");
        QVERIFY2(page.startsWith("HTTP/1.1 200 OK\r\n") && page.contains("<script src=\"panel.js\""), page.constData());
    }
    QCOMPARE(helper.stop(SIGTERM), 0);
}

HELPER_TEST_MAIN(TestStartup)

#include "tst_startup.moc"
