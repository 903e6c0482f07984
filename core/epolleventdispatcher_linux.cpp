#include "epolleventdispatcher_linux.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QThread>
#include <QVarLengthArray>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "logger.h"

// Exported by QtCore for the event dispatchers of other platforms.
Q_CORE_EXPORT uint qGlobalPostedEventsCount();

namespace KesHelper {

namespace {

constexpr int maximumEvents = 256;

} // namespace

EpollEventDispatcher *EpollEventDispatcher::create()
{
    const auto unusable = [](const char *call, int error) {
        logWarn() << "Cannot set up the epoll event dispatcher (" + QLatin1String(call) + QLatin1String(": ")
                + qt_error_string(error) + QLatin1String("): Qt's own dispatcher is used instead");
    };
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) {
        unusable("epoll_create1", errno);
        return nullptr;
    }
    const int wakeUp = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeUp < 0) {
        unusable("eventfd", errno);
        ::close(epoll);
        return nullptr;
    }
    epoll_event event {};
    event.events = EPOLLIN;
    event.data.fd = wakeUp;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, wakeUp, &event) != 0) {
        unusable("epoll_ctl", errno);
        ::close(wakeUp);
        ::close(epoll);
        return nullptr;
    }
    return new EpollEventDispatcher(epoll, wakeUp);
}

EpollEventDispatcher::EpollEventDispatcher(int epoll, int wakeUp)
    : m_epoll(epoll)
    , m_wakeUp(wakeUp)
{
}

EpollEventDispatcher::~EpollEventDispatcher()
{
    ::close(m_wakeUp);
    ::close(m_epoll);
}

qint64 EpollEventDispatcher::now()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool EpollEventDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    const bool withSockets = !(flags & QEventLoop::ExcludeSocketNotifiers);
    const bool withTimers = !(flags & QEventLoop::X11ExcludeTimers);
    m_loopThread.store(QThread::currentThreadId(), std::memory_order_relaxed);
    m_interrupted.store(false);
    m_postedInLoopThread = false;
    emit awake();
    QCoreApplication::sendPostedEvents();
    if (m_interrupted.load())
        return false;

    int timeout = 0;
    if (flags & QEventLoop::WaitForMoreEvents) {
        emit aboutToBlock();
        // Posted since the pass began, after the posted events were sent: taken on the next pass.
        if (!m_postedInLoopThread)
            timeout = withTimers ? timeoutToNextTimer() : -1;
    }
    bool handled = false;
    if (withSockets) {
        applyWatchChanges();
        epoll_event events[maximumEvents];
        handled = activateSocketNotifiers(events, waitForEvents(events, timeout));
    } else {
        // Ready sockets must not end the wait: they are reported, level-triggered, by a later pass.
        waitForWakeUpOnly(timeout);
    }
    return (withTimers && fireTimers()) || handled;
}

int EpollEventDispatcher::waitForEvents(epoll_event *events, int timeout)
{
    const int count = ::epoll_wait(m_epoll, events, maximumEvents, timeout);
    if (count >= 0)
        return count;
    // Interrupted by a signal: the loop comes round again.
    if (errno != EINTR)
        waitFailed(errno, timeout);
    return 0;
}

// epoll_wait fails for good only when the set's descriptor no longer is the set: closed by mistake
// elsewhere in the process (EBADF), its number perhaps given to another file since (EINVAL). Each
// later pass would fail at once, a loop that takes the whole processor and never hears of a socket.
void EpollEventDispatcher::waitFailed(int error, int timeout)
{
    const bool renewed = renewEpollSet();
    if (!m_waitFailureLogged) {
        m_waitFailureLogged = true;
        logError() << "epoll_wait failed (" + qt_error_string(error)
                + QLatin1String(renewed ? "): a new epoll set takes the place of the old one"
                                        : "): no new epoll set can be made yet, the next pass tries again");
    }
    // Without a set the pass still waits (for a wake-up or a timer): the loop must not spin.
    if (!renewed)
        waitForWakeUpOnly(timeout);
}

bool EpollEventDispatcher::renewEpollSet()
{
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0)
        return false;
    epoll_event event {};
    event.events = EPOLLIN;
    event.data.fd = m_wakeUp;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, m_wakeUp, &event) != 0) {
        ::close(epoll);
        return false;
    }
    // The old number is left alone: it names no set of ours, perhaps another part's file.
    m_epoll = epoll;
    for (auto watch = m_watches.begin(); watch != m_watches.end(); ++watch) {
        watch->inEpollSet = false;
        watchChanged(watch.key(), *watch);
    }
    // Added before the next wait.
    return true;
}

void EpollEventDispatcher::waitForWakeUpOnly(int timeout)
{
    pollfd wakeUp {m_wakeUp, POLLIN, 0};
    if (::poll(&wakeUp, 1, timeout) > 0 && (wakeUp.revents & POLLIN))
        drainWakeUps();
}

bool EpollEventDispatcher::activateSocketNotifiers(const epoll_event *events, int count)
{
    struct Activation
    {
        int fd;
        QSocketNotifier::Type type;
        QSocketNotifier *notifier;
    };
    QVarLengthArray<Activation, maximumEvents> activations;
    for (int i = 0; i < count; ++i) {
        const int fd = events[i].data.fd;
        if (fd == m_wakeUp) {
            drainWakeUps();
            continue;
        }
        const auto watch = m_watches.constFind(fd);
        if (watch == m_watches.constEnd())
            continue;
        const uint32_t happened = events[i].events;
        // As poll() is read by Qt's own dispatcher: a hang-up or an error wakes readers and writers.
        if (watch->read && (happened & (EPOLLIN | EPOLLHUP | EPOLLERR)))
            activations.append({fd, QSocketNotifier::Read, watch->read});
        if (watch->write && (happened & (EPOLLOUT | EPOLLHUP | EPOLLERR)))
            activations.append({fd, QSocketNotifier::Write, watch->write});
        if (watch->exception && (happened & EPOLLPRI))
            activations.append({fd, QSocketNotifier::Exception, watch->exception});
    }
    bool handled = false;
    for (const Activation &activation : activations) {
        // An earlier activation may have removed or deleted this notifier.
        const auto watch = m_watches.constFind(activation.fd);
        if (watch == m_watches.constEnd())
            continue;
        QSocketNotifier *current = activation.type == QSocketNotifier::Read ? watch->read
            : activation.type == QSocketNotifier::Write                     ? watch->write
                                                                            : watch->exception;
        if (current != activation.notifier)
            continue;
        QEvent event(QEvent::SockAct);
        QCoreApplication::sendEvent(current, &event);
        handled = true;
    }
    return handled;
}

bool EpollEventDispatcher::hasPendingEvents()
{
    return qGlobalPostedEventsCount() > 0;
}

void EpollEventDispatcher::registerSocketNotifier(QSocketNotifier *notifier)
{
    const int fd = int(notifier->socket());
    Watch &watch = m_watches[fd];
    switch (notifier->type()) {
    case QSocketNotifier::Read:
        watch.read = notifier;
        break;
    case QSocketNotifier::Write:
        watch.write = notifier;
        break;
    case QSocketNotifier::Exception:
        watch.exception = notifier;
        break;
    }
    watchChanged(fd, watch);
}

void EpollEventDispatcher::unregisterSocketNotifier(QSocketNotifier *notifier)
{
    const int fd = int(notifier->socket());
    const auto found = m_watches.find(fd);
    if (found == m_watches.end())
        return;
    Watch &watch = *found;
    if (watch.read == notifier)
        watch.read = nullptr;
    if (watch.write == notifier)
        watch.write = nullptr;
    if (watch.exception == notifier)
        watch.exception = nullptr;
    if (watch.read || watch.write || watch.exception) {
        watchChanged(fd, watch);
        return;
    }
    // Removed at once, while the descriptor is still open (Qt closes it after its notifiers are
    // gone): an entry left behind would report the socket for as long as another descriptor
    // keeps it, and the number may be given to a new socket before the loop waits again.
    const bool inEpollSet = watch.inEpollSet;
    m_watches.erase(found);
    if (inEpollSet)
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
}

void EpollEventDispatcher::watchChanged(int fd, Watch &watch)
{
    if (watch.changed)
        return;
    watch.changed = true;
    m_changed.append(fd);
}

void EpollEventDispatcher::applyWatchChanges()
{
    for (const int fd : qAsConst(m_changed)) {
        // Listed twice when the number was removed and given to a new socket meanwhile.
        const auto found = m_watches.find(fd);
        if (found == m_watches.end() || !found->changed)
            continue;
        Watch &watch = *found;
        watch.changed = false;
        const quint32 wanted = (watch.read ? EPOLLIN : 0u) | (watch.write ? EPOLLOUT : 0u)
            | (watch.exception ? EPOLLPRI : 0u);
        if (watch.inEpollSet && wanted == watch.registered)
            continue;
        epoll_event event {};
        event.events = wanted;
        event.data.fd = fd;
        if (::epoll_ctl(m_epoll, watch.inEpollSet ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event) != 0)
            // The number now names another socket than the one watched before, or the reverse.
            ::epoll_ctl(m_epoll, watch.inEpollSet ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event);
        watch.inEpollSet = true;
        watch.registered = wanted;
    }
    m_changed.clear();
}

void EpollEventDispatcher::registerTimer(int timerId, int interval, Qt::TimerType timerType, QObject *object)
{
    const qint64 deadline = now() + interval;
    m_timers.insert(timerId, Timer {interval, timerType, object, deadline});
    m_timersOfObject.insert(object, timerId);
    m_deadlines.emplace(deadline, timerId);
}

void EpollEventDispatcher::dropTimer(int timerId, const Timer &timer)
{
    m_deadlines.erase({timer.deadline, timerId});
    m_timersOfObject.remove(timer.object, timerId);
}

bool EpollEventDispatcher::unregisterTimer(int timerId)
{
    const auto found = m_timers.find(timerId);
    if (found == m_timers.end())
        return false;
    dropTimer(timerId, *found);
    m_timers.erase(found);
    return true;
}

bool EpollEventDispatcher::unregisterTimers(QObject *object)
{
    const QList<int> ids = m_timersOfObject.values(object);
    for (int id : ids)
        unregisterTimer(id);
    return !ids.isEmpty();
}

QList<QAbstractEventDispatcher::TimerInfo> EpollEventDispatcher::registeredTimers(QObject *object) const
{
    QList<TimerInfo> timers;
    for (int id : m_timersOfObject.values(object)) {
        const Timer &timer = m_timers[id];
        timers.append(TimerInfo(id, timer.interval, timer.type));
    }
    return timers;
}

int EpollEventDispatcher::remainingTime(int timerId)
{
    const auto found = m_timers.constFind(timerId);
    return found == m_timers.constEnd() ? -1 : int(std::max<qint64>(found->deadline - now(), 0));
}

int EpollEventDispatcher::timeoutToNextTimer() const
{
    if (m_deadlines.empty())
        return -1;
    return int(std::clamp<qint64>(m_deadlines.begin()->first - now(), 0, 24 * 3600 * 1000));
}

bool EpollEventDispatcher::fireTimers()
{
    const qint64 current = now();
    QVarLengthArray<int, 64> due;
    for (auto it = m_deadlines.begin(); it != m_deadlines.end() && it->first <= current; ++it)
        due.append(it->second);
    for (int id : due) {
        // A timer stopped, or stopped and started again, by an earlier one is not due any more.
        const auto found = m_timers.find(id);
        if (found == m_timers.end() || found->deadline > current)
            continue;
        m_deadlines.erase({found->deadline, id});
        qint64 next = found->deadline + found->interval;
        if (next <= current)
            next = current + found->interval;
        found->deadline = next;
        m_deadlines.emplace(next, id);
        QObject *object = found->object;
        QTimerEvent event(id);
        QCoreApplication::sendEvent(object, &event);
    }
    return !due.isEmpty();
}

void EpollEventDispatcher::wakeUp()
{
    // Posted by the loop's own thread, which is not waiting now (Qt's sockets post one for every
    // encrypted write): the pass must only not wait.
    if (QThread::currentThreadId() == m_loopThread.load(std::memory_order_relaxed)) {
        m_postedInLoopThread = true;
        return;
    }
    // One write until the loop has taken it, however many events are posted meanwhile.
    if (!m_wakeUpPending.exchange(true)) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_wakeUp, &one, sizeof one);
    }
}

void EpollEventDispatcher::drainWakeUps()
{
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(m_wakeUp, &count, sizeof count);
    // Only after the read: an event posted from now on writes again. The events posted before are
    // sent at the start of the next pass, before it can wait.
    m_wakeUpPending.store(false);
}

void EpollEventDispatcher::interrupt()
{
    m_interrupted.store(true);
    wakeUp();
}

void EpollEventDispatcher::flush()
{
}

} // namespace KesHelper
