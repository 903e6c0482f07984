#include <QAbstractEventDispatcher>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QProcess>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "logcapture.h"
#include "logger.h"
#include "paths.h"
#include "platform.h"
#include "testenvironment.h"

namespace {

// A thread that runs the event dispatcher for many sockets; work is handed to it as a function.
class DispatcherThread
{
public:
    DispatcherThread()
    {
        // Made in initTestCase() as well: a process with descriptors to spare always gets one.
        if (QAbstractEventDispatcher *dispatcher = KesHelper::Platform::createSocketEventDispatcher())
            m_thread.setEventDispatcher(dispatcher);
        m_thread.start();
        m_context.moveToThread(&m_thread);
    }
    ~DispatcherThread()
    {
        m_thread.quit();
        m_thread.wait();
    }

    // Runs the function in the thread and waits for it to return.
    void run(const std::function<void()> &function)
    {
        QMetaObject::invokeMethod(&m_context, function, Qt::BlockingQueuedConnection);
    }
    QObject *context() { return &m_context; }
    QThread &thread() { return m_thread; }

private:
    QThread m_thread;
    QObject m_context;
};

struct SocketPair
{
    int ends[2] = {-1, -1};

    SocketPair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends); }
    ~SocketPair()
    {
        for (int end : ends) {
            if (end >= 0)
                ::close(end);
        }
    }
    void send(int end) { QCOMPARE(::write(ends[end], "x", 1), ssize_t(1)); }
};

} // namespace

// The event dispatcher of the API thread: timers, socket notifiers and posted events, also when
// a handler changes what is registered while the dispatcher is handing out a pass.
class TestSocketEventDispatcher : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void timersFireInTheirOrder();
    void timerChangedByOneDueWithIt_data();
    void timerChangedByOneDueWithIt();
    void socketNotifiers();
    void notifierRemovedByAnotherInTheSamePass();
    void removedNotifierOfASocketStillOpenElsewhereIsQuiet();
    void notifierSwitchedOnAndOffInOnePassIsQuiet();
    void postedEventsWakeTheLoop();
    void eventPostedInTheLoopThreadIsSentWithoutWaiting_data();
    void eventPostedInTheLoopThreadIsSentWithoutWaiting();
    void exclusionFlagsHoldBackTheirEvents_data();
    void exclusionFlagsHoldBackTheirEvents();
    void lostEpollSetIsMadeAnew_data();
    void lostEpollSetIsMadeAnew();
    void withoutDescriptorsQtsDispatcherServes_data();
    void withoutDescriptorsQtsDispatcherServes();
};

namespace {

// The descriptors of the process that are epoll sets.
QList<int> epollDescriptors()
{
    QList<int> found;
    const QFileInfoList entries = QDir(QStringLiteral("/proc/self/fd"))
                                      .entryInfoList(QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        if (entry.symLinkTarget().endsWith(QLatin1String("[eventpoll]")))
            found.append(entry.fileName().toInt());
    }
    return found;
}

// The number the next descriptor of the process gets.
int lowestFreeDescriptor()
{
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (probe >= 0)
        ::close(probe);
    return probe;
}

} // namespace

void TestSocketEventDispatcher::initTestCase()
{
    KesHelper::Logger::instance()->setLevel(KesHelper::LogInfo);
    // Every other case runs on epoll, not on a fallback.
    std::unique_ptr<QAbstractEventDispatcher> dispatcher(KesHelper::Platform::createSocketEventDispatcher());
    QVERIFY(dispatcher);
    QCOMPARE(dispatcher->metaObject()->className(), "KesHelper::EpollEventDispatcher");
}

void TestSocketEventDispatcher::timersFireInTheirOrder()
{
    DispatcherThread dispatcher;
    std::vector<int> fired; // read here once firedCount says all three are in
    std::atomic<int> firedCount {0};
    std::atomic<int> repeats {0};
    std::unique_ptr<QTimer> repeating;
    int remaining = -1;
    dispatcher.run([&] {
        for (int interval : {60, 20, 40})
            QTimer::singleShot(interval, Qt::PreciseTimer, dispatcher.context(), [&, interval] {
                fired.push_back(interval);
                ++firedCount;
            });
        repeating = std::make_unique<QTimer>();
        repeating->setInterval(10);
        QObject::connect(repeating.get(), &QTimer::timeout, [&] {
            if (++repeats == 3)
                repeating->stop();
        });
        repeating->start();
        remaining = repeating->remainingTime();
    });
    QVERIFY(remaining > 0 && remaining <= 10);
    QTRY_COMPARE(firedCount.load(), 3);
    QCOMPARE(fired, (std::vector<int> {20, 40, 60}));
    QCOMPARE(repeats.load(), 3);
    dispatcher.run([&] { repeating.reset(); });
}

void TestSocketEventDispatcher::timerChangedByOneDueWithIt_data()
{
    QTest::addColumn<bool>("restart");

    QTest::newRow("stopped: never fires") << false;
    // Its timer id may well come back at once: it is the new timer that counts.
    QTest::newRow("started again: fires a whole interval later") << true;
}

void TestSocketEventDispatcher::timerChangedByOneDueWithIt()
{
    QFETCH(bool, restart);

    DispatcherThread dispatcher;
    std::unique_ptr<QTimer> timers[2];
    std::atomic<int> fired[2] = {{0}, {0}};
    QElapsedTimer sinceFirst;
    std::atomic<qint64> gap {-1};
    dispatcher.run([&] {
        for (auto &timer : timers) {
            timer = std::make_unique<QTimer>();
            timer->setSingleShot(true);
            timer->setTimerType(Qt::PreciseTimer);
            timer->setInterval(30);
        }
        // Whichever comes first changes the other, which is due in the same pass.
        for (int i = 0; i < 2; ++i) {
            QObject::connect(timers[i].get(), &QTimer::timeout, [&, i] {
                if (fired[0] + fired[1] > 0) {
                    gap = sinceFirst.elapsed();
                } else {
                    sinceFirst.start();
                    if (restart)
                        timers[1 - i]->start();
                    else
                        timers[1 - i]->stop();
                }
                ++fired[i];
            });
        }
        timers[0]->start();
        timers[1]->start();
    });
    if (restart) {
        QTRY_COMPARE(fired[0] + fired[1], 2);
        QVERIFY2(gap >= 25, qPrintable(QString::number(gap)));
    } else {
        QTRY_COMPARE(fired[0] + fired[1], 1);
        // A later timer shows the loop went on past both deadlines.
        std::atomic<bool> later {false};
        dispatcher.run([&] { QTimer::singleShot(50, dispatcher.context(), [&] { later = true; }); });
        QTRY_VERIFY(later);
        QCOMPARE(fired[0] + fired[1], 1);
    }
    dispatcher.run([&] {
        timers[0].reset();
        timers[1].reset();
    });
}

void TestSocketEventDispatcher::socketNotifiers()
{
    DispatcherThread dispatcher;
    SocketPair pair;
    std::unique_ptr<QSocketNotifier> reader;
    std::unique_ptr<QSocketNotifier> writer;
    std::atomic<int> reads {0};
    std::atomic<int> writes {0};
    dispatcher.run([&] {
        reader = std::make_unique<QSocketNotifier>(pair.ends[0], QSocketNotifier::Read);
        QObject::connect(reader.get(), &QSocketNotifier::activated, [&] {
            char byte;
            while (::read(pair.ends[0], &byte, 1) == 1)
                ++reads;
        });
        // A writable socket reports at every pass until its notifier is switched off.
        writer = std::make_unique<QSocketNotifier>(pair.ends[0], QSocketNotifier::Write);
        QObject::connect(writer.get(), &QSocketNotifier::activated, [&] {
            ++writes;
            writer->setEnabled(false);
        });
    });
    QTRY_COMPARE(writes.load(), 1);
    pair.send(1);
    QTRY_COMPARE(reads.load(), 1);
    pair.send(1);
    pair.send(1);
    QTRY_COMPARE(reads.load(), 3);
    dispatcher.run([&] { writer->setEnabled(true); });
    QTRY_COMPARE(writes.load(), 2);
    dispatcher.run([&] {
        reader.reset();
        writer.reset();
    });
}

void TestSocketEventDispatcher::notifierRemovedByAnotherInTheSamePass()
{
    DispatcherThread dispatcher;
    SocketPair first;
    SocketPair second;
    std::unique_ptr<QSocketNotifier> notifiers[2];
    std::atomic<int> activations {0};
    // Both readable before their notifiers exist, so the first pass finds both.
    first.send(1);
    second.send(1);
    dispatcher.run([&] {
        for (int i = 0; i < 2; ++i) {
            notifiers[i] = std::make_unique<QSocketNotifier>((i == 0 ? first : second).ends[0], QSocketNotifier::Read);
            // The first activated deletes the other, which is ready in the same pass.
            QObject::connect(notifiers[i].get(), &QSocketNotifier::activated, [&, i] {
                ++activations;
                notifiers[1 - i].reset();
                notifiers[i]->setEnabled(false);
            });
        }
    });
    QTRY_COMPARE(activations.load(), 1);
    std::atomic<bool> later {false};
    dispatcher.run([&] { QTimer::singleShot(50, dispatcher.context(), [&] { later = true; }); });
    QTRY_VERIFY(later);
    QCOMPARE(activations.load(), 1);
    dispatcher.run([&] {
        notifiers[0].reset();
        notifiers[1].reset();
    });
}

void TestSocketEventDispatcher::removedNotifierOfASocketStillOpenElsewhereIsQuiet()
{
    DispatcherThread dispatcher;
    SocketPair pair;
    // A second descriptor keeps the socket open, as the API keeps one for a late answer.
    const int spare = ::dup(pair.ends[0]);
    QVERIFY(spare >= 0);
    std::atomic<int> passes {0};
    QAbstractEventDispatcher *events = QAbstractEventDispatcher::instance(&dispatcher.thread());
    QVERIFY(events);
    connect(
        events, &QAbstractEventDispatcher::awake, events, [&] { ++passes; }, Qt::DirectConnection);
    dispatcher.run([&] {
        auto notifier = std::make_unique<QSocketNotifier>(pair.ends[0], QSocketNotifier::Read);
        pair.send(1);
        // Removed, then its descriptor closed, with the socket still readable through the spare.
        notifier.reset();
        ::close(pair.ends[0]);
        pair.ends[0] = -1;
    });
    const int before = passes;
    std::atomic<bool> later {false};
    dispatcher.run([&] { QTimer::singleShot(200, dispatcher.context(), [&] { later = true; }); });
    QTRY_VERIFY(later);
    // A loop that still heard of the socket would have come round thousands of times.
    QVERIFY2(passes - before < 50, qPrintable(QString::number(passes - before)));
    ::close(spare);
}

// As Qt does for a buffered write that it flushes at once: the socket is writable all the time,
// so a watch for writing left behind by the change would wake the loop on every pass.
void TestSocketEventDispatcher::notifierSwitchedOnAndOffInOnePassIsQuiet()
{
    DispatcherThread dispatcher;
    SocketPair pair;
    std::unique_ptr<QSocketNotifier> reader;
    std::unique_ptr<QSocketNotifier> writer;
    std::atomic<int> reads {0};
    std::atomic<int> writes {0};
    std::atomic<int> passes {0};
    QAbstractEventDispatcher *events = QAbstractEventDispatcher::instance(&dispatcher.thread());
    QVERIFY(events);
    connect(
        events, &QAbstractEventDispatcher::awake, events, [&] { ++passes; }, Qt::DirectConnection);
    dispatcher.run([&] {
        reader = std::make_unique<QSocketNotifier>(pair.ends[0], QSocketNotifier::Read);
        QObject::connect(reader.get(), &QSocketNotifier::activated, [&] {
            char byte;
            while (::read(pair.ends[0], &byte, 1) == 1)
                ++reads;
            // Switched on and off while the loop hands out a pass, and once more in the next.
            writer->setEnabled(true);
            writer->setEnabled(false);
        });
        writer = std::make_unique<QSocketNotifier>(pair.ends[0], QSocketNotifier::Write);
        QObject::connect(writer.get(), &QSocketNotifier::activated, [&] { ++writes; });
        writer->setEnabled(false);
    });
    pair.send(1);
    QTRY_COMPARE(reads.load(), 1);
    const int before = passes;
    std::atomic<bool> later {false};
    dispatcher.run([&] { QTimer::singleShot(200, dispatcher.context(), [&] { later = true; }); });
    QTRY_VERIFY(later);
    QVERIFY2(passes - before < 50, qPrintable(QString::number(passes - before)));
    QCOMPARE(writes.load(), 0);
    // The reader still works after the changes around it.
    pair.send(1);
    QTRY_COMPARE(reads.load(), 2);
    dispatcher.run([&] {
        reader.reset();
        writer.reset();
    });
}

void TestSocketEventDispatcher::postedEventsWakeTheLoop()
{
    DispatcherThread dispatcher;
    std::atomic<int> calls {0};
    for (int i = 0; i < 10000; ++i)
        QMetaObject::invokeMethod(
            dispatcher.context(), [&] { ++calls; }, Qt::QueuedConnection);
    // Seconds under ThreadSanitizer on a busy machine.
    QTRY_COMPARE_WITH_TIMEOUT(calls.load(), 10000, 60000);
    QElapsedTimer elapsed;
    elapsed.start();
    dispatcher.thread().quit();
    QVERIFY(dispatcher.thread().wait(5000));
    QVERIFY(elapsed.elapsed() < 1000);
}

void TestSocketEventDispatcher::eventPostedInTheLoopThreadIsSentWithoutWaiting_data()
{
    QTest::addColumn<QString>("source");

    QTest::newRow("from a posted event") << "event";
    QTest::newRow("from a socket notifier") << "socket";
    QTest::newRow("from a timer") << "timer";
}

// The loop thread posts to itself without waking itself through the kernel: nothing else happens
// in the thread, so a pass that waited would wait for ever.
void TestSocketEventDispatcher::eventPostedInTheLoopThreadIsSentWithoutWaiting()
{
    QFETCH(QString, source);

    DispatcherThread dispatcher;
    SocketPair pair;
    std::unique_ptr<QSocketNotifier> reader;
    std::atomic<int> sent {0};
    // Each event posts the next one.
    std::function<void()> next = [&] {
        if (++sent < 100)
            QMetaObject::invokeMethod(dispatcher.context(), next, Qt::QueuedConnection);
    };
    dispatcher.run([&] {
        if (source == QLatin1String("event")) {
            QMetaObject::invokeMethod(dispatcher.context(), next, Qt::QueuedConnection);
        } else if (source == QLatin1String("timer")) {
            QTimer::singleShot(10, dispatcher.context(), next);
        } else {
            reader = std::make_unique<QSocketNotifier>(pair.ends[0], QSocketNotifier::Read);
            QObject::connect(reader.get(), &QSocketNotifier::activated, [&] {
                char byte;
                while (::read(pair.ends[0], &byte, 1) == 1) {}
                QMetaObject::invokeMethod(dispatcher.context(), next, Qt::QueuedConnection);
            });
        }
    });
    if (source == QLatin1String("socket"))
        pair.send(1);
    QTRY_COMPARE(sent.load(), 100);
    dispatcher.run([&] { reader.reset(); });
}

void TestSocketEventDispatcher::exclusionFlagsHoldBackTheirEvents_data()
{
    QTest::addColumn<int>("flags");
    QTest::addColumn<bool>("socketActivated");
    QTest::addColumn<bool>("timerFired");

    QTest::newRow("no exclusion") << int(QEventLoop::AllEvents) << true << true;
    QTest::newRow("socket notifiers excluded") << int(QEventLoop::ExcludeSocketNotifiers) << false << true;
    QTest::newRow("timers excluded") << int(QEventLoop::X11ExcludeTimers) << true << false;
    QTest::newRow("both excluded") << int(QEventLoop::ExcludeSocketNotifiers | QEventLoop::X11ExcludeTimers) << false
                                   << false;
    // A ready socket does not end the wait: the timer does, a moment later.
    QTest::newRow("socket notifiers excluded, waiting")
        << int(QEventLoop::ExcludeSocketNotifiers | QEventLoop::WaitForMoreEvents) << false << true;
    // A due timer does not end the wait: the ready socket does.
    QTest::newRow("timers excluded, waiting")
        << int(QEventLoop::X11ExcludeTimers | QEventLoop::WaitForMoreEvents) << true << false;
}

// A pass asked to leave socket notifiers or timers out leaves them for a later pass, as Qt's own
// dispatchers do.
void TestSocketEventDispatcher::exclusionFlagsHoldBackTheirEvents()
{
    QFETCH(int, flags);
    QFETCH(bool, socketActivated);
    QFETCH(bool, timerFired);

    DispatcherThread dispatcher;
    SocketPair pair;
    pair.send(1);
    int reads = 0;
    int timeouts = 0;
    int readsLater = 0;
    int timeoutsLater = 0;
    dispatcher.run([&] {
        QSocketNotifier reader(pair.ends[0], QSocketNotifier::Read);
        QObject::connect(&reader, &QSocketNotifier::activated, [&] {
            char byte;
            while (::read(pair.ends[0], &byte, 1) == 1)
                ++reads;
        });
        QTimer timer;
        timer.setSingleShot(true);
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, [&] { ++timeouts; });
        // Due at once without a wait, a little later with one: the waiting pass would otherwise end
        // on the timer before the socket could show.
        const bool waiting = flags & QEventLoop::WaitForMoreEvents;
        timer.start(waiting ? 30 : 1);
        if (!waiting) {
            QDeadlineTimer due(2, Qt::PreciseTimer);
            while (!due.hasExpired())
                QThread::yieldCurrentThread();
        }
        QEventLoop loop;
        // A waiting pass may end a moment before the timer is due: the next one takes it.
        QDeadlineTimer passes(5000);
        do
            loop.processEvents(QEventLoop::ProcessEventsFlags(flags));
        while (((socketActivated && reads == 0) || (timerFired && timeouts == 0)) && !passes.hasExpired());
        readsLater = -reads;
        timeoutsLater = -timeouts;
        // What was held back comes with the passes that do not exclude it.
        QDeadlineTimer deadline(5000);
        while ((reads == 0 || timeouts == 0) && !deadline.hasExpired())
            loop.processEvents(QEventLoop::WaitForMoreEvents);
        readsLater += reads;
        timeoutsLater += timeouts;
    });
    QCOMPARE(reads, 1);
    QCOMPARE(timeouts, 1);
    QCOMPARE(readsLater == 0, socketActivated);
    QCOMPARE(timeoutsLater == 0, timerFired);
}

void TestSocketEventDispatcher::lostEpollSetIsMadeAnew_data()
{
    QTest::addColumn<bool>("numberReused");

    QTest::newRow("descriptor closed") << false;
    QTest::newRow("number given to another file") << true;
}

// Another part of the process closes the dispatcher's epoll descriptor by mistake (a double close
// elsewhere), perhaps giving the number to a file of its own: the wait fails on every pass from
// then on. The loop must neither spin nor go deaf to its sockets, and the other file stays open.
void TestSocketEventDispatcher::lostEpollSetIsMadeAnew()
{
    QFETCH(bool, numberReused);

    const QList<int> before = epollDescriptors();
    DispatcherThread dispatcher;
    QList<int> added = epollDescriptors();
    for (int fd : before)
        added.removeAll(fd);
    QCOMPARE(added.size(), 1);
    const int epoll = added.first();

    SocketPair pair;
    std::unique_ptr<QSocketNotifier> reader;
    std::atomic<int> reads {0};
    std::atomic<int> passes {0};
    QAbstractEventDispatcher *events = QAbstractEventDispatcher::instance(&dispatcher.thread());
    QVERIFY(events);
    connect(
        events, &QAbstractEventDispatcher::awake, events, [&] { ++passes; }, Qt::DirectConnection);
    dispatcher.run([&] {
        reader = std::make_unique<QSocketNotifier>(pair.ends[0], QSocketNotifier::Read);
        QObject::connect(reader.get(), &QSocketNotifier::activated, [&] {
            char byte;
            while (::read(pair.ends[0], &byte, 1) == 1)
                ++reads;
        });
    });
    pair.send(1);
    QTRY_COMPARE(reads.load(), 1);

    HelperTest::LogCapture log(KesHelper::logFilePath());
    SocketPair other;
    if (numberReused)
        QCOMPARE(::dup2(other.ends[1], epoll), epoll);
    else
        QCOMPARE(::close(epoll), 0);
    // The loop wakes for this and waits again, on a descriptor that no longer is its set.
    dispatcher.run([] {});
    pair.send(1);
    QTRY_COMPARE(reads.load(), 2);
    const int since = passes;
    std::atomic<bool> later {false};
    dispatcher.run([&] { QTimer::singleShot(200, dispatcher.context(), [&] { later = true; }); });
    QTRY_VERIFY(later);
    QVERIFY2(passes - since < 50, qPrintable(QString::number(passes - since)));
    QCOMPARE(log.count(QStringLiteral("ERROR: epoll_wait failed (")), 1);
    QCOMPARE(log.count(QStringLiteral("a new epoll set takes the place of the old one")), 1);
    if (numberReused) {
        QVERIFY(::fcntl(epoll, F_GETFD) >= 0);
        other.send(0);
        char byte = 0;
        QCOMPARE(::read(epoll, &byte, 1), ssize_t(1));
        ::close(epoll);
    }
    dispatcher.run([&] { reader.reset(); });
}

void TestSocketEventDispatcher::withoutDescriptorsQtsDispatcherServes_data()
{
    QTest::addColumn<QString>("failing");
    QTest::addColumn<int>("spare");

    // The descriptor limit leaves room for this many new descriptors.
    QTest::newRow("epoll_create1") << QStringLiteral("epoll_create1") << 0;
    QTest::newRow("eventfd") << QStringLiteral("eventfd") << 1;
}

// A process that has run out of descriptors (its limit reached) gets no epoll dispatcher: a WARN line
// says so, nothing is left open, and the thread runs on Qt's own dispatcher, events and all. The
// limit holds in a child process of this test only.
void TestSocketEventDispatcher::withoutDescriptorsQtsDispatcherServes()
{
    QFETCH(QString, failing);
    QFETCH(int, spare);

    HelperTest::LogCapture log(KesHelper::logFilePath());
    QProcess child;
    child.setProgram(QCoreApplication::applicationFilePath());
    child.setArguments({QStringLiteral("--without-descriptors"), QString::number(spare)});
    child.start();
    QVERIFY(child.waitForFinished(30000));
    const QByteArray output = child.readAllStandardOutput();
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
             qPrintable(QString::fromLocal8Bit(output + child.readAllStandardError())));
    QVERIFY2(!output.contains("KesHelper::EpollEventDispatcher"), output.constData());
    QVERIFY2(output.contains("events: posted timer socket"), output.constData());
    QCOMPARE(log.count(QStringLiteral("WARN: Cannot set up the epoll event dispatcher (") + failing
                       + QLatin1String(": Too many open files): Qt's own dispatcher is used instead")),
             1);
}

namespace {

// The child of withoutDescriptorsQtsDispatcherServes: asks for the dispatcher with room for `spare`
// more descriptors, then runs a thread with what it got and prints its class, whether a descriptor
// was left open, and the events that came.
int runWithoutDescriptors(int argc, char *argv[])
{
    HelperTest::setHelperIdentity();
    QCoreApplication app(argc, argv);
    KesHelper::Logger::instance()->setLevel(KesHelper::LogInfo);
    // The log file is open, and its first line has been written, before the limit holds.
    KesHelper::logInfo() << "Without descriptors: asking for the epoll dispatcher";
    const int spare = QByteArray(argv[2]).toInt();
    rlimit saved {};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    const int lowest = lowestFreeDescriptor();
    rlimit limited = saved;
    limited.rlim_cur = rlim_t(lowest) + rlim_t(spare);
    if (::setrlimit(RLIMIT_NOFILE, &limited) != 0)
        return 2;
    QAbstractEventDispatcher *dispatcher = KesHelper::Platform::createSocketEventDispatcher();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    if (lowestFreeDescriptor() != lowest)
        std::printf("descriptor left open\n");

    QThread thread;
    if (dispatcher)
        thread.setEventDispatcher(dispatcher);
    thread.start();
    QObject context;
    context.moveToThread(&thread);
    SocketPair pair;
    std::unique_ptr<QSocketNotifier> reader;
    QString seen;
    QString className;
    QEventLoop done;
    QMetaObject::invokeMethod(&context, [&] {
        className = QString::fromLatin1(QAbstractEventDispatcher::instance()->metaObject()->className());
        seen += QLatin1String(" posted");
        QTimer::singleShot(10, &context, [&] {
            seen += QLatin1String(" timer");
            reader = std::make_unique<QSocketNotifier>(pair.ends[0], QSocketNotifier::Read);
            QObject::connect(reader.get(), &QSocketNotifier::activated, [&] {
                seen += QLatin1String(" socket");
                reader.reset();
                QMetaObject::invokeMethod(&done, "quit", Qt::QueuedConnection);
            });
            [[maybe_unused]] const ssize_t written = ::write(pair.ends[1], "x", 1);
        });
    });
    QTimer::singleShot(10000, &done, &QEventLoop::quit);
    done.exec();
    thread.quit();
    thread.wait();
    std::printf("dispatcher: %s\nevents:%s\n", qPrintable(className), qPrintable(seen));
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc >= 3 && qstrcmp(argv[1], "--without-descriptors") == 0)
        return runWithoutDescriptors(argc, argv);
    HelperTest::isolateEnvironment();
    HelperTest::setHelperIdentity();
    QCoreApplication app(argc, argv);
    TestSocketEventDispatcher test;
    QTEST_SET_MAIN_SOURCE_PATH
    return HelperTest::runTests(&test, argc, argv);
}

#include "tst_socketeventdispatcher.moc"
