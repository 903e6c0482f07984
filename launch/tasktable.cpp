#include "tasktable.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

#include "logger.h"

namespace KesHelper {

namespace {

// The end of a task's output file, as its status shows it: at most statusOutputLimit bytes, read
// from the file's end only, up to the first NUL byte. A cut never splits a UTF-8 character.
QString outputTail(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    const qint64 size = file.size();
    const bool cut = size > TaskTable::statusOutputLimit;
    // Were the limit 100, a file of 130 bytes would be read from byte 30.
    if (cut && !file.seek(size - TaskTable::statusOutputLimit))
        return QString();
    // The read is capped too, since a process that is still running may have lengthened the file
    // after its size was taken.
    QByteArray bytes = file.read(TaskTable::statusOutputLimit);
    const int end = bytes.indexOf('\0');
    if (end >= 0)
        bytes.truncate(end);
    if (cut) {
        // The continuation bytes of a character whose start lies before the cut.
        int start = 0;
        // A UTF-8 character has at most three continuation bytes, each of the form 10xxxxxx. A cut
        // after the first byte of E2 82 AC leaves 82 AC, and both are dropped; the size check
        // covers output that a leading NUL has emptied.
        while (start < 3 && start < bytes.size() && (quint8(bytes.at(start)) & 0xc0) == 0x80)
            ++start;
        bytes.remove(0, start);
    }
    return QString::fromLocal8Bit(bytes);
}

void heartbeatRefresh(KesProcess &task)
{
    task.lastHeartbeat = KesProcess::now();
}

} // namespace

TaskTable::TaskTable(const Timings &timings, QObject *parent)
    : QObject(parent)
    , m_timings(timings)
{
}

TaskTable::~TaskTable()
{
    // Launched applications outlive the helper: at shutdown their tasks are let go, neither ended
    // nor waited for (ending a task's watcher would end its process).
    for (auto &task : m_tasks)
        (void)task.release();
}

KesProcess *TaskTable::start(const QString &taskId, int requestId, const QString &executable, const QStringList &args,
                             int heartbeat, const QString &app, const QString &origin)
{
    const auto slot = std::find(m_tasks.begin(), m_tasks.end(), nullptr);
    if (slot == m_tasks.end())
        return nullptr;
    *slot = std::make_unique<KesProcess>(m_timings);
    KesProcess *task = slot->get();
    task->setTask(taskId, requestId);
    task->app = app;
    task->origin = origin;
    task->launch(executable, QFileInfo(executable).absolutePath() + QLatin1Char('/'), args, heartbeat);
    return task;
}

bool TaskTable::isEmpty() const
{
    return std::none_of(m_tasks.begin(), m_tasks.end(), [](const auto &task) { return task != nullptr; });
}

QStringList TaskTable::paths() const
{
    QStringList paths;
    for (const auto &task : m_tasks) {
        if (task)
            paths << task->path << task->filename;
    }
    return paths;
}

KesProcess *TaskTable::find(const QString &taskId, const TaskScope &scope) const
{
    for (const auto &task : m_tasks) {
        if (task && task->taskId == taskId && scope.includes(task->origin))
            return task.get();
    }
    return nullptr;
}

void TaskTable::tick()
{
    logTrace() << "HelperApp::Heartbeat threadId :" << currentThreadIdForLog();
    const qint64 now = KesProcess::now();
    for (auto &task : m_tasks) {
        if (!task)
            continue;
        if (task->heartbeat > 0) {
            const qint64 sinceHeartbeat = now - task->lastHeartbeat;
            // A process that already ended by itself has nothing left to terminate.
            if (!task->terminateRequested && !task->isTerminated() && sinceHeartbeat > task->heartbeat) {
                logInfo() << "Heartbeat timeout, going to terminate process, diff(" << int(sinceHeartbeat)
                          << ") > heartbeat(" << task->heartbeat << ")";
                task->terminate(true);
                continue;
            }
        }
        // A lapsed heartbeat or a stop request: completed once the process has ended.
        if (task->terminateRequested && !task->terminationFinished) {
            task->finishTerminateIfProcessIsStopped();
            continue;
        }
        if (task->isTerminated() && (now - task->endTime()) * 1000 > m_timings.endedTaskLifetime) {
            logDebug() << "HelperApp:() Going to cleanup old process task(" << task->taskId
                       << " from threadId:" << currentThreadIdForLog();
            task.reset();
            logTrace() << "HelperApp::heartbeat() After deleting process object from threadId:"
                       << currentThreadIdForLog();
        }
    }
}

TaskTable::Heartbeat TaskTable::heartbeat(const QString &taskId, const TaskScope &scope)
{
    logTrace() << "HelperApp::heartbeatRequest begins threadId :" << currentThreadIdForLog();
    KesProcess *task = find(taskId, scope);
    if (!task) {
        logError() << "Failed to find process with corresponding taskId";
        return Heartbeat::Unknown;
    }
    if (task->isTerminated())
        return Heartbeat::Ended;
    heartbeatRefresh(*task);
    return Heartbeat::Alive;
}

std::optional<QJsonObject> TaskTable::status(const QString &taskId, const TaskScope &scope, bool heartbeatRequested)
{
    logTrace() << "HelperApp::taskStatusRequest begins threadId :" << currentThreadIdForLog();
    KesProcess *task = find(taskId, scope);
    if (!task)
        return std::nullopt;
    const QJsonObject status = taskStatus(*task);
    if (heartbeatRequested) {
        logDebug() << "Going to Heartbeat refresh this task:" << taskId;
        heartbeatRefresh(*task);
    }
    return status;
}

QVector<QJsonObject> TaskTable::statuses(const TaskScope &scope) const
{
    logTrace() << "HelperApp::taskStatusRequest begins threadId :" << currentThreadIdForLog();
    QVector<QJsonObject> statuses;
    for (const auto &task : m_tasks) {
        if (task && scope.includes(task->origin))
            statuses.append(taskStatus(*task));
    }
    return statuses;
}

std::optional<QJsonObject> TaskTable::stop(const QString &taskId, const TaskScope &scope)
{
    KesProcess *task = find(taskId, scope);
    if (!task) {
        logInfo() << "No task to stop with taskId:" << taskId;
        return std::nullopt;
    }
    if (task->requestStop())
        logInfo() << "Stopping task on request, taskId:" << taskId;
    return taskStatus(*task);
}

QString TaskTable::taskStatusJson(const KesProcess &task)
{
    return QString::fromUtf8(QJsonDocument(taskStatus(task)).toJson(QJsonDocument::Compact));
}

QJsonObject TaskTable::taskStatus(const KesProcess &task, bool withOutput)
{
    const ProcessReport report = task.report();
    QJsonObject status;
    status.insert(QStringLiteral("app"), task.app);
    if (report.endTime.isValid())
        status.insert(QStringLiteral("endTime"), report.endTime.toString(Qt::ISODateWithMs));
    if (report.exited)
        status.insert(QStringLiteral("exitCode"), report.exitCode);
    if (!report.exitSignal.isEmpty())
        status.insert(QStringLiteral("exitSignal"), report.exitSignal);
    status.insert(QStringLiteral("filename"), task.filename);
    status.insert(QStringLiteral("heartbeat"), task.heartbeat);
    if (task.heartbeat > 0)
        status.insert(QStringLiteral("heartbeatFailure"), task.heartbeatFailure);
    if (report.pid > 0 && task.isRunning())
        status.insert(QStringLiteral("pid"), report.pid);
    status.insert(QStringLiteral("running"), task.isRunning());
    if (report.startTime.isValid())
        status.insert(QStringLiteral("startTime"), report.startTime.toString(Qt::ISODateWithMs));
    if (withOutput)
        status.insert(QStringLiteral("stdout"), outputTail(task.stdoutFileName()));
    status.insert(QStringLiteral("stopRequested"), task.stopRequested);
    status.insert(QStringLiteral("taskId"), task.taskId);
    status.insert(QStringLiteral("terminated"), task.isTerminated());
    return status;
}

QJsonArray TaskTable::overview() const
{
    const qint64 now = KesProcess::now();
    QJsonArray tasks;
    for (const auto &task : m_tasks) {
        if (!task)
            continue;
        QString state = QStringLiteral("starting");
        if (task->isTerminated())
            state = QStringLiteral("ended");
        else if (task->terminateRequested)
            state = QStringLiteral("terminating");
        else if (task->isRunning())
            state = QStringLiteral("running");
        QJsonObject entry;
        entry.insert(QStringLiteral("taskId"), task->taskId);
        entry.insert(QStringLiteral("app"), task->app);
        entry.insert(QStringLiteral("origin"), task->origin);
        entry.insert(QStringLiteral("state"), state);
        entry.insert(QStringLiteral("pid"), task->processId());
        entry.insert(QStringLiteral("ageSeconds"), std::max<qint64>(now - task->launchTime, 0));
        tasks.append(entry);
    }
    return tasks;
}

} // namespace KesHelper
