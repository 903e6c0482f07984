#include <QAbstractEventDispatcher>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <functional>
#include <memory>

#include <sys/socket.h>
#include <unistd.h>

#include "platform.h"
#include "testenvironment.h"

namespace {

// A thread that runs the event dispatcher for many sockets; work is handed to it as a function.
class DispatcherThread
{
public:
    DispatcherThread()
    {
        m_thread.setEventDispatcher(KesHelper::Platform::createSocketEventDispatcher());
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
};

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
        for (int i = 0; i < 2; ++i) {
            timers[i] = std::make_unique<QTimer>();
            timers[i]->setSingleShot(true);
            timers[i]->setTimerType(Qt::PreciseTimer);
            timers[i]->setInterval(30);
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
    connect(events, &QAbstractEventDispatcher::awake, events, [&] { ++passes; }, Qt::DirectConnection);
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
    connect(events, &QAbstractEventDispatcher::awake, events, [&] { ++passes; }, Qt::DirectConnection);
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
        QMetaObject::invokeMethod(dispatcher.context(), [&] { ++calls; }, Qt::QueuedConnection);
    QTRY_COMPARE(calls.load(), 10000);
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
                while (::read(pair.ends[0], &byte, 1) == 1) {
                }
                QMetaObject::invokeMethod(dispatcher.context(), next, Qt::QueuedConnection);
            });
        }
    });
    if (source == QLatin1String("socket"))
        pair.send(1);
    QTRY_COMPARE(sent.load(), 100);
    dispatcher.run([&] { reader.reset(); });
}

HELPER_TEST_MAIN(TestSocketEventDispatcher)

#include "tst_socketeventdispatcher.moc"
