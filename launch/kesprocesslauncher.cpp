#include "kesprocesslauncher.h"

#include <QProcess>

#include "logger.h"
#include "platform.h"
#include "processstate.h"

namespace KesHelper {

KesProcessLauncher::KesProcessLauncher(const ProcessCommand &command, ProcessState *state, const Timings &timings)
    : m_command(command)
    , m_state(state)
    , m_pollMs(timings.watcherPoll)
    , m_pauseMs(timings.watcherPause)
    , m_graceMs(timings.terminateGrace)
{
}

KesProcessLauncher::~KesProcessLauncher()
{
    endRun = 2;
    logDebug() << "KesProcessLauncher destructor";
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
    m_process = std::make_unique<QProcess>();
    QProcess &process = *m_process;
    logDebug() << "Redirecting stdout to :" << m_command.stdoutPath;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setStandardOutputFile(m_command.stdoutPath, QIODevice::Truncate);
    logDebug() << "KesProcessLauncher::run() setStandardOutputFile to" << m_command.stdoutPath;
    logDebug() << "KesProcessLauncher::run() going to start";
    process.setWorkingDirectory(m_command.workingFolder);
    // No shell and no quoting: each argument reaches the program as it is.
    process.start(m_command.executable, m_command.arguments, QIODevice::ReadOnly | QIODevice::Unbuffered);

    if (!process.waitForStarted(startTimeoutMs)) {
        logError() << "KesProcessLauncher::run() failed to start app with executable:" << m_command.executable;
        m_state->markEnded();
        return;
    }
    pid = process.processId();
    m_state->setStarted(pid);
    logDebug() << "KesProcessLauncher::run() launched process";

    for (;;) {
        QThread::msleep(ulong(m_pollMs));
        if (process.waitForFinished(100)) {
            logDebug() << "KesProcessLauncher::run() qProcess->waitForFinished() TRUE";
            break;
        }
        if (endRun == 0)
            continue;
        logDebug() << "KesProcessLauncher::run() Detected enrun, going to terminate qpProcess";
        process.terminate();
        if (process.waitForFinished(m_graceMs)) {
            logDebug() << "KesProcessLauncher::run() qProcess->waitForFinished succeeded";
        } else {
            logDebug() << "KesProcessLauncher::run() qProcess->waitForFinished failed, going to kill (normal if "
                          "console app)";
            killProcessTree();
            process.waitForFinished(m_graceMs);
        }
        break;
    }

    // A process that even the kill did not end (one in uninterruptible sleep) has no end to tell.
    if (process.state() == QProcess::NotRunning) {
        const Platform::ProcessEnd end = Platform::processEnd(process.exitStatus() == QProcess::CrashExit,
                                                              process.exitCode());
        m_state->setExit(end.exitCode, end.signal);
    }
    m_state->setRunning(false);
    logTrace() << "KesProcessLauncher::run() going to sleep 2 sec," << m_command.taskId;
    QThread::msleep(ulong(m_pauseMs));
    logDebug() << "qProcess->close();";
    process.close();
    logDebug() << "End of thread runner";
    m_process.reset();
    m_state->markEnded();
    logDebug() << "KesProcessLauncher::run() Ended for taskId(" << m_command.taskId << ")";
}

void KesProcessLauncher::killProcessTree()
{
    if (pid == 0)
        return;
    // Direct children only; their own children survive. On Windows the children end with code 1,
    // the task's own process with 0.
    const QList<qint64> children = Platform::directChildProcesses(pid);
    for (const qint64 child : children)
        Platform::killProcess(child, 1);
    Platform::killProcess(pid, 0);
}

} // namespace KesHelper
