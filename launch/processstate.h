#pragma once

#include <QDeadlineTimer>

#include <atomic>

namespace KesHelper {

// Whole seconds on the monotonic clock, for the task's times: they measure durations only (heartbeat
// lapse, ended-task lifetime), which a change of the wall clock (time sync, a manual change) must
// not move. Not counted while the machine sleeps, as the page's heartbeats are not either.
inline qint64 monotonicSeconds()
{
    return QDeadlineTimer::current().deadline() / 1000;
}

// What a task's watcher thread reports of the process it watches: whether it runs, and when it
// ended. While the watcher thread runs it is the only writer and the task's thread only reads; the
// task writes only after it has joined the watcher. The end time is published before the end
// (release), so whoever sees the end (acquire) sees the final time.
class ProcessState final
{
public:
    bool isRunning() const { return m_running.load(std::memory_order_acquire); }
    bool hasEnded() const { return m_ended.load(std::memory_order_acquire); }
    // monotonicSeconds() at the end; 0 before it.
    qint64 endTime() const { return m_endTime.load(std::memory_order_relaxed); }
    // The started process's id; 0 before the start and when it failed.
    qint64 processId() const { return m_processId.load(std::memory_order_relaxed); }

    void setRunning(bool running) { m_running.store(running, std::memory_order_release); }
    void setProcessId(qint64 pid) { m_processId.store(pid, std::memory_order_relaxed); }
    void markEnded()
    {
        m_endTime.store(monotonicSeconds(), std::memory_order_relaxed);
        m_ended.store(true, std::memory_order_release);
    }

private:
    std::atomic<bool> m_running {false};
    std::atomic<bool> m_ended {false};
    std::atomic<qint64> m_endTime {0};
    std::atomic<qint64> m_processId {0};
};

} // namespace KesHelper
