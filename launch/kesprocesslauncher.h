#pragma once

#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <memory>

#include "timings.h"

class QProcess;

namespace KesHelper {

class ProcessState;

// The process a watcher thread starts; fixed before the thread starts.
struct ProcessCommand
{
    QString executable; // full native path
    QStringList arguments; // each one as it is, no shell
    QString workingFolder;
    QString stdoutPath; // receives stdout and stderr
    QString taskId; // for the log
};

// The watcher thread of one task: starts the executable with its output in the task's stdout file,
// polls it once a second (the timings' watcherPoll), and stops it when asked (a close request first,
// then a kill of the process and its direct children). What it sees goes to the task's
// ProcessState, of which it is the one writer while it runs: the start, the end and how it ended.
class KesProcessLauncher final : public QThread
{
public:
    KesProcessLauncher(const ProcessCommand &command, ProcessState *state, const Timings &timings);
    ~KesProcessLauncher() override;
    Q_DISABLE_COPY(KesProcessLauncher)

    static constexpr int startTimeoutMs = 30000;

    void SignalTermination();

protected:
    void run() override;

private:
    void killProcessTree();

    const ProcessCommand m_command;
    ProcessState *const m_state;
    std::unique_ptr<QProcess> m_process;
    int m_pollMs;
    int m_pauseMs;
    int m_graceMs;
    // 0 while watching; 1 asked to stop by the task, 2 by the destructor.
    std::atomic<int> endRun {0};
    qint64 pid = 0;
};

} // namespace KesHelper
