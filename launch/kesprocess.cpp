#include "kesprocess.h"

#include <QFile>

#include "logger.h"
#include "platform.h"
#include "appfolders.h"
#include "kesprocesslauncher.h"

namespace KesHelper {

namespace {

const char stdoutSuffix[] = "-stdout.txt";

} // namespace

KesProcess::KesProcess(const Timings &timings)
    : lastHeartbeat(now())
    , m_timings(timings)
{
}

KesProcess::~KesProcess()
{
    logDebug() << "~KesProcess() Destructor starting for taskId:" << taskId;
    logTrace() << "~KesProcess() Destructor threadId :" << currentThreadIdForLog();
    if (m_watcher) {
        logDebug() << "~KesProcess() monitor_ present, going to wait up until 15 seconds";
        if (joinWatcher(15000))
            logDebug() << "~KesProcess() KesProcessLauncher ended naturally";
        else
            logWarn() << "~KesProcess() KesProcessLauncher not responding, will force terminate it.";
    }
    logDebug() << "~KesProcess() Going to delete stdout file:" << stdoutPath;
    if (!stdoutPath.isEmpty())
        QFile::remove(stdoutPath);
    logDebug() << "~KesProcess() destructor end";
}

qint64 KesProcess::now()
{
    return monotonicSeconds();
}

void KesProcess::setTask(const QString &newTaskId, int newRequestId)
{
    taskId = newTaskId;
    requestId = newRequestId;
}

bool KesProcess::launch(const QString &newFilename, const QString &newPath, const QStringList &newArgs,
                        int newHeartbeat)
{
    heartbeat = newHeartbeat;
    launchTime = now();
    logTrace() << "KesProcess::Launch create new monitor_ threadId:" << currentThreadIdForLog() << ", taskId:" << taskId
               << ", requestId:" << requestId;
    filename = newFilename;
    args = newArgs;
    path = newPath;
    logDebug() << "KesProcess::launch filename:" << filename;
    logDebug() << "KesProcess::launch path:" << path;
    const QString stdoutName = stdoutFileName();
    logDebug() << "Going to fopen stdout filename:" << stdoutName;
    stdoutPath = stdoutName;
    m_watcher = std::make_unique<KesProcessLauncher>(ProcessCommand {filename, args, path, stdoutPath, taskId},
                                                     &m_state, m_timings);
    m_watcher->start(QThread::InheritPriority);
    return true;
}

// The parts are joined without a separator: path "/tmp/a/" and task id "7" give
// "/tmp/a/7-stdout.txt".
QString KesProcess::stdoutFileName() const
{
    return path + taskId + QLatin1String(stdoutSuffix);
}

bool KesProcess::isUsableTaskId(const QString &id)
{
    return !id.isEmpty() && isSafePathComponent(id)
        && Platform::fitsFileNameComponent(id + QLatin1String(stdoutSuffix));
}

void KesProcess::terminate(bool newHeartbeatFailure)
{
    heartbeatFailure = newHeartbeatFailure;
    logTrace() << "KesProcess::terminate() threadId :" << currentThreadIdForLog();
    if (m_watcher)
        m_watcher->SignalTermination();
    terminateRequested = true;
    logDebug() << "End of KesProcessLauncher::signalTermination()";
}

bool KesProcess::requestStop()
{
    // A process that ended by itself, even one whose watcher is still in its pause, was not stopped.
    if (terminateRequested || isTerminated() || m_state.hasExitReport())
        return false;
    stopRequested = true;
    terminate(false);
    return true;
}

void KesProcess::finishTerminateIfProcessIsStopped()
{
    logTrace() << "KesProcess::finishTerminateIfProcessIsStopped() threadId :" << currentThreadIdForLog();
    if (!isTerminated()) {
        logDebug() << "Not terminated yet...";
        return;
    }
    if (m_watcher) {
        logDebug() << "KesProcess::finishTerminateIfProcessIsStopped we can complete termination";
        m_watcher->SignalTermination();
        if (!joinWatcher(11000))
            logError() << "Failed to wait on KesProcessLauncher for 11 seconds. requestId(" << requestId << ")";
        logDebug() << "Destroyed monitor_";
    } else {
        logWarn() << "No monitor_ to terminate";
    }
    terminationFinished = true;
}

bool KesProcess::joinWatcher(unsigned long waitMs)
{
    const bool ended = m_watcher->wait(waitMs);
    if (!ended) {
        m_watcher->terminate();
        m_watcher->wait();
    }
    m_watcher.reset();
    return ended;
}

} // namespace KesHelper
