#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <array>
#include <memory>
#include <optional>

#include "kesprocess.h"
#include "taskscope.h"
#include "timings.h"

namespace KesHelper {

// The 32 task slots, the once-a-second supervision that ends tasks whose heartbeat lapsed and
// forgets ended ones, and the answers to heartbeat, task-status and stop requests. Each request
// sees the tasks of its scope only: another origin's task is answered as none. Main thread only.
class TaskTable final : public QObject
{
    Q_OBJECT

public:
    static constexpr int slotCount = 32;
    // A task's status carries at most this many bytes of its output, the last ones: a task that
    // printed 100 MB would otherwise make every status answer as large, and hold up the main thread
    // (and with it every heartbeat) while it is read.
    static constexpr qint64 statusOutputLimit = 1048576;

    enum class Heartbeat {
        Alive, // refreshed
        Ended, // the task's process has ended
        Unknown, // no task of that id in the scope
    };

    // Ended tasks stay listed for the timings' endedTaskLifetime; the tasks' watchers use them too.
    explicit TaskTable(const Timings &timings = Timings::current(), QObject *parent = nullptr);
    // Leaves running tasks alone.
    ~TaskTable() override;
    Q_DISABLE_COPY(TaskTable)

    void setEndedTaskLifetime(int milliseconds) { m_timings.endedTaskLifetime = milliseconds; }

    // Starts the executable as a new task in the first free slot; null when all slots are taken.
    // app: the application's name in the launch request, shown in the status; origin: of the page
    // that launched it, empty for a native tool.
    KesProcess *start(const QString &taskId, int requestId, const QString &executable, const QStringList &args,
                      int heartbeat, const QString &app = QString(), const QString &origin = QString());
    bool isEmpty() const;
    // The working folders and executables of the listed tasks, running or ended: an ended task's
    // status still shows the output file in its folder until the task is forgotten.
    QStringList paths() const;

    // The supervision tick.
    void tick();
    Heartbeat heartbeat(const QString &taskId, const TaskScope &scope = TaskScope::all());
    // The status of the first task of that id in the scope, none without one. heartbeatRequested:
    // it is a heartbeat too.
    std::optional<QJsonObject> status(const QString &taskId, const TaskScope &scope, bool heartbeatRequested);
    // The status of each task in the scope, in slot order.
    QVector<QJsonObject> statuses(const TaskScope &scope) const;
    // Ends the task's process as a lapsed heartbeat does (KesProcess::requestStop); the task's
    // status, none without one. The task is the one a status request for the id shows.
    std::optional<QJsonObject> stop(const QString &taskId, const TaskScope &scope = TaskScope::all());
    // The first task of that id in the scope; null without one.
    KesProcess *find(const QString &taskId, const TaskScope &scope = TaskScope::all()) const;

    // withOutput false leaves "stdout" out (an event stream sends the output apart).
    static QJsonObject taskStatus(const KesProcess &task, bool withOutput = true);
    static QString taskStatusJson(const KesProcess &task);
    // The listed tasks for diagnostics: taskId, app, origin, state ("starting", "running",
    // "terminating", "ended"), pid (0 before the start) and ageSeconds since the launch.
    QJsonArray overview() const;

private:
    std::array<std::unique_ptr<KesProcess>, slotCount> m_tasks;
    Timings m_timings;
};

} // namespace KesHelper
