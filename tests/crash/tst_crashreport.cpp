#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

#include "logger.h"
#include "paths.h"
#include "settings.h"
#include "crashreport.h"
#include "crashsignalhandler.h"
#include "qbreakpadhandler.h"
#include "timings.h"
#include "crashtestsupport.h"
#include "testenvironment.h"

using namespace KesHelper;
using CrashTest::readAll;

namespace {

// Lines first..last (1-based), each "line <n> <text>" and a line feed.
QByteArray logLines(int first, int last, const QByteArray &text = "log text")
{
    QByteArray lines;
    for (int n = first; n <= last; ++n)
        lines += "line " + QByteArray::number(n) + ' ' + text + '\n';
    return lines;
}

// A failed check in here marks the test as failed but returns only from this function. The file is
// closed, and so flushed, on return, and the code under test then sees all of the content.
void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), qint64(content.size()));
}

} // namespace

// The description and excerpt of a stored dump, and the dump folder of the handler.
class TestCrashReport : public QObject
{
    Q_OBJECT

private slots:
    void init();
    // First: the process-wide handler must not have a dump folder yet.
    void unusableDumpFolderInstallsNothing();
    void description();
    void excerpt_data();
    void excerpt();
    void excerptOfMissingLog();
    void completionWritesEachFileOnce();
    void dumpFolder_data();
    void dumpFolder();
    void dumpFileNamesListsOnlyDumps();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestCrashReport::init()
{
    m_dir = std::make_unique<QTemporaryDir>(HelperTest::testRoot() + QLatin1String("/case-XXXXXX"));
}

void TestCrashReport::unusableDumpFolderInstallsNothing()
{
    const QString blocker = m_dir->filePath(QStringLiteral("a-file"));
    writeFile(blocker, "x");
    struct sigaction before
    {
    };
    QCOMPARE(::sigaction(SIGSEGV, nullptr, &before), 0);
    QBreakpadHandler *handler = QBreakpadHandler::instance();
    handler->setDumpFolder(blocker + QLatin1String("/dumps"));
    QCOMPARE(handler->dumpFolder(), QString());
    QVERIFY(!handler->isHandlerInstalled());
    QVERIFY(!CrashSignalHandler::isInstalled());
    struct sigaction after
    {
    };
    QCOMPARE(::sigaction(SIGSEGV, nullptr, &after), 0);
    QVERIFY(after.sa_sigaction == before.sa_sigaction);
    QCOMPARE(handler->dumpFileNames(), QStringList());
    handler->sendDumps(KesHelper::Timings()); // nothing to send to, nothing happens
    QCOMPARE(QDir(blocker).exists(), false);

    // An invalid endpoint is not stored.
    handler->setUploadEndpoint(QUrl(QStringLiteral("http://[::1")));
    QVERIFY(handler->uploadEndpoint().isEmpty());
    handler->setUploadEndpoint(QUrl());
    QVERIFY(handler->uploadEndpoint().isEmpty());
}

void TestCrashReport::description()
{
    const QString path = m_dir->filePath(QStringLiteral("report.dat"));
    const QDateTime before = QDateTime::currentDateTime();
    QVERIFY(writeCrashDescription(path));
    const QByteArray text = readAll(path);

    QVERIFY(text.endsWith("\n\nMinidumpContainer"));
    const QList<QByteArray> lines = text.split('\n');
    QCOMPARE(lines.size(), 9);
    QCOMPARE(lines[0], QByteArray("Package: com.kestrovia.helper"));
    QCOMPARE(lines[1], QByteArray("Version: 1.2.1-362"));
    QCOMPARE(lines[2], "Language: " + QLocale::system().name().toUtf8());
    QCOMPARE(lines[3], "Arch: " + QSysInfo::currentCpuArchitecture().toUtf8());
    QCOMPARE(lines[4], "OS: " + QSysInfo::prettyProductName().toUtf8());
    QVERIFY2(lines[5].startsWith("Date: "), lines[5].constData());
    const QDateTime date = QDateTime::fromString(QString::fromUtf8(lines[5].mid(6)),
                                                 QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
    QVERIFY(date.isValid());
    QVERIFY(date >= before.addMSecs(-1) && date <= QDateTime::currentDateTime());
    // The installation id, created and stored by this first read.
    const QString uuid = Settings().value(QStringLiteral("uuid")).toString();
    QCOMPARE(uuid.size(), 36);
    QCOMPARE(lines[6], "CrashReporter Key: " + uuid.toUtf8());
    QCOMPARE(lines[7], QByteArray());
    QCOMPARE(lines[8], QByteArray("MinidumpContainer"));
}

void TestCrashReport::excerpt_data()
{
    QTest::addColumn<QByteArray>("log");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("empty log") << QByteArray() << QByteArray();
    QTest::newRow("10 lines: all of them") << logLines(1, 10) << logLines(1, 10);
    QTest::newRow("500 lines: all of them") << logLines(1, 500) << logLines(1, 500);
    QTest::newRow("501 lines: the last 500") << logLines(1, 501) << logLines(2, 501);
    const QByteArray umlauts = "Grüße, naïve café";
    QTest::newRow("1200 lines with multi-byte characters")
        << logLines(1, 1200, umlauts) << logLines(701, 1200, umlauts);
    QTest::newRow("last line cut off") << logLines(1, 699) + "line 700 without its end"
                                       << logLines(201, 699) + "line 700 without its end";
    const QByteArray longText(700, 'x');
    QTest::newRow("lines across read blocks") << logLines(1, 800, longText) << logLines(301, 800, longText);
    QTest::newRow("empty lines") << QByteArray(800, '\n') << QByteArray(500, '\n');
}

void TestCrashReport::excerpt()
{
    QFETCH(QByteArray, log);
    QFETCH(QByteArray, expected);

    const QString logPath = m_dir->filePath(QStringLiteral("helper.log"));
    const QString excerptPath = m_dir->filePath(QStringLiteral("report.log"));
    writeFile(logPath, log);
    QVERIFY(writeLogExcerpt(logPath, excerptPath));
    QCOMPARE(readAll(excerptPath), expected);
}

void TestCrashReport::excerptOfMissingLog()
{
    const QString excerptPath = m_dir->filePath(QStringLiteral("report.log"));
    // The failure must leave no file behind, since completeCrashReport() keeps an excerpt that it
    // finds and a stray one could pass for a finished one.
    QVERIFY(!writeLogExcerpt(m_dir->filePath(QStringLiteral("missing.log")), excerptPath));
    QVERIFY(!QFileInfo::exists(excerptPath));
}

void TestCrashReport::completionWritesEachFileOnce()
{
    const QString folder = m_dir->path();
    writeFile(folder + QLatin1String("/4f0c1d2e.v2.dmp"), "MDMP");
    logInfo() << "Last words before the crash";

    completeCrashReport(folder, QStringLiteral("4f0c1d2e.v2.dmp"));
    // The base name ends at the first dot.
    const QString description = folder + QLatin1String("/4f0c1d2e.dat");
    const QString excerpt = folder + QLatin1String("/4f0c1d2e.log");
    const QString preparing = QLatin1String("INFO: Preparing crash report: ") + description + QLatin1String(" \n");
    const QByteArray firstDescription = readAll(description);
    const QByteArray firstExcerpt = readAll(excerpt);
    QVERIFY(firstDescription.endsWith("MinidumpContainer"));
    // The log's tail as it was when the report was prepared.
    QVERIFY(firstExcerpt.contains("INFO: Last words before the crash \n"));
    // The announcement is logged before the excerpt is taken, so it is the excerpt's last line.
    QVERIFY2(firstExcerpt.endsWith(preparing.toUtf8()), firstExcerpt.right(200).constData());

    // A report kept for another try keeps its first description and excerpt.
    logInfo() << "A later start";
    completeCrashReport(folder, QStringLiteral("4f0c1d2e.v2.dmp"));
    QCOMPARE(readAll(description), firstDescription);
    QCOMPARE(readAll(excerpt), firstExcerpt);
    // Two calls, one announcement: the second found both files and prepared nothing. The path in
    // the text lies in this test's own folder, so lines of other tests do not count.
    QCOMPARE(QString::fromUtf8(readAll(logFilePath())).count(preparing), 1);

    // A missing excerpt alone is written again.
    QVERIFY(QFile::remove(excerpt));
    completeCrashReport(folder, QStringLiteral("4f0c1d2e.v2.dmp"));
    QCOMPARE(readAll(description), firstDescription);
    // The rewritten excerpt comes from the log as it is now, so it holds a line that the first one
    // could not.
    QVERIFY(readAll(excerpt).contains("INFO: A later start \n"));
}

void TestCrashReport::dumpFolder_data()
{
    QTest::addColumn<bool>("relative");
    QTest::newRow("absolute, with missing parents") << false;
    QTest::newRow("relative to the executable's folder") << true;
}

void TestCrashReport::dumpFolder()
{
    QFETCH(bool, relative);

    const QString name = QLatin1String("crash-dumps-") + QFileInfo(m_dir->path()).fileName() + QLatin1String("/nested");
    const QString expected = relative ? QCoreApplication::applicationDirPath() + QLatin1Char('/') + name
                                      : m_dir->filePath(name);
    // The relative case creates its folder beside the test executable; it goes again afterwards.
    const QString top = QFileInfo(expected).path();
    const auto removeCreated = qScopeGuard([&] {
        if (relative)
            QDir(top).removeRecursively();
    });
    QBreakpadHandler *handler = QBreakpadHandler::instance();
    handler->setDumpFolder(relative ? name + QLatin1String("/../nested/.") : expected);
    QCOMPARE(handler->dumpFolder(), expected);
    QVERIFY(QFileInfo(expected).isDir());
    QCOMPARE(handler->dumpFileNames(), QStringList());

    QVERIFY(handler->isHandlerInstalled());
    QVERIFY(CrashSignalHandler::isInstalled());
    // One handler for all the crash signals, on the alternate stack.
    struct sigaction segv
    {
    };
    QCOMPARE(::sigaction(SIGSEGV, nullptr, &segv), 0);
    for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
        struct sigaction current
        {
        };
        QCOMPARE(::sigaction(signal, nullptr, &current), 0);
        QVERIFY(current.sa_sigaction == segv.sa_sigaction);
        QCOMPARE(current.sa_flags & (SA_SIGINFO | SA_ONSTACK), SA_SIGINFO | SA_ONSTACK);
    }
    stack_t altStack {};
    QCOMPARE(::sigaltstack(nullptr, &altStack), 0);
    QVERIFY(!(altStack.ss_flags & SS_DISABLE));
    QVERIFY(altStack.ss_size >= 64 * 1024);
}

void TestCrashReport::dumpFileNamesListsOnlyDumps()
{
    const QString folder = m_dir->path();
    for (const char *name : {"b.dmp", "a.dmp", "a.dat", "a.log", "c.dmp.part", "notes.txt"})
        writeFile(folder + QLatin1Char('/') + QLatin1String(name), "x");
    // A folder with a matching name must not be listed, nor a file that ends in .part. The names
    // come back sorted: b.dmp is created first but listed second.
    QVERIFY(QDir(folder).mkdir(QStringLiteral("folder.dmp")));
    QBreakpadHandler *handler = QBreakpadHandler::instance();
    handler->setDumpFolder(folder);
    QCOMPARE(handler->dumpFolder(), folder);
    QCOMPARE(handler->dumpFileNames(), QStringList({QStringLiteral("a.dmp"), QStringLiteral("b.dmp")}));
}

HELPER_TEST_MAIN(TestCrashReport)

#include "tst_crashreport.moc"
