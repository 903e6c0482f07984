#pragma once

#include <QThread>

#include <atomic>

#include "timings.h"

class QProcess;

namespace KesHelper {

class KesProcess;

// The watcher thread of one task: starts the executable with its output in the task's stdout file,
// polls it once a second (the timings' watcherPoll), and stops it when asked (a close request first,
// then a kill of the process and its direct children).
class KesProcessLauncher final : public QThread
{
public:
    KesProcessLauncher(KesProcess *task, const QString &stdoutPath, const Timings &timings = Timings::current());
    ~KesProcessLauncher() override;
    Q_DISABLE_COPY(KesProcessLauncher)

    static constexpr int startTimeoutMs = 30000;

    void SignalTermination();

protected:
    void run() override;

private:
    void killProcessTree();

    KesProcess *task;
    QProcess *qProcess = nullptr;
    QString stdoutPath;
    int m_pollMs;
    int m_pauseMs;
    int m_graceMs;
    // 0 while watching; 1 asked to stop by the task, 2 by the destructor.
    std::atomic<int> endRun {0};
    qint64 pid = 0;
};

} // namespace KesHelper
