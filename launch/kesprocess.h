#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

#include "processstate.h"
#include "timings.h"

namespace KesHelper {

class KesProcessLauncher;

// One launched application: the task record of the task table, with the operations that start and
// stop it. The child process itself is owned by a watcher thread (KesProcessLauncher); the
// application thread learns of its start and end only through the ProcessState that thread writes.
class KesProcess final : public QObject
{
public:
    // The watcher thread polls, pauses and gives a close request time by these timings.
    explicit KesProcess(const Timings &timings);
    ~KesProcess() override;
    Q_DISABLE_COPY(KesProcess)

    void setTask(const QString &taskId, int requestId);
    // filename: full native path of the executable; path: its working folder, ending with "/";
    // args: each one as the program receives it.
    bool launch(const QString &filename, const QString &path, const QStringList &args, int heartbeat);
    QString stdoutFileName() const;
    // The task id can name the task's output file: with its "-stdout.txt" it is one path component
    // (no "/", "\" or ":", not "." or "..", no NUL) that fits the file system's name length.
    static bool isUsableTaskId(const QString &taskId);
    void terminate(bool heartbeatFailure);
    // Ends the process as a lapsed heartbeat does (terminate), for a caller that asked for it:
    // stopRequested, not heartbeatFailure. A task whose process has ended, or whose termination
    // was asked for already, is left as it is: false then.
    bool requestStop();
    void finishTerminateIfProcessIsStopped();

    // The task's clock: monotonicSeconds().
    static qint64 now();

    // As the watcher thread reports them.
    bool isRunning() const { return m_state.isRunning(); }
    bool isTerminated() const { return m_state.hasEnded(); }
    qint64 endTime() const { return m_state.endTime(); }
    qint64 processId() const { return m_state.processId(); }
    ProcessReport report() const { return m_state.report(); }
    bool hasWatcher() const { return m_watcher != nullptr; }

    // The application thread's own.
    bool terminateRequested = false;
    bool terminationFinished = false;
    bool heartbeatFailure = false;
    bool stopRequested = false;
    qint64 lastHeartbeat;
    int requestId = 0;
    QString taskId;
    QString app; // the application's name in the launch request
    QString filename;
    QStringList args;
    QString path;
    QString stdoutPath;
    int heartbeat = 0;
    // For diagnostics: the origin of the page that launched it (empty for a native tool), and when
    // it was launched (now()).
    QString origin;
    qint64 launchTime = 0;

private:
    // Waits up to waitMs for the watcher thread, ends it by force when it has not ended by then, and
    // deletes it. False when it had to be forced.
    bool joinWatcher(unsigned long waitMs);

    Timings m_timings;
    ProcessState m_state;
    std::unique_ptr<KesProcessLauncher> m_watcher;
};

} // namespace KesHelper
