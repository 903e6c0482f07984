#pragma once

#include <QDateTime>
#include <QDeadlineTimer>
#include <QString>

#include <atomic>
#include <mutex>

namespace KesHelper {

// Whole seconds on the monotonic clock, for the task's times: they measure durations only (heartbeat
// lapse, ended-task lifetime), which a change of the wall clock (time sync, a manual change) must
// not move. Not counted while the machine sleeps, as the page's heartbeats are not either.
inline qint64 monotonicSeconds()
{
    return QDeadlineTimer::current().deadline() / 1000;
}

// What a person (or a page) reads of a task's process: its id while it runs, when it started and
// ended on the wall clock (UTC), and how it ended. Shown only, never used to measure a duration.
struct ProcessReport
{
    qint64 pid = 0; // while it runs; 0 before its start and after its end
    QDateTime startTime; // invalid until it started
    QDateTime endTime; // invalid until it was seen ended, or its start failed
    bool exited = false; // ended by itself: exitCode is its code
    int exitCode = 0;
    QString exitSignal; // the signal that ended it; empty otherwise
};

// What a task's watcher thread reports of the process it watches: whether it runs, and when it
// ended. While the watcher thread runs it is the only writer and the task's thread only reads; the
// task writes only after it has joined the watcher. The end time is published before the end
// (release), so whoever sees the end (acquire) sees the final time. The report is read whole under
// its lock.
class ProcessState final
{
public:
    bool isRunning() const { return m_running.load(std::memory_order_acquire); }
    bool hasEnded() const { return m_ended.load(std::memory_order_acquire); }
    // monotonicSeconds() at the end; 0 before it.
    qint64 endTime() const { return m_endTime.load(std::memory_order_relaxed); }
    // The started process's id while it runs; 0 before the start, when it failed and after the end.
    qint64 processId() const { return report().pid; }
    ProcessReport report() const
    {
        const std::lock_guard<std::mutex> lock(m_reportLock);
        return m_report;
    }
    // The process ended by itself or by a signal, and was seen so.
    bool hasExitReport() const
    {
        const std::lock_guard<std::mutex> lock(m_reportLock);
        return m_report.exited || !m_report.exitSignal.isEmpty();
    }

    void setRunning(bool running) { m_running.store(running, std::memory_order_release); }
    void setStarted(qint64 pid)
    {
        {
            const std::lock_guard<std::mutex> lock(m_reportLock);
            m_report.pid = pid;
            m_report.startTime = QDateTime::currentDateTimeUtc();
        }
        setRunning(true);
    }
    // signal empty: exited by itself with exitCode.
    void setExit(int exitCode, const QString &signal)
    {
        const std::lock_guard<std::mutex> lock(m_reportLock);
        m_report.pid = 0;
        m_report.endTime = QDateTime::currentDateTimeUtc();
        m_report.exited = signal.isEmpty();
        m_report.exitCode = signal.isEmpty() ? exitCode : 0;
        m_report.exitSignal = signal;
    }
    void markEnded()
    {
        {
            const std::lock_guard<std::mutex> lock(m_reportLock);
            m_report.pid = 0;
            if (!m_report.endTime.isValid())
                m_report.endTime = QDateTime::currentDateTimeUtc();
        }
        m_endTime.store(monotonicSeconds(), std::memory_order_relaxed);
        m_ended.store(true, std::memory_order_release);
    }

private:
    std::atomic<bool> m_running {false};
    std::atomic<bool> m_ended {false};
    std::atomic<qint64> m_endTime {0};
    // A std::mutex, which ThreadSanitizer sees whole (a QMutex that waits does so inside Qt).
    mutable std::mutex m_reportLock;
    ProcessReport m_report;
};

} // namespace KesHelper
