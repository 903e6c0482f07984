#include <QFile>
#include <QProcess>
#include <QtTest>

#include <atomic>
#include <thread>

#include "logger.h"
#include "testenvironment.h"

namespace {

constexpr int rowCount = 20000;
const char workerLine[] = "Line of a worker thread while rows end";

} // namespace

// A test process whose other threads log while its rows come and go, as the helper's API thread
// logs errors while the launch tests run: the process must not crash, and no line may be lost.
class TestThreadMessages : public QObject
{
    Q_OBJECT

private slots:
    void otherThreadsLogWhileRowsEnd();
};

// The child: rows that end as fast as QtTest runs them while a thread logs errors without a pause.
class RowsWhileAThreadLogs : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void rows_data();
    void rows();

private:
    std::thread m_worker;
    std::atomic<bool> m_stop {false};
};

void TestThreadMessages::otherThreadsLogWhileRowsEnd()
{
    QProcess child;
    // QtTest's report of every row; -maxwarnings 0 hands it every message of the test thread.
    child.setStandardOutputFile(QProcess::nullDevice());
    const QString errors = HelperTest::testRoot() + QLatin1String("/child-errors.txt");
    child.setStandardErrorFile(errors);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("rows"), QStringLiteral("-maxwarnings"), QStringLiteral("0")});
    QVERIFY(child.waitForFinished(240000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    QFile output(errors);
    QVERIFY(output.open(QIODevice::ReadOnly));
    QVERIFY(output.readLine().contains(workerLine));
}

void RowsWhileAThreadLogs::initTestCase()
{
    KesHelper::Logger::instance()->setLevel(KesHelper::LogError);
    m_worker = std::thread([this] {
        while (!m_stop.load())
            KesHelper::logError() << workerLine;
    });
}

void RowsWhileAThreadLogs::cleanupTestCase()
{
    m_stop = true;
    m_worker.join();
}

void RowsWhileAThreadLogs::rows_data()
{
    QTest::addColumn<int>("row");
    for (int row = 0; row < rowCount; ++row)
        QTest::addRow("row %d", row) << row;
}

void RowsWhileAThreadLogs::rows()
{
    QFETCH(int, row);
    QVERIFY(row < rowCount);
}

int main(int argc, char *argv[])
{
    if (argc >= 2 && qstrcmp(argv[1], "rows") == 0) {
        // The parent's private folders; QtTest gets the arguments after the mode.
        HelperTest::setHelperIdentity();
        QCoreApplication app(argc, argv);
        RowsWhileAThreadLogs rows;
        argv[1] = argv[0];
        return HelperTest::runTests(&rows, argc - 1, argv + 1);
    }
    HelperTest::isolateEnvironment();
    HelperTest::setHelperIdentity();
    QCoreApplication app(argc, argv);
    TestThreadMessages test;
    QTEST_SET_MAIN_SOURCE_PATH
    return HelperTest::runTests(&test, argc, argv);
}

#include "tst_threadmessages.moc"
