#pragma once

#include <QAbstractEventDispatcher>
#include <QHash>
#include <QMultiHash>
#include <QVector>

#include <atomic>
#include <set>
#include <utility>

struct epoll_event;

namespace KesHelper {

// An event dispatcher for a thread that holds many sockets. Qt's own dispatchers hand every
// registered socket to poll() on each pass of the event loop, so every idle connection slows down
// every answer; on epoll a pass costs what is active. Sockets are level-triggered as under poll();
// timers are kept ordered by their deadlines. Changes to what a socket is watched for reach the
// kernel just before the loop waits, so a notifier switched on and off again within one pass (as
// Qt does for every buffered write that it flushes at once) costs no system call.
class EpollEventDispatcher final : public QAbstractEventDispatcher
{
    Q_OBJECT

public:
    // Null, after a WARN line, when the process can make no epoll set or wake-up descriptor (out of
    // descriptors): the thread then keeps Qt's own dispatcher.
    static EpollEventDispatcher *create();
    ~EpollEventDispatcher() override;
    Q_DISABLE_COPY(EpollEventDispatcher)

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;
    bool hasPendingEvents() override;

    void registerSocketNotifier(QSocketNotifier *notifier) override;
    void unregisterSocketNotifier(QSocketNotifier *notifier) override;

    void registerTimer(int timerId, int interval, Qt::TimerType timerType, QObject *object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject *object) override;
    QList<TimerInfo> registeredTimers(QObject *object) const override;
    int remainingTime(int timerId) override;

    void wakeUp() override;
    void interrupt() override;
    void flush() override;

private:
    struct Watch
    {
        QSocketNotifier *read = nullptr;
        QSocketNotifier *write = nullptr;
        QSocketNotifier *exception = nullptr;
        quint32 registered = 0; // the events the epoll set has for the descriptor
        bool inEpollSet = false;
        bool changed = false; // listed in m_changed
    };

    struct Timer
    {
        int interval;
        Qt::TimerType type;
        QObject *object;
        qint64 deadline; // milliseconds on the monotonic clock
    };

    EpollEventDispatcher(int epoll, int wakeUp);

    // The waits of one pass, for at most timeout milliseconds (-1: until an event, 0: none): on the
    // epoll set (the number of events), or on the wake-up descriptor alone.
    int waitForEvents(epoll_event *events, int timeout);
    void waitForWakeUpOnly(int timeout);
    void waitFailed(int error, int timeout);
    // A new epoll set in place of one whose descriptor failed, with every watch to be added again.
    bool renewEpollSet();
    void watchChanged(int fd, Watch &watch);
    void applyWatchChanges();
    int timeoutToNextTimer() const;
    bool activateSocketNotifiers(const epoll_event *events, int count);
    bool fireTimers();
    void drainWakeUps();
    void dropTimer(int timerId, const Timer &timer);
    static qint64 now();

    int m_epoll;
    int m_wakeUp;
    bool m_waitFailureLogged = false;
    std::atomic<bool> m_wakeUpPending {false};
    std::atomic<bool> m_interrupted {false};
    // The thread that runs the loop, and whether that thread posted an event since the pass
    // began: such a post needs no wake-up through the kernel, only a pass that does not wait.
    std::atomic<Qt::HANDLE> m_loopThread {nullptr};
    bool m_postedInLoopThread = false;
    QHash<int, Watch> m_watches;
    QVector<int> m_changed; // descriptors whose watch may differ from the epoll set
    QHash<int, Timer> m_timers;
    QMultiHash<QObject *, int> m_timersOfObject;
    std::set<std::pair<qint64, int>> m_deadlines; // (deadline, timer id)
};

} // namespace KesHelper
