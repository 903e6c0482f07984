#pragma once

#include <QJsonArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <array>
#include <memory>

#include "kesprocess.h"
#include "timings.h"

namespace KesHelper {

// The 32 task slots, the once-a-second supervision that ends tasks whose heartbeat lapsed and
// forgets ended ones, and the answers to heartbeat, task-status and stop requests. Main thread only.
class TaskTable final : public QObject
{
    Q_OBJECT

public:
    static constexpr int slotCount = 32;
    // A task's status carries at most this many bytes of its output, the last ones: a task that
    // printed 100 MB would otherwise make every status answer as large, and hold up the main thread
    // (and with it every heartbeat) while it is read.
    static constexpr qint64 statusOutputLimit = 1048576;

    // Result codes of heartbeat and task-status answers.
    enum Result {
        TaskAlive = 0,
        TaskEnded = 1000,
        TaskUnknown = 2000,
        TaskStatusUnknown = 404,
    };

    struct Answer
    {
        int code = TaskAlive;
        QString text;
    };

    // Ended tasks stay listed for the timings' endedTaskLifetime; the tasks' watchers use them too.
    explicit TaskTable(const Timings &timings, QObject *parent = nullptr);
    // Leaves running tasks alone.
    ~TaskTable() override;
    Q_DISABLE_COPY(TaskTable)

    void setEndedTaskLifetime(int milliseconds) { m_timings.endedTaskLifetime = milliseconds; }

    // Starts the executable as a new task in the first free slot; null when all slots are taken.
    // app: the application's name in the launch request, shown in the status.
    KesProcess *start(const QString &taskId, int requestId, const QString &executable, const QStringList &args,
                      int heartbeat, const QString &app = QString());
    bool isEmpty() const;
    // The working folders and executables of the listed tasks, running or ended: an ended task's
    // status still shows the output file in its folder until the task is forgotten.
    QStringList paths() const;

    // The supervision tick.
    void tick();
    Answer heartbeat(const QString &taskId);
    // One task's status document, or all tasks' ({"tasks": [...]}) for an empty id.
    Answer status(const QString &taskId, bool heartbeatRequested);
    // Ends the task's process as a lapsed heartbeat does (KesProcess::requestStop); the task's
    // status document, or TaskStatusUnknown with an empty text. The task is the one a status
    // request for the id shows.
    Answer stop(const QString &taskId);

    static QString taskStatusJson(const KesProcess &task);
    // The listed tasks for diagnostics: taskId, app, origin, state ("starting", "running",
    // "terminating", "ended"), pid (0 before the start) and ageSeconds since the launch.
    QJsonArray overview() const;

private:
    KesProcess *find(const QString &taskId) const;

    std::array<std::unique_ptr<KesProcess>, slotCount> m_tasks;
    Timings m_timings;
};

} // namespace KesHelper
