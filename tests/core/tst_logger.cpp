#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QThread>
#include <QtTest>

#include <memory>
#include <vector>

#include "logger.h"
#include "paths.h"
#include "testenvironment.h"
#include "testfiles.h"

using KesHelper::Logger;

namespace {

const QRegularExpression linePattern(
    QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} (FATAL|ERROR|WARN|INFO|DEBUG|TRACE): (.*)$"));

// The platform's text-mode line end, which ends the log's lines.
QByteArray lineEnd()
{
    QTemporaryFile file;
    if (!file.open())
        return "\n";
    file.setTextModeEnabled(true);
    file.write("\n");
    file.flush();
    return file.size() == 2 ? "\r\n" : "\n";
}

// Whether a file that another handle holds open can be renamed (Windows refuses while the handle
// does not share deletion, as Qt's files do not).
bool openFilesCanBeRenamed(const QString &folder)
{
    QFile held(folder + QLatin1String("/held"));
    if (!held.open(QIODevice::WriteOnly))
        return false;
    const bool renamed = QFile::rename(held.fileName(), folder + QLatin1String("/renamed"));
    held.close();
    QFile::remove(folder + QLatin1String("/held"));
    QFile::remove(folder + QLatin1String("/renamed"));
    return renamed;
}

QStringList readLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

QStringList criticalMessages;

void captureCritical(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtCriticalMsg)
        criticalMessages << message;
}

} // namespace

// Separate Logger instances write into a folder of each test (the alternate log path); the
// process-wide instance behind LogLine writes into the test's private maker folder.
class TestLogger : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void lineFormat();
    void controlCharactersAreEscaped_data();
    void controlCharactersAreEscaped();
    void levels_data();
    void levels();
    void rotation_data();
    void rotation();
    void filteredLinesDoNotCountTowardsSizeTest();
    void rotationReplacesOlderBackup();
    void rotationByAnotherProcessLosesNothing();
    void rotationNeverLosesTheLog_data();
    void rotationNeverLosesTheLog();
    void unopenableLogKeepsRunning();
    void linesFromManyThreadsStayWhole();
    void loggerEndsWhileAnotherThreadWrites();

private:
    std::unique_ptr<QTemporaryDir> m_folder;
    QString logPath() const { return m_folder->filePath(QStringLiteral("helper.log")); }
    void createLogOfSize(qint64 size);
};

void TestLogger::init()
{
    m_folder = std::make_unique<QTemporaryDir>();
    qputenv("KESTROVIA_HELPER_ALTERNATE_LOG_PATH_WIN", QFile::encodeName(m_folder->path()));
    criticalMessages.clear();
}

void TestLogger::cleanup()
{
    qInstallMessageHandler(nullptr);
    qunsetenv("KESTROVIA_HELPER_ALTERNATE_LOG_PATH_WIN");
}

void TestLogger::createLogOfSize(qint64 size)
{
    QFile file(logPath());
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.resize(size));
}

void TestLogger::lineFormat()
{
    // The process-wide logger was created on first use, below the private maker folder.
    qunsetenv("KESTROVIA_HELPER_ALTERNATE_LOG_PATH_WIN");
    const QString globalLog = KesHelper::logFilePath();
    // (On Windows the maker folder is in the profile, that of the test run's own Wine prefix.)
    const QString folder = QDir::fromNativeSeparators(globalLog);
    QVERIFY2(folder.startsWith(HelperTest::testRoot()) || folder.startsWith(QDir::homePath() + QLatin1Char('/')),
             qPrintable(globalLog));

    KesHelper::logInfo() << "format check" << 42 << qint64(0x1A2C) << QStringLiteral("end");

    const QStringList lines = readLines(globalLog);
    QVERIFY(!lines.isEmpty());
    const QRegularExpressionMatch match = linePattern.match(lines.last());
    QVERIFY2(match.hasMatch(), qPrintable(lines.last()));
    QCOMPARE(match.captured(1), QStringLiteral("INFO"));
    QCOMPARE(match.captured(2), QStringLiteral("format check 42 1a2c end "));
}

void TestLogger::controlCharactersAreEscaped_data()
{
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("logged");

    // Task ids, application names, feed titles and archive entry names come from outside.
    const QString plain = QStringLiteral(
        "Viewer 2.1 \u00fcn\u00efc\u00f6d\u00e9 \u65e5\u672c C:\\Apps\\a\\nb \"quoted\"");
    QTest::newRow("no control characters: unchanged") << plain << plain;
    QTest::newRow("a forged line") << QStringLiteral("task\r\n2026-01-01 00:00:00.000 ERROR: forged")
                                   << QStringLiteral("task\\r\\n2026-01-01 00:00:00.000 ERROR: forged");
    QTest::newRow("terminal escape") << QStringLiteral("\x1b[2K\x1b[1Aname") << QStringLiteral("\\x1b[2K\\x1b[1Aname");
    QTest::newRow("tab, NUL, DEL") << QString::fromLatin1("a\tb\0c\x7f", 6) << QStringLiteral("a\\tb\\x00c\\x7f");
    QTest::newRow("C1 control, line and paragraph separators")
        << QStringLiteral("a\u0085b\u2028c\u2029d") << QStringLiteral("a\\x85b\\u2028c\\u2029d");
}

void TestLogger::controlCharactersAreEscaped()
{
    QFETCH(QString, item);
    QFETCH(QString, logged);

    qunsetenv("KESTROVIA_HELPER_ALTERNATE_LOG_PATH_WIN");
    const QString globalLog = KesHelper::logFilePath();
    const int before = readLines(globalLog).size();
    KesHelper::logError() << "value:" << item << "end";

    const QStringList lines = readLines(globalLog).mid(before);
    QCOMPARE(lines.size(), 1);
    const QRegularExpressionMatch match = linePattern.match(lines.first());
    QVERIFY2(match.hasMatch(), qPrintable(lines.first()));
    QCOMPARE(match.captured(2), QLatin1String("value: ") + logged + QLatin1String(" end "));
}

void TestLogger::levels_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<QStringList>("written");
    QTest::newRow("0 writes nothing") << 0 << QStringList();
    QTest::newRow("1 fatal only") << 1 << QStringList {QStringLiteral("FATAL")};
    QTest::newRow("4 default") << 4
                               << QStringList {QStringLiteral("FATAL"), QStringLiteral("ERROR"), QStringLiteral("WARN"),
                                               QStringLiteral("INFO")};
    QTest::newRow("6 everything") << 6 << QStringList {QStringLiteral("FATAL"), QStringLiteral("ERROR"),
                                                       QStringLiteral("WARN"),  QStringLiteral("INFO"),
                                                       QStringLiteral("DEBUG"), QStringLiteral("TRACE")};
}

void TestLogger::levels()
{
    QFETCH(int, level);
    QFETCH(QStringList, written);

    qInstallMessageHandler(captureCritical);
    Logger logger;
    QCOMPARE(logger.level(), 4);
    logger.setLevel(level);
    logger.setLevel(7); // out of range: ignored
    logger.setLevel(-1);
    QCOMPARE(logger.level(), level);
    const QStringList tags {QStringLiteral("FATAL"), QStringLiteral("ERROR"), QStringLiteral("WARN"),
                            QStringLiteral("INFO"),  QStringLiteral("DEBUG"), QStringLiteral("TRACE")};
    for (int i = 0; i < tags.size(); ++i)
        logger.write(tags[i], i + 1);

    QCOMPARE(readLines(logPath()), written);
    // FATAL, ERROR and WARN lines are also reported on Qt's critical output.
    QCOMPARE(criticalMessages, written.mid(0, 3));
}

void TestLogger::rotation_data()
{
    // The size test runs after the line was written: sizes are those the test sees.
    QTest::addColumn<qint64>("sizeAtTest");
    QTest::addColumn<bool>("rotated");
    QTest::newRow("exactly the threshold") << Logger::rotationThreshold << false;
    QTest::newRow("one byte more") << Logger::rotationThreshold + 1 << true;
}

void TestLogger::rotation()
{
    QFETCH(qint64, sizeAtTest);
    QFETCH(bool, rotated);

    const QString first = QStringLiteral("first");
    createLogOfSize(sizeAtTest - first.size() - lineEnd().size());
    Logger logger;
    // The first written line runs the size test, so a log left oversized is rotated at once.
    logger.write(first, KesHelper::LogInfo);

    const QString backup = logPath() + QLatin1String(".prv");
    QCOMPARE(QFile::exists(backup), rotated);
    if (rotated) {
        QCOMPARE(QFileInfo(backup).size(), sizeAtTest);
        QCOMPARE(QFileInfo(logPath()).size(), 0);
        logger.write(QStringLiteral("after"), KesHelper::LogInfo);
        QCOMPARE(readLines(logPath()), QStringList {QStringLiteral("after")});
    } else {
        QCOMPARE(QFileInfo(logPath()).size(), sizeAtTest);
    }
}

void TestLogger::filteredLinesDoNotCountTowardsSizeTest()
{
    createLogOfSize(Logger::rotationThreshold - 6 - lineEnd().size());
    Logger logger;
    const QString backup = logPath() + QLatin1String(".prv");
    logger.write(QStringLiteral("line 1"), KesHelper::LogInfo); // size test: exactly the threshold
    for (int i = 0; i < 150; ++i)
        logger.write(QStringLiteral("dropped"), KesHelper::LogDebug);
    for (int i = 2; i <= 100; ++i)
        logger.write(QStringLiteral("line %1").arg(i), KesHelper::LogInfo);
    QVERIFY(!QFile::exists(backup));

    logger.write(QStringLiteral("line 101"), KesHelper::LogInfo); // the next size test
    QVERIFY(QFile::exists(backup));
    QCOMPARE(QFileInfo(logPath()).size(), 0);
}

void TestLogger::rotationReplacesOlderBackup()
{
    const QString backup = logPath() + QLatin1String(".prv");
    {
        QFile old(backup);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("old generation\n");
    }
    createLogOfSize(Logger::rotationThreshold + 1);
    Logger logger;
    logger.write(QStringLiteral("x"), KesHelper::LogError);
    QCOMPARE(QFileInfo(backup).size(), Logger::rotationThreshold + 2 + lineEnd().size());
}

void TestLogger::rotationByAnotherProcessLosesNothing()
{
    // A second start of the helper logs before it finds the instance lock taken, and may rotate
    // the log of the helper that runs.
    if (!openFilesCanBeRenamed(m_folder->path()))
        QSKIP("This system renames no file that another process holds open: the second helper cannot rotate");
    createLogOfSize(Logger::rotationThreshold - 100);
    Logger running;
    running.write(QStringLiteral("a1"), KesHelper::LogInfo);
    {
        QFile log(logPath());
        QVERIFY(log.open(QIODevice::WriteOnly | QIODevice::Append));
        QVERIFY(log.write(QByteArray(200, 'x') + '\n') == 201);
    }
    {
        Logger second;
        second.write(QStringLiteral("b1"), KesHelper::LogInfo);
    }
    const QString backup = logPath() + QLatin1String(".prv");
    QVERIFY(QFile::exists(backup));
    // The running logger writes into the backup until its next look at the file, then goes on in
    // the new log; the backup keeps all it had.
    for (int i = 2; i <= 102; ++i)
        running.write(QStringLiteral("a%1").arg(i), KesHelper::LogInfo);
    const QByteArray backupBytes = HelperTest::readFile(backup);
    QVERIFY(backupBytes.contains("\na1\n") || backupBytes.contains(QByteArray(1, '\0') + "a1\n"));
    QVERIFY(backupBytes.contains("\nb1\n"));
    QVERIFY(backupBytes.endsWith("\na100\na101\n"));
    QCOMPARE(readLines(logPath()), QStringList {QStringLiteral("a102")});
}

void TestLogger::rotationNeverLosesTheLog_data()
{
    QTest::addColumn<QString>("obstacle");
    QTest::addColumn<bool>("rotated");
    // A copy would stop at the limit, as on a full disk; a rename needs no room.
    QTest::newRow("file size limit below the log's size") << QStringLiteral("size limit") << true;
    // Nothing can take the backup's place: the log goes on whole until a backup can be made.
    QTest::newRow("backup cannot be replaced") << QStringLiteral("folder at the backup") << false;
}

void TestLogger::rotationNeverLosesTheLog()
{
    QFETCH(QString, obstacle);
    QFETCH(bool, rotated);

    QByteArray original;
    // Appending a built string reserves no more than it needs: without room made first, every
    // line would copy the whole log.
    original.reserve(int(Logger::rotationThreshold) + 64);
    for (int i = 0; original.size() <= Logger::rotationThreshold; ++i)
        original += "an older line " + QByteArray::number(i) + '\n';
    QVERIFY(HelperTest::writeFile(logPath(), original));
    const QString backup = logPath() + QLatin1String(".prv");
    qInstallMessageHandler(captureCritical);

    std::unique_ptr<HelperTest::FileSizeLimit> sizeLimit;
    if (obstacle == QLatin1String("size limit")) {
        sizeLimit = std::make_unique<HelperTest::FileSizeLimit>(1048576);
        if (!sizeLimit->isActive())
            QSKIP("This system has no file size limit of a process to stand for a full disk");
    } else {
        QVERIFY(HelperTest::writeFile(backup + QLatin1String("/keep"), "x"));
    }
    {
        Logger logger;
        logger.write(QStringLiteral("first"), KesHelper::LogInfo);
        logger.write(QStringLiteral("after"), KesHelper::LogInfo);
    }
    sizeLimit.reset();

    if (rotated) {
        // The line written while over the limit is lost; the log's content is not.
        QCOMPARE(HelperTest::readFile(backup), original);
        QCOMPARE(readLines(logPath()), QStringList {QStringLiteral("after")});
        QVERIFY(!criticalMessages.contains(QStringLiteral("ERROR: Failed to make a backup copy of existing log")));
    } else {
        QCOMPARE(HelperTest::readFile(logPath()), original + "first" + lineEnd() + "after" + lineEnd());
        QVERIFY(criticalMessages.contains(QStringLiteral("ERROR: Failed to make a backup copy of existing log")));
        QVERIFY(QFileInfo(backup).isDir());
    }
    // The new log is this user's alone, like the old one.
    if (HelperTest::fileMode(logPath()) == -1)
        QSKIP("This system keeps access lists, not mode bits: the log takes its folder's");
    QCOMPARE(HelperTest::fileMode(logPath()), 0600);
}

void TestLogger::unopenableLogKeepsRunning()
{
    // A regular file where the log folder should be: the folder cannot be made, the file not opened.
    const QString blocker = m_folder->filePath(QStringLiteral("not-a-folder"));
    {
        QFile file(blocker);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    qputenv("KESTROVIA_HELPER_ALTERNATE_LOG_PATH_WIN", QFile::encodeName(blocker));
    qInstallMessageHandler(captureCritical);

    Logger logger;
    for (int i = 0; i < 200; ++i)
        logger.write(QStringLiteral("lost"), KesHelper::LogError);

    QCOMPARE(criticalMessages.size(), 1);
    QVERIFY2(criticalMessages.first().startsWith(QLatin1String("ERROR: Opening qFile: ")),
             qPrintable(criticalMessages.first()));
    QCOMPARE(QFileInfo(blocker).size(), 0);

    logger.init();
    QCOMPARE(criticalMessages.last(), QStringLiteral("Init() was already called"));
}

void TestLogger::linesFromManyThreadsStayWhole()
{
    qunsetenv("KESTROVIA_HELPER_ALTERNATE_LOG_PATH_WIN");
    const QString globalLog = KesHelper::logFilePath();
    const int before = readLines(globalLog).size();

    constexpr int threadCount = 8;
    constexpr int linesPerThread = 3000;
    std::vector<std::unique_ptr<QThread>> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back(QThread::create([t] {
            const QString padding(40, QLatin1Char('x'));
            for (int i = 0; i < linesPerThread; ++i)
                KesHelper::logInfo() << "stress" << t << i << padding << KesHelper::currentThreadIdForLog();
        }));
        threads.back()->start();
    }
    for (auto &thread : threads)
        QVERIFY(thread->wait(60000));

    const QStringList lines = readLines(globalLog).mid(before);
    QCOMPARE(lines.size(), threadCount * linesPerThread);
    const QRegularExpression payload(QStringLiteral("^stress (\\d+) (\\d+) x{40} [0-9a-f]+ $"));
    std::vector<int> nextLine(threadCount, 0);
    for (const QString &line : lines) {
        const QRegularExpressionMatch head = linePattern.match(line);
        QVERIFY2(head.hasMatch(), qPrintable(line));
        const QRegularExpressionMatch items = payload.match(head.captured(2));
        QVERIFY2(items.hasMatch(), qPrintable(line));
        // Each thread's lines arrive whole and in the order it wrote them.
        const int thread = items.captured(1).toInt();
        QCOMPARE(items.captured(2).toInt(), nextLine[thread]++);
    }
}

// The process's logger is destroyed at exit while threads that outlive it (the watchers of the
// tasks let go at shutdown) may still be writing a line: its storage stays, as a global's does.
// The end waits for the line being written, and later lines are dropped. Under ThreadSanitizer
// (scripts/test-sanitizers) an end that closed the file beside a writer fails here.
void TestLogger::loggerEndsWhileAnotherThreadWrites()
{
    alignas(Logger) unsigned char storage[sizeof(Logger)];
    auto *logger = new (storage) Logger;
    std::atomic<int> written {0};
    std::atomic<bool> stop {false};
    std::thread writer([&] {
        while (!stop.load()) {
            logger->write(QStringLiteral("from a thread that outlives the logger"), KesHelper::LogInfo);
            ++written;
        }
    });
    while (written.load() < 100)
        std::this_thread::yield();
    logger->~Logger();
    const int atTheEnd = written.load();
    while (written.load() < atTheEnd + 100)
        std::this_thread::yield();
    stop = true;
    writer.join();
    QVERIFY(readLines(logPath()).size() >= 100);
}

HELPER_TEST_MAIN(TestLogger)

#include "tst_logger.moc"
