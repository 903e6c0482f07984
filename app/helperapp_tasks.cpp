// Task supervision: heartbeats, the one-second tick that ends lapsed tasks and forgets ended ones,
// and the task status documents.

#include "helperapp.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include "kesprocess.h"
#include "logger.h"

namespace KesHelper {

namespace {

// The end of a task's output file, as its status shows it: at most statusOutputLimit bytes, read
// from the file's end only, up to the first NUL byte. A cut never splits a UTF-8 character.
QString outputTail(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened gives an empty string, so the status is still built, with an
    // empty stdout field.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    const qint64 size = file.size();
    const bool cut = size > HelperApp::statusOutputLimit;
    if (cut && !file.seek(size - HelperApp::statusOutputLimit))
        return QString();
    // The task may still be writing: bounding the read keeps output added after size() was taken
    // from pushing the result past the limit.
    QByteArray bytes = file.read(HelperApp::statusOutputLimit);
    const int end = bytes.indexOf('\0');
    if (end >= 0)
        bytes.truncate(end);
    if (cut) {
        // The continuation bytes of a character whose start lies before the cut.
        int start = 0;
        // A UTF-8 character has at most three continuation bytes, hence the bound of 3. If the cut
        // falls after the first byte of E2 82 AC, the tail begins with 82 AC, start becomes 2 and
        // both bytes are dropped.
        while (start < 3 && start < bytes.size() && (quint8(bytes.at(start)) & 0xc0) == 0x80)
            ++start;
        bytes.remove(0, start);
    }
    return QString::fromLocal8Bit(bytes);
}

} // namespace

void HelperApp::heartbeatRefresh(KesProcess &task)
{
    task.lastHeartbeat = KesProcess::now();
}

// Skips free slots and returns the first match in slot order, or nullptr. The pointer is borrowed:
// heartbeat() may delete the task on a later tick, so it must not be kept.
KesProcess *HelperApp::findTask(const QString &taskId) const
{
    for (KesProcess *task : m_tasks) {
        if (task && task->taskId == taskId)
            return task;
    }
    return nullptr;
}

void HelperApp::heartbeat()
{
    logTrace() << "HelperApp::Heartbeat threadId :" << currentThreadIdForLog();
    const qint64 now = KesProcess::now();
    // A reference to the slot itself: setting it to null below frees the slot for startTask(),
    // which searches for a null entry.
    for (KesProcess *&task : m_tasks) {
        if (!task)
            continue;
        if (task->heartbeat > 0) {
            // With a heartbeat of 30 and the last refresh at 100, a tick at 130 leaves the task
            // alone (30 is not above 30) and one at 131 terminates it. A heartbeat of 0 or less
            // turns this time-out off.
            const qint64 sinceHeartbeat = now - task->lastHeartbeat;
            // A process that already ended by itself has nothing left to terminate.
            if (!task->terminateRequested && !task->isTerminated() && sinceHeartbeat > task->heartbeat) {
                // The cast picks the logger's int overload, which prints decimal; a qint64 would
                // be printed in hexadecimal.
                logInfo() << "Heartbeat timeout, going to terminate process, diff(" << int(sinceHeartbeat)
                          << ") > heartbeat(" << task->heartbeat << ")";
                task->terminate(true);
                continue;
            }
            // Until the termination is finished, the continue keeps the task from being deleted
            // below; each tick tries again.
            if (task->terminateRequested && !task->terminationFinished) {
                task->finishTerminateIfProcessIsStopped();
                continue;
            }
        }
        // An ended task stays in its slot for endedTaskLifetime, so late requests still get its
        // state and output. After that its id is reported as unknown.
        if (task->isTerminated() && now - task->endTime > endedTaskLifetime) {
            logDebug() << "HelperApp:() Going to cleanup old process task(" << task->taskId
                       << " from threadId:" << currentThreadIdForLog();
            delete task;
            task = nullptr;
            logTrace() << "HelperApp::heartbeat() After deleting process object from threadId:"
                       << currentThreadIdForLog();
        }
    }
}

void HelperApp::heartbeatRequest(int requestId, QString taskId)
{
    logTrace() << "HelperApp::heartbeatRequest begins threadId :" << currentThreadIdForLog();
    int code = TaskAlive;
    QString text = QStringLiteral("Success");
    if (KesProcess *task = findTask(taskId)) {
        if (task->isTerminated()) {
            code = TaskEnded;
            text = QStringLiteral("Process is terminated");
        } else {
            heartbeatRefresh(*task);
        }
    } else {
        logError() << "Failed to find process with corresponding taskId";
        code = TaskUnknown;
        text = QStringLiteral("Failed to find process with corresponding taskId");
    }
    logDebug() << "Going to emit heartbeatResponse with resultText:" << text;
    emit heartbeatResponse(requestId, code, text);
}

void HelperApp::taskStatusRequest(int requestId, QString taskId, bool heartbeatRequested)
{
    logTrace() << "HelperApp::taskStatusRequest begins threadId :" << currentThreadIdForLog();
    // An empty id asks for all tasks, wrapped as {"tasks": [...]}; a given id yields the bare
    // object of the first match, without the wrapper.
    const bool allTasks = taskId.isEmpty();
    QString text = allTasks ? QStringLiteral("{\"tasks\": [") : QString();
    bool listed = false;
    for (KesProcess *task : m_tasks) {
        if (!task || (!allTasks && task->taskId != taskId))
            continue;
        if (listed)
            text += QLatin1Char(',');
        text += taskStatusJson(*task);
        listed = true;
        if (heartbeatRequested) {
            logDebug() << "Going to Heartbeat refresh this task:" << taskId;
            // Unlike heartbeatRequest(), this refreshes ended tasks too; their removal is not
            // delayed, as it depends on endTime.
            heartbeatRefresh(*task);
        }
        if (!allTasks)
            break;
    }
    if (allTasks)
        text += QLatin1String("]}");
    // Having no tasks at all is still a success, with an empty list; only a given id that matches
    // nothing yields TaskStatusUnknown, with empty text.
    const int code = !allTasks && !listed ? TaskStatusUnknown : TaskAlive;
    logDebug() << "Going to emit taskStatusResponse";
    emit taskStatusResponse(requestId, code, text);
}

QString HelperApp::taskStatusJson(const KesProcess &task)
{
    // QJsonObject escapes quotes and line breaks in the task's output, which lets
    // taskStatusRequest() join the results as plain text.
    QJsonObject status;
    status.insert(QStringLiteral("filename"), task.filename);
    status.insert(QStringLiteral("heartbeat"), task.heartbeat);
    if (task.heartbeat > 0)
        status.insert(QStringLiteral("heartbeatFailure"), task.heartbeatFailure);
    status.insert(QStringLiteral("running"), task.running.load());
    status.insert(QStringLiteral("stdout"), outputTail(task.stdoutFileName()));
    status.insert(QStringLiteral("taskId"), task.taskId);
    status.insert(QStringLiteral("terminated"), task.isTerminated());
    return QString::fromUtf8(QJsonDocument(status).toJson(QJsonDocument::Compact));
}

} // namespace KesHelper
