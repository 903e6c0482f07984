#pragma once

#include <QObject>
#include <QString>

#include <atomic>

#include "timings.h"

namespace KesHelper {

class KesProcessLauncher;

// One launched application: the task record of the task table, with the operations that start and
// stop it. The child process itself is owned by a watcher thread (KesProcessLauncher); the
// application thread learns of its end only through the flags below, which that thread sets.
class KesProcess final : public QObject
{
public:
    // The watcher thread polls, pauses and gives a close request time by these timings.
    explicit KesProcess(const Timings &timings = Timings::current());
    ~KesProcess() override;
    Q_DISABLE_COPY(KesProcess)

    void setTask(const QString &taskId, int requestId);
    // filename: full native path of the executable; path: its working folder, ending with "/".
    bool launch(const QString &filename, const QString &path, const QString &args, int heartbeat);
    QString stdoutFileName() const;
    // The task id can name the task's output file: with its "-stdout.txt" it is one path component
    // (no "/", "\" or ":", not "." or "..", no NUL) that fits the file system's name length.
    static bool isUsableTaskId(const QString &taskId);
    void terminate(bool heartbeatFailure);
    void finishTerminateIfProcessIsStopped();

    static qint64 now();

    // Written by the watcher thread, read by the application thread. endTime is published before
    // terminated (release), so whoever sees terminated (acquire) sees the final endTime.
    std::atomic<bool> running {false};
    bool terminateRequested = false;
    std::atomic<bool> terminated {false};
    bool terminationFinished = false;
    std::atomic<qint64> endTime {0};
    bool heartbeatFailure = false;
    qint64 lastHeartbeat;
    int requestId = 0;
    QString taskId;
    // Written before the watcher thread starts, read by it.
    QString filename;
    QString args;
    QString path;
    QString stdoutPath;
    KesProcessLauncher *monitor_ = nullptr;
    int heartbeat = 0;

    bool isTerminated() const { return terminated.load(std::memory_order_acquire); }
    // Called by the watcher thread when the process was seen ended.
    void markEnded();

private:
    void disposeOfWatcher(unsigned long waitMs, const char *timeoutWarning);

    Timings m_timings;
};

} // namespace KesHelper
