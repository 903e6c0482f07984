/*
 * Runs one child process from start to end on the watcher thread and reports its state through the
 * task's flags. run() polls until the child ends or SignalTermination(), called from another
 * thread, has set endRun; then it asks the child to close and kills it if the grace time passes.
 * The task must outlive the thread, which reads its fields and calls markEnded() last.
 */
#include "kesprocesslauncher.h"

#include <QProcess>

#include "logger.h"
#include "platform.h"
#include "kesprocess.h"

namespace KesHelper {

KesProcessLauncher::KesProcessLauncher(KesProcess *watchedTask, const QString &outputPath, const Timings &timings)
    : task(watchedTask)
    , stdoutPath(outputPath)
    , m_pollMs(timings.watcherPoll)
    , m_pauseMs(timings.watcherPause)
    , m_graceMs(timings.terminateGrace)
{
}

KesProcessLauncher::~KesProcessLauncher()
{
    // Any value but 0 ends the polling loop.
    endRun = 2;
    logDebug() << "KesProcessLauncher destructor";
    // Still set when the start failed or the thread was stopped by force; after a full run it is
    // null and the delete does nothing.
    delete qProcess;
}

void KesProcessLauncher::SignalTermination()
{
    endRun = 1;
    logDebug() << "KesProcessLauncher::SignalTermination() Endrun is set";
}

void KesProcessLauncher::run()
{
    // A crash of this thread, a stack overflow included, is still reported.
    Platform::ensureSignalStack();
    // Created here and not in the constructor, so that the object belongs to the watcher thread,
    // which makes all the waiting calls on it.
    qProcess = new QProcess;
    logDebug() << "Redirecting stdout to :" << stdoutPath;
    // Error output goes to the same file as standard output.
    qProcess->setProcessChannelMode(QProcess::MergedChannels);
    qProcess->setStandardOutputFile(stdoutPath, QIODevice::Truncate);
    logDebug() << "KesProcessLauncher::run() setStandardOutputFile to" << stdoutPath;
    logDebug() << "KesProcessLauncher::run() going to start";
    qProcess->setWorkingDirectory(task->path);
    // No shell and no quoting: the text is split at every single space.
    qProcess->start(task->filename, task->args.split(QLatin1Char(' ')), QIODevice::ReadOnly | QIODevice::Unbuffered);

    if (!qProcess->waitForStarted(startTimeoutMs)) {
        logError() << "KesProcessLauncher::run() failed to start app with executable:" << task->filename;
        // This path leaves running false and skips the pause; the QProcess is left to the
        // destructor.
        task->markEnded();
        return;
    }
    task->running = true;
    pid = qProcess->processId();
    logDebug() << "KesProcessLauncher::run() launched process";

    while (task->running) {
        QThread::msleep(ulong(m_pollMs));
        // A round lasts up to m_pollMs plus 100 ms, which is also about how long a termination
        // request can go unnoticed.
        if (qProcess->waitForFinished(100)) {
            logDebug() << "KesProcessLauncher::run() qProcess->waitForFinished() TRUE";
            break;
        }
        if (endRun == 0)
            continue;
        logDebug() << "KesProcessLauncher::run() Detected enrun, going to terminate qpProcess";
        qProcess->terminate();
        if (qProcess->waitForFinished(m_graceMs)) {
            logDebug() << "KesProcessLauncher::run() qProcess->waitForFinished succeeded";
        } else {
            logDebug() << "KesProcessLauncher::run() qProcess->waitForFinished failed, going to kill (normal if console app)";
            killProcessTree();
            // Lets QProcess notice the death of the killed child before it is closed.
            qProcess->waitForFinished(m_graceMs);
        }
        break;
    }

    // During the pause below the task is neither running nor terminated.
    task->running = false;
    logTrace() << "KesProcessLauncher::run() going to sleep 2 sec," << task->taskId;
    QThread::msleep(ulong(m_pauseMs));
    logDebug() << "qProcess->close();";
    qProcess->close();
    logDebug() << "End of thread runner";
    delete qProcess;
    qProcess = nullptr;
    task->markEnded();
    logDebug() << "KesProcessLauncher::run() Ended for taskId(" << task->taskId << ")";
}

void KesProcessLauncher::killProcessTree()
{
    // QProcess gives 0 as the id when no process is running.
    if (pid == 0)
        return;
    // Direct children only; their own children survive.
    const QList<qint64> children = Platform::directChildProcesses(pid);
    for (const qint64 child : children)
        Platform::killProcess(child);
    // The parent goes last: once it is dead, its children get another parent and could no longer
    // be found through pid.
    Platform::killProcess(pid);
}

} // namespace KesHelper
