#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QSysInfo>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

#include <sys/resource.h>

#include "crashtestsupport.h"
#include "helperprocess.h"
#include "minidumpreader.h"
#include "multipart.h"
#include "rawhttpclient.h"
#include "testenvironment.h"
#include "testfiles.h"
#include "testhttpserver.h"
#include "testpki.h"

using namespace CrashTest;
using namespace HelperTest;

namespace {

const QString uploadPath = QStringLiteral("/api/2/apps/0123456789abcdef0123456789abcdef/crashes/upload");
// The last line of start-up: crash reporting was set up before it.
const QString startedLine = QStringLiteral("INFO: Setting service timer:");
const QRegularExpression
    logLinePattern(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} [A-Z]+: .* $"));

// Crashes the running helper through its API (the diagnostic must be enabled) and waits for its end.
void crashHelper(HelperProcess &helper)
{
    QVERIFY(helper.process().state() == QProcess::Running);
    const quint16 port = helper.waitForListeningPort();
    QVERIFY(port);
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(client.waitForConnected(10000));
    client.write("GET /api/v1/crash HTTP/1.1\r\nHost: 127.0.0.1\r\n" + HelperTest::nativeToolHeader + "\r\n");
    QVERIFY(client.waitForBytesWritten(10000));
    QVERIFY(helper.process().waitForFinished(30000));
    QCOMPARE(helper.process().exitStatus(), QProcess::CrashExit);
    QCOMPARE(helper.process().exitCode(), int(SIGSEGV));
}

// What a maker folder holds apart from the log. The log grows with each run and may lie in another
// folder, so comparisons of the stored reports leave it out.
QMap<QString, QByteArray> reportFiles(const QString &folder)
{
    QMap<QString, QByteArray> files = folderContents(folder);
    files.remove(QStringLiteral("helper.log"));
    return files;
}

// An upload that cannot be parsed gives an empty list, even if some parts were read before the
// error, so the callers' check of the count fails.
QList<MultipartPart> uploadedParts(const HttpRequest &request)
{
    QList<MultipartPart> parts;
    if (!parseMultipart(request.header("content-type"), request.body, &parts))
        parts.clear();
    return parts;
}

// The text "a\nb\n" gives two lines, not three: the empty piece after the last line feed is
// dropped. Empty lines further up stay, a last line without a line feed counts, and an empty text
// gives no lines.
QStringList lines(const QByteArray &text)
{
    QStringList result = QString::fromUtf8(text).split(QLatin1Char('\n'));
    if (!result.isEmpty() && result.last().isEmpty())
        result.removeLast();
    return result;
}

} // namespace

// The real helper crashes; the next starts describe, excerpt and upload the dump.
class TestCrashReporting : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void crashIsReportedAtNextStart_data();
    void crashIsReportedAtNextStart();
    void disabledLeavesDumpsAlone_data();
    void disabledLeavesDumpsAlone();
    void crashWhileLoggingKeepsLogWhole();
    void unfinishedDumpsAreRemovedAtStart();

private:
    std::unique_ptr<QTemporaryDir> m_root;
    // Signs the certificate of the test server; the helper learns of it only through the file
    // m_caBundle.
    Certificate m_serverRoot;
    QString m_caBundle;
};

void TestCrashReporting::initTestCase()
{
    // Set here once and inherited by the helpers, whose crashes would otherwise be able to leave
    // core files.
    const rlimit noCore {0, 0};
    QCOMPARE(::setrlimit(RLIMIT_CORE, &noCore), 0);
    m_serverRoot = createCertificateAuthority(QStringLiteral("Crash Collection Test Root"));
    m_caBundle = testRoot() + QLatin1String("/crash-collection-root.pem");
    QVERIFY(writePemFile(m_caBundle, {m_serverRoot.certificatePem}));
}

void TestCrashReporting::init()
{
    m_root = std::make_unique<QTemporaryDir>(testRoot() + QLatin1String("/run-XXXXXX"));
}

// The alternate folder moves the log alone; in both rows the dumps are expected in the maker
// folder.
void TestCrashReporting::crashIsReportedAtNextStart_data()
{
    QTest::addColumn<bool>("alternateLogFolder");
    QTest::newRow("log in the maker folder") << false;
    QTest::newRow("log in an alternate folder: the dumps stay") << true;
}

void TestCrashReporting::crashIsReportedAtNextStart()
{
    QFETCH(bool, alternateLogFolder);

    int answerStatus = 503;
    HttpServer server([&answerStatus](const HttpRequest &) {
        return answerStatus == 200 ? HttpResponse::ok("{\"status\":\"taken\"}", "application/json")
                                   : HttpResponse::error(answerStatus, "Service Unavailable", "try again later");
    });
    server.enableTls(issueCertificate(m_serverRoot, QStringLiteral("localhost")));
    QVERIFY(server.start());
    const QString alternateLog = m_root->filePath(QStringLiteral("elsewhere"));
    const auto configure = [&](HelperProcess &helper) {
        QProcessEnvironment &environment = helper.environment();
        environment.insert(QStringLiteral("KESTROVIA_HELPER_CRASH_DIAGNOSTIC"), QStringLiteral("1"));
        environment.insert(QStringLiteral("KESTROVIA_HELPER_CRASH_UPLOAD_URL"), server.url(uploadPath).toString());
        environment.insert(QStringLiteral("KESTROVIA_HELPER_CA_CERTIFICATES"), m_caBundle);
        if (alternateLogFolder)
            environment.insert(QStringLiteral("KESTROVIA_HELPER_ALTERNATE_LOG_PATH_WIN"), alternateLog);
    };

    // The crash leaves one complete minidump of the helper in the maker folder.
    QString makerFolder;
    QString logPath;
    {
        HelperProcess helper(m_root->path());
        configure(helper);
        makerFolder = helper.makerFolder();
        logPath = helper.logFilePath();
        QVERIFY(helper.start());
        QVERIFY2(helper.waitForLog(startedLine), qPrintable(helper.logText()));
        crashHelper(helper);
    }
    if (alternateLogFolder) {
        QCOMPARE(logPath, alternateLog + QLatin1String("/helper.log"));
        QCOMPARE(dumpFiles(alternateLog), QStringList());
    }
    const QStringList dumps = dumpFiles(makerFolder);
    QCOMPARE(dumps.size(), 1);
    const QString id = QFileInfo(dumps.first()).completeBaseName();
    const QString dumpPath = makerFolder + QLatin1Char('/') + dumps.first();
    const QString descriptionPath = makerFolder + QLatin1Char('/') + id + QLatin1String(".dat");
    const QString excerptPath = makerFolder + QLatin1Char('/') + id + QLatin1String(".log");
    const QByteArray dumpBytes = readAll(dumpPath);
    const Minidump dump = readMinidump(dumpBytes);
    QVERIFY2(dump.isValid(), qPrintable(dump.error));
    QCOMPARE(dump.exceptionCode, quint32(SIGSEGV));
    QCOMPARE(dump.threads.size(), 1);
    QVERIFY(dump.moduleNamed(QFileInfo(HelperProcess::defaultProgram()).canonicalFilePath()));
    // The API thread overflowed its stack: its handler ran on a stack of its own.
    QVERIFY(dump.hasProcessId);
    QVERIFY(dump.exceptionThreadId != dump.processId);
    QCOMPARE(dump.exceptionThreadId, dump.threads.first().id);
    if (QSysInfo::currentCpuArchitecture() == QLatin1String("x86_64"))
        QVERIFY(dump.threads.first().stackStart - dump.threads.first().stackPointer() <= 64 * 1024);
    QCOMPARE(reportFiles(makerFolder).keys(), QStringList {dumps.first()});
    const QByteArray crashedRunLog = readAll(logPath);

    // The next start describes and excerpts the dump and sends it; the service refuses it.
    {
        HelperProcess helper(m_root->path());
        configure(helper);
        QVERIFY(helper.start());
        QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, 30000);
        QVERIFY2(helper.waitForLog(QStringLiteral("INFO: Crash report kept for the next start: ") + dumpPath),
                 qPrintable(helper.logText()));
        QTRY_VERIFY_WITH_TIMEOUT(helper.standardError().contains("Upload error: 403 - "), 10000);
        QCOMPARE(helper.stop(SIGTERM), 0);
        QVERIFY(helper.logText().contains(QLatin1String("INFO: Preparing crash report: ") + descriptionPath
                                          + QLatin1String(" \n")));
    }
    // What the report tells is for the user's eyes only, like the dump.
    for (const QString &path : {dumpPath, descriptionPath, excerptPath})
        QCOMPARE(fileMode(path), 0600);
    const HttpRequest refused = server.requests().at(0);
    QCOMPARE(refused.method, QByteArray("POST"));
    QCOMPARE(refused.url().path(), uploadPath);
    const QList<MultipartPart> parts = uploadedParts(refused);
    QCOMPARE(parts.size(), 3);
    const QList<QPair<QByteArray, QString>> expectedParts {
        {"log", descriptionPath}, {"attachment0", dumpPath}, {"description", excerptPath}};
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(parts[i].dispositionParameter("name"), expectedParts[i].first);
        QCOMPARE(parts[i].dispositionParameter("filename"), QFileInfo(expectedParts[i].second).fileName().toUtf8());
        QCOMPARE(parts[i].header("content-type"), QByteArray("application/octet-stream"));
        // Kept on disk exactly as sent.
        QCOMPARE(parts[i].body, readAll(expectedParts[i].second));
    }
    QCOMPARE(parts[1].body, dumpBytes);

    const QStringList description = QString::fromUtf8(parts[0].body).split(QLatin1Char('\n'));
    QCOMPARE(description.size(), 9);
    QCOMPARE(description[0], QStringLiteral("Package: com.kestrovia.helper"));
    QCOMPARE(description[1], QStringLiteral("Version: 1.2.1-362"));
    QSettings settings(m_root->filePath(QStringLiteral("config/Kestrovia/Helper.conf")), QSettings::IniFormat);
    QCOMPARE(description[6], QLatin1String("CrashReporter Key: ") + settings.value(QStringLiteral("uuid")).toString());
    QCOMPARE(description[8], QStringLiteral("MinidumpContainer"));

    // The excerpt is the log's tail when the report was prepared: the crashed run, then this start
    // up to the line that announced the report.
    const QByteArray excerpt = parts[2].body;
    QVERIFY(excerpt.startsWith(crashedRunLog));
    QVERIFY2(excerpt.endsWith(
                 (QLatin1String("INFO: Preparing crash report: ") + descriptionPath + QLatin1String(" \n")).toUtf8()),
             excerpt.constData());
    QVERIFY(readAll(logPath).startsWith(excerpt));

    // The start after that sends the same report again; now it is taken and deleted.
    answerStatus = 200;
    {
        HelperProcess helper(m_root->path());
        configure(helper);
        QVERIFY(helper.start());
        QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 2, 30000);
        QVERIFY2(helper.waitForLog(QStringLiteral("INFO: Crash report uploaded: ") + dumpPath),
                 qPrintable(helper.logText()));
        QCOMPARE(helper.stop(SIGTERM), 0);
        QCOMPARE(helper.logText().count(QLatin1String("Preparing crash report:")), 1);
    }
    const QList<MultipartPart> resent = uploadedParts(server.requests().at(1));
    QCOMPARE(resent.size(), 3);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(resent[i].body, parts[i].body);
    QCOMPARE(reportFiles(makerFolder), (QMap<QString, QByteArray>()));
}

void TestCrashReporting::disabledLeavesDumpsAlone_data()
{
    QTest::addColumn<bool>("bySetting");
    QTest::newRow("disabled by the environment") << false;
    QTest::newRow("disabled by the setting") << true;
}

void TestCrashReporting::disabledLeavesDumpsAlone()
{
    QFETCH(bool, bySetting);

    // The server would accept an upload, so the count of zero at the end shows that the helper
    // never tried.
    HttpServer server([](const HttpRequest &) { return HttpResponse::ok("taken"); });
    QVERIFY(server.start());
    HelperProcess helper(m_root->path());
    // The address and the crash diagnostic are set as if reporting were on; only the switch under
    // test keeps the helper from it.
    helper.environment().insert(QStringLiteral("KESTROVIA_HELPER_CRASH_UPLOAD_URL"), server.url(uploadPath).toString());
    helper.environment().insert(QStringLiteral("KESTROVIA_HELPER_CRASH_DIAGNOSTIC"), QStringLiteral("1"));
    if (bySetting) {
        // The helper has not run yet, so the folder for its settings may not exist. The file is
        // closed at the end of this block, before the start that reads it.
        QDir().mkpath(QFileInfo(helper.settingsFilePath()).path());
        QFile settings(helper.settingsFilePath());
        QVERIFY(settings.open(QIODevice::WriteOnly));
        settings.write("[config]\ndisableCrashReports=true\n");
    } else {
        helper.environment().insert(QStringLiteral("KESTROVIA_HELPER_DISABLE_CRASH_REPORTS"), QStringLiteral("1"));
    }
    // A dump from an earlier crash, and one already described (it would be sent at once).
    QVERIFY(QDir().mkpath(helper.makerFolder()));
    // Serves both to create the files and as the expected content after the start and after the
    // crash.
    const QMap<QString, QByteArray> stored {
        {QStringLiteral("0b7e1b1c-5f0e-4a55-9d1e-000000000001.dmp"), QByteArray("MDMP first")},
        {QStringLiteral("0b7e1b1c-5f0e-4a55-9d1e-000000000002.dmp"), QByteArray("MDMP second")},
        {QStringLiteral("0b7e1b1c-5f0e-4a55-9d1e-000000000002.dat"), QByteArray("Package: com.kestrovia.helper\n")}};
    for (auto it = stored.cbegin(); it != stored.cend(); ++it) {
        QFile file(helper.makerFolder() + QLatin1Char('/') + it.key());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(it.value());
    }

    QVERIFY(helper.start());
    QVERIFY2(helper.waitForLog(startedLine), qPrintable(helper.logText()));
    QCOMPARE(reportFiles(helper.makerFolder()), stored);
    // No handler: the fault ends the helper without a dump.
    crashHelper(helper);
    // Neither a new dump nor a change to the old files: the map compares names and contents.
    QCOMPARE(reportFiles(helper.makerFolder()), stored);
    QCOMPARE(server.requests().size(), 0);
    // This would match "Preparing crash report:", so no report may have been announced either.
    QVERIFY(!helper.logText().contains(QLatin1String("crash report")));
}

void TestCrashReporting::crashWhileLoggingKeepsLogWhole()
{
    // One thread logs as fast as it can while another faults.
    HelperProcess child(m_root->path());
    runCrashChild(child, QStringLiteral("log-and-crash"), SIGSEGV, m_root->filePath(QStringLiteral("facts")));
    if (QTest::currentTestFailed())
        return;
    const QByteArray crashedLog = readAll(child.logFilePath());
    // The crash must not cut off the last line.
    QVERIFY(crashedLog.endsWith('\n'));
    const QStringList crashedLines = lines(crashedLog);
    const QRegularExpression tickPattern(QStringLiteral("INFO: tick (\\d+) written while another thread crashes $"));
    int lastTick = 0;
    for (const QString &line : crashedLines) {
        QVERIFY2(logLinePattern.match(line).hasMatch(), qPrintable(line));
        const QRegularExpressionMatch tick = tickPattern.match(line);
        if (tick.hasMatch()) {
            // The ticks have to count up from 1 without a gap, so a lost, repeated or misplaced
            // line fails here. After tick 41, for example, only tick 42 is accepted.
            QCOMPARE(tick.captured(1).toInt(), lastTick + 1);
            lastTick = tick.captured(1).toInt();
        }
    }
    // Shows that logging was well under way at the crash. It is also far more than the 500 lines
    // of an excerpt, so the excerpt cannot reach back to the start of the log.
    QVERIFY(lastTick >= 3000);
    QCOMPARE(dumpFiles(child.makerFolder()).size(), 1);
    const QString id = QFileInfo(dumpFiles(child.makerFolder()).first()).completeBaseName();

    // The helper's next start excerpts the log: it ends with the last lines before the crash,
    // then this start's first lines.
    HttpServer server([](const HttpRequest &) { return HttpResponse::ok("taken"); });
    QVERIFY(server.start());
    // Uses the same root folder as the child, so it finds the child's dump and continues its log.
    HelperProcess helper(m_root->path());
    helper.environment().insert(QStringLiteral("KESTROVIA_HELPER_CRASH_UPLOAD_URL"), server.url(uploadPath).toString());
    QVERIFY(helper.start());
    QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, 30000);
    const QList<MultipartPart> parts = uploadedParts(server.requests().first());
    QCOMPARE(parts.size(), 3);
    QVERIFY(helper.waitForLog(QStringLiteral("INFO: Crash report uploaded:")));
    QCOMPARE(helper.stop(SIGTERM), 0);

    const QStringList excerpt = lines(parts[2].body);
    QCOMPARE(excerpt.size(), 500);
    // The size stands for "not found" and is ruled out after the loop, before the index is used to
    // divide the excerpt.
    int firstOfThisStart = excerpt.size();
    for (int i = 0; i < excerpt.size(); ++i) {
        if (excerpt[i].contains(QLatin1String("INFO: HelperApp version 1.2.1-362 starting"))) {
            firstOfThisStart = i;
            break;
        }
    }
    QVERIFY(firstOfThisStart < excerpt.size());
    QVERIFY(excerpt.last().contains(QLatin1String("INFO: Preparing crash report: ") + child.makerFolder()
                                    + QLatin1Char('/') + id + QLatin1String(".dat")));
    const QStringList beforeCrash = excerpt.mid(0, firstOfThisStart);
    // The part before this start must be exactly the end of the crashed log. If 480 of the 500
    // lines come before the start and the crashed log has 3010 lines, they are compared with its
    // lines from index 2530 on.
    QCOMPARE(beforeCrash, crashedLines.mid(crashedLines.size() - beforeCrash.size()));
    // The space after the number keeps tick 300 from matching tick 3000.
    QVERIFY(beforeCrash.last().contains(QStringLiteral("INFO: tick %1 ").arg(lastTick)));
}

void TestCrashReporting::unfinishedDumpsAreRemovedAtStart()
{
    HelperProcess helper(m_root->path());
    // What a crash leaves when the process is killed while it writes the dump.
    const QString partial = helper.makerFolder() + QLatin1String("/0b7e1b1c-5f0e-4a55-9d1e-000000000003.dmp.part");
    QVERIFY(writeFile(partial, "MDMP cut short"));
    QVERIFY(helper.start());
    QVERIFY2(helper.waitForLog(startedLine), qPrintable(helper.logText()));
    QCOMPARE(helper.stop(SIGTERM), 0);
    QVERIFY(!QFileInfo::exists(partial));
    QVERIFY2(helper.logText().contains(QLatin1String("INFO: Removed an unfinished crash dump: ") + partial
                                       + QLatin1String(" \n")),
             qPrintable(helper.logText()));
}

HELPER_TEST_MAIN(TestCrashReporting)

#include "tst_crashreporting.moc"
