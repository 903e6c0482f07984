#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <csignal>
#include <memory>
#include <thread>

#include "logger.h"
#include "paths.h"
#include "kesprocess.h"
#include "processstate.h"
#include "tasktable.h"
#include "signalstackprobe.h"
#include "testtimings.h"
#include "testenvironment.h"

using KesHelper::KesProcess;

namespace {

// A file that does not exist yet reads as empty, so a test can poll for output before the program
// has written any.
QString readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Signal 0 delivers nothing and only checks that the process exists. One that has ended but has
// not been reaped yet still counts as alive.
bool processAlive(qint64 pid)
{
    return ::kill(pid_t(pid), 0) == 0;
}

QString logText()
{
    return readFile(KesHelper::logFilePath());
}

} // namespace

// Tasks started for real: small shell scripts written by each test.
class TestKesProcess : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { KesHelper::Logger::instance()->setLevel(KesHelper::LogTrace); }
    void init();
    void programThatEndsByItself();
    void argumentsReachTheProgramAsTheyAre_data();
    void argumentsReachTheProgramAsTheyAre();
    void howTheProcessEnded_data();
    void howTheProcessEnded();
    void stopRequestEndsTheProcessOnce();
    void missingExecutableEndsTheTask();
    void closeRequestEndsCooperativeProgram();
    void programIgnoringCloseIsKilledWithDirectChildren();
    void finishingBeforeTheEndChangesNothing();
    void watcherThreadHasSignalStack();
    void overviewTellsEachTask();

private:
    std::unique_ptr<QTemporaryDir> m_folder;
    QString folder() const { return m_folder->path() + QLatin1Char('/'); }
    QString writeScript(const QString &name, const QByteArray &body);
    std::unique_ptr<KesProcess> launch(const QString &script, const QStringList &args = QStringList());
};

// Each test and data row gets a new folder; assigning it deletes the previous one with its scripts
// and output.
void TestKesProcess::init()
{
    m_folder = std::make_unique<QTemporaryDir>(HelperTest::testRoot() + QLatin1String("/task-XXXXXX"));
}

QString TestKesProcess::writeScript(const QString &name, const QByteArray &body)
{
    const QString path = folder() + name;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    file.write("#!/bin/sh\n" + body);
    // Closing writes out the buffered text and must come before the launch: Linux refuses to
    // execute a file that is still open for writing.
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
    return path;
}

std::unique_ptr<KesProcess> TestKesProcess::launch(const QString &script, const QStringList &args)
{
    auto task = std::make_unique<KesProcess>(HelperTest::testTimings());
    task->setTask(QStringLiteral("task-1"), 7);
    task->launch(QDir::toNativeSeparators(script), folder(), args, 0);
    return task;
}

void TestKesProcess::programThatEndsByItself()
{
    const QString script = writeScript(QStringLiteral("hello.sh"), "echo out; echo err >&2; echo more\npwd\n");
    auto task = launch(script);
    QCOMPARE(task->stdoutPath, folder() + QLatin1String("task-1-stdout.txt"));

    QTRY_VERIFY_WITH_TIMEOUT(task->isTerminated(), 15000);
    QVERIFY(!task->isRunning());
    QVERIFY(!task->terminateRequested);
    QVERIFY(qAbs(task->endTime() - KesProcess::now()) < 10);
    // Standard error lands in the same file, in order; the working folder is the task's.
    QCOMPARE(readFile(task->stdoutPath), QStringLiteral("out\nerr\nmore\n") + m_folder->path() + QLatin1Char('\n'));

    const QString stdoutPath = task->stdoutPath;
    task.reset();
    QVERIFY(!QFile::exists(stdoutPath));
    // Its watcher had ended and was joined, not given up on.
    QVERIFY(!logText().contains(QLatin1String("WARN: ~KesProcess() KesProcessLauncher not responding")));
}

void TestKesProcess::argumentsReachTheProgramAsTheyAre_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("printed");
    QTest::newRow("none") << QStringList() << QString();
    QTest::newRow("one empty") << QStringList {QString()} << QStringLiteral("[]");
    QTest::newRow("spaces, quotes and empty ones kept")
        << QStringList {"a  b", "", "\"x y\"", "'q'", " "} << QStringLiteral("[a  b][][\"x y\"]['q'][ ]");
    QTest::newRow("no shell") << QStringList {"$HOME", "*", "a;b"} << QStringLiteral("[$HOME][*][a;b]");
    QTest::newRow("UTF-8") << QStringList {QStringLiteral("\u00e9t\u00e9 \u65e5\u672c")}
                           << QStringLiteral("[\u00e9t\u00e9 \u65e5\u672c]");
}

void TestKesProcess::argumentsReachTheProgramAsTheyAre()
{
    QFETCH(QStringList, args);
    QFETCH(QString, printed);
    const QString script = writeScript(QStringLiteral("args.sh"), "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
    auto task = launch(script, args);
    QTRY_VERIFY_WITH_TIMEOUT(task->isTerminated(), 15000);
    QCOMPARE(readFile(task->stdoutPath), printed);
    QCOMPARE(task->args, args);
}

void TestKesProcess::howTheProcessEnded_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("exited");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("exitSignal");

    QTest::newRow("exit 0") << QByteArray("exit 0\n") << true << 0 << QString();
    QTest::newRow("exit 3") << QByteArray("exit 3\n") << true << 3 << QString();
    QTest::newRow("exit 255") << QByteArray("exit 255\n") << true << 255 << QString();
    QTest::newRow("SIGTERM") << QByteArray("kill -TERM $$\nsleep 5\n") << false << 0 << QStringLiteral("SIGTERM");
    QTest::newRow("SIGKILL") << QByteArray("kill -KILL $$\nsleep 5\n") << false << 0 << QStringLiteral("SIGKILL");
    QTest::newRow("SIGSEGV") << QByteArray("kill -SEGV $$\nsleep 5\n") << false << 0 << QStringLiteral("SIGSEGV");
    QTest::newRow("SIGUSR1") << QByteArray("kill -USR1 $$\nsleep 5\n") << false << 0 << QStringLiteral("SIGUSR1");
    // A realtime signal has no name of its own.
    QTest::newRow("SIGRTMIN+3") << QByteArray("kill -s RTMIN+3 $$\nsleep 5\n") << false << 0
                                << QString::number(SIGRTMIN + 3);
}

void TestKesProcess::howTheProcessEnded()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, exited);
    QFETCH(int, exitCode);
    QFETCH(QString, exitSignal);

    const QDateTime before = QDateTime::currentDateTimeUtc();
    auto task = launch(writeScript(QStringLiteral("end.sh"), "echo started\n" + body));
    QTRY_VERIFY_WITH_TIMEOUT(task->isTerminated(), 15000);
    const KesHelper::ProcessReport report = task->report();
    QCOMPARE(report.exited, exited);
    QCOMPARE(report.exitCode, exitCode);
    QCOMPARE(report.exitSignal, exitSignal);
    QCOMPARE(report.pid, qint64(0));
    QVERIFY(report.startTime.isValid() && report.endTime.isValid());
    QCOMPARE(report.startTime.timeSpec(), Qt::UTC);
    QVERIFY(before.msecsTo(report.startTime) >= 0);
    QVERIFY(report.startTime.msecsTo(report.endTime) >= 0);
    QVERIFY(report.endTime.msecsTo(QDateTime::currentDateTimeUtc()) >= 0);
}

void TestKesProcess::stopRequestEndsTheProcessOnce()
{
    const QString script = writeScript(QStringLiteral("long.sh"), "echo $$ > pid\nwhile :; do sleep 0.1; done\n");
    auto task = launch(script);
    QTRY_VERIFY_WITH_TIMEOUT(task->isRunning() && !readFile(folder() + QLatin1String("pid")).isEmpty(), 15000);
    // The id of the running program, the shell of the script itself.
    QCOMPARE(task->report().pid, readFile(folder() + QLatin1String("pid")).trimmed().toLongLong());

    QVERIFY(task->requestStop());
    QVERIFY(task->stopRequested);
    QVERIFY(task->terminateRequested);
    QVERIFY(!task->heartbeatFailure);
    QVERIFY(!task->requestStop());
    QTRY_VERIFY_WITH_TIMEOUT(task->isTerminated(), 15000);
    // The close request ended it: the shell does not catch it.
    QCOMPARE(task->report().exitSignal, QStringLiteral("SIGTERM"));
    QVERIFY(!task->requestStop());

    // A process that ended by itself is not stopped afterwards.
    auto ended = launch(writeScript(QStringLiteral("short.sh"), "exit 4\n"));
    QTRY_VERIFY_WITH_TIMEOUT(ended->report().exited, 15000);
    QVERIFY(!ended->requestStop());
    QVERIFY(!ended->stopRequested);
    QVERIFY(!ended->terminateRequested);
    QTRY_VERIFY_WITH_TIMEOUT(ended->isTerminated(), 15000);
    QVERIFY(!ended->requestStop());
    QCOMPARE(ended->report().exitCode, 4);
}

void TestKesProcess::missingExecutableEndsTheTask()
{
    auto task = launch(folder() + QLatin1String("does-not-exist"));
    QTRY_VERIFY_WITH_TIMEOUT(task->isTerminated(), 35000);
    QVERIFY(!task->isRunning());
    QVERIFY(logText().contains(QLatin1String("ERROR: KesProcessLauncher::run() failed to start app with executable: ")
                               + folder() + QLatin1String("does-not-exist")));
}

void TestKesProcess::closeRequestEndsCooperativeProgram()
{
    const QString script = writeScript(QStringLiteral("polite.sh"),
                                       "trap 'echo closing; exit 0' TERM\necho ready\n"
                                       "while :; do sleep 0.1; done\n");
    auto task = launch(script);
    QTRY_VERIFY_WITH_TIMEOUT(task->isRunning() && readFile(task->stdoutPath).contains(QLatin1String("ready")), 15000);

    task->terminate(true);
    QVERIFY(task->terminateRequested);
    QVERIFY(task->heartbeatFailure);
    QTRY_VERIFY_WITH_TIMEOUT(task->isTerminated(), 15000);
    QVERIFY(readFile(task->stdoutPath).contains(QLatin1String("closing")));
    // It ended by itself within the grace period, never killed.
    QVERIFY(task->report().exited);
    QCOMPARE(task->report().exitCode, 0);

    task->finishTerminateIfProcessIsStopped();
    QVERIFY(task->terminationFinished);
    QVERIFY(!task->hasWatcher());
}

void TestKesProcess::programIgnoringCloseIsKilledWithDirectChildren()
{
    // Two direct children and a grandchild (the child of a child shell); their ids go to a file.
    const QString pids = folder() + QLatin1String("pids");
    const QString script = writeScript(QStringLiteral("stubborn.sh"),
                                       "trap '' TERM\n"
                                       "sleep 1000 & echo \"child $!\" >> "
                                           + pids.toUtf8()
                                           + "\n"
                                             "sh -c 'sleep 1000 & echo \"grandchild $!\" >> "
                                           + pids.toUtf8() + "; wait' & echo \"child $!\" >> " + pids.toUtf8()
                                           + "\n"
                                             "echo ready\nwhile :; do sleep 0.2; done\n");
    auto task = launch(script);
    QTRY_VERIFY_WITH_TIMEOUT(readFile(pids).count(QLatin1Char('\n')) == 3 && task->isRunning(), 15000);
    QList<qint64> children;
    qint64 grandchild = 0;
    for (const QString &line : readFile(pids).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList parts = line.split(QLatin1Char(' '));
        if (parts.first() == QLatin1String("child"))
            children << parts.last().toLongLong();
        else
            grandchild = parts.last().toLongLong();
    }
    QCOMPARE(children.size(), 2);

    QElapsedTimer clock;
    clock.start();
    task->terminate(false);
    QTRY_VERIFY_WITH_TIMEOUT(!task->isRunning(), 20000);
    // The close request was ignored for the whole grace period before the kill.
    QVERIFY(clock.elapsed() >= HelperTest::testTimings().terminateGrace);
    QCOMPARE(task->report().exitSignal, QStringLiteral("SIGKILL"));
    for (const qint64 child : children)
        QTRY_VERIFY_WITH_TIMEOUT(
            !processAlive(child)
                || readFile(QStringLiteral("/proc/%1/stat").arg(child)).contains(QLatin1String(") Z ")),
            5000);
    QVERIFY(processAlive(grandchild));
    ::kill(pid_t(grandchild), SIGKILL);
    QTRY_VERIFY_WITH_TIMEOUT(task->isTerminated(), 15000);
}

void TestKesProcess::finishingBeforeTheEndChangesNothing()
{
    const QString script = writeScript(QStringLiteral("long.sh"), "echo ready\nwhile :; do sleep 0.2; done\n");
    auto task = launch(script);
    QTRY_VERIFY_WITH_TIMEOUT(task->isRunning(), 15000);
    task->finishTerminateIfProcessIsStopped();
    QVERIFY(task->isRunning());
    QVERIFY(!task->terminationFinished);
    QVERIFY(task->hasWatcher());
    task->terminate(false);
    QTRY_VERIFY_WITH_TIMEOUT(task->isTerminated(), 20000);
}

void TestKesProcess::watcherThreadHasSignalStack()
{
    // A crash of a watcher thread, a stack overflow included, must still be reported. A thread
    // without a signal stack of its own beside the watcher: the probe tells them apart.
    HelperTest::SignalStackProbe probe;
    std::atomic<bool> release {false};
    std::atomic<int> plainThread {0};
    std::thread plain([&] {
        plainThread = HelperTest::SignalStackProbe::currentThreadId();
        while (!release)
            QThread::msleep(5);
    });
    const QString script = writeScript(QStringLiteral("long.sh"), "echo ready\nwhile :; do sleep 0.2; done\n");
    auto task = launch(script);
    QTRY_VERIFY_WITH_TIMEOUT(task->isRunning() && plainThread != 0, 15000);
    QTRY_VERIFY_WITH_TIMEOUT(probe.threadsWithoutAlternateStack().contains(plainThread)
                                 && !probe.threadsOnAlternateStack().isEmpty(),
                             10000);
    QCOMPARE(probe.threadsWithoutAlternateStack(), QList<int> {plainThread});
    release = true;
    plain.join();
    task->terminate(false);
    QTRY_VERIFY_WITH_TIMEOUT(task->isTerminated(), 20000);
}

void TestKesProcess::overviewTellsEachTask()
{
    const QString script = writeScript(QStringLiteral("stays.sh"),
                                       "echo $$ > pid.part && mv pid.part pid\ntrap 'exit 0' TERM\n"
                                       "while :; do sleep 0.1; done\n");
    KesHelper::TaskTable tasks(HelperTest::testTimings());
    QVERIFY(tasks.overview().isEmpty());
    KesProcess *task = tasks.start(QStringLiteral("seen"), 3, QDir::toNativeSeparators(script), QStringList(), 0);
    QVERIFY(task);
    task->app = QStringLiteral("Demo");
    task->origin = QStringLiteral("https://app.kestrovia.example");
    const auto only = [&] {
        const QJsonArray overview = tasks.overview();
        return overview.size() == 1 ? overview.first().toObject() : QJsonObject();
    };
    QTRY_COMPARE_WITH_TIMEOUT(only().value(QStringLiteral("state")).toString(), QStringLiteral("running"), 15000);
    QTRY_VERIFY(QFile::exists(folder() + QLatin1String("pid")));
    const QJsonObject running = only();
    QCOMPARE(running.value(QStringLiteral("taskId")).toString(), QStringLiteral("seen"));
    QCOMPARE(running.value(QStringLiteral("app")).toString(), QStringLiteral("Demo"));
    QCOMPARE(running.value(QStringLiteral("origin")).toString(), QStringLiteral("https://app.kestrovia.example"));
    // The process the task started, not the watcher's own.
    QCOMPARE(qint64(running.value(QStringLiteral("pid")).toDouble()),
             readFile(folder() + QLatin1String("pid")).trimmed().toLongLong());
    const int age = running.value(QStringLiteral("ageSeconds")).toInt(-1);
    QVERIFY2(age >= 0 && age < 10, qPrintable(QString::number(age)));

    task->terminate(false);
    QCOMPARE(only().value(QStringLiteral("state")).toString(), QStringLiteral("terminating"));
    QTRY_COMPARE_WITH_TIMEOUT(only().value(QStringLiteral("state")).toString(), QStringLiteral("ended"), 15000);
}

HELPER_TEST_MAIN(TestKesProcess)

#include "tst_kesprocess.moc"
