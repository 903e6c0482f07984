#pragma once

#include <QJsonObject>
#include <QObject>
#include <QTimer>
#include <QVector>

#include <functional>
#include <memory>
#include <optional>

#include "downloader.h"
#include "launchjob.h"
#include "taskevents.h"
#include "taskscope.h"
#include "tasktable.h"
#include "verifiedpackages.h"

namespace KesHelper {

// Launching and supervision as one service: the downloader of launches, the task table with its
// once-a-second supervision, the verified packages and the event streams of tasks. It answers the
// launch, heartbeat, status, stop and event requests, each within the caller's scope. Main thread only.
class LaunchService final : public QObject
{
    Q_OBJECT

public:
    // Called once with the launch's result code and its text (the task id when it started).
    using LaunchDone = std::function<void(int resultCode, const QString &resultText)>;

    explicit LaunchService(QObject *parent = nullptr);
    ~LaunchService() override;
    Q_DISABLE_COPY(LaunchService)

    void launch(const LaunchJob::Request &request, LaunchDone done);
    TaskTable::Heartbeat heartbeat(const QString &taskId, const TaskScope &scope);
    std::optional<QJsonObject> status(const QString &taskId, const TaskScope &scope, bool heartbeatRequested);
    QVector<QJsonObject> statuses(const TaskScope &scope) const;
    std::optional<QJsonObject> stop(const QString &taskId, const TaskScope &scope);
    TaskEventHub::Opening openEvents(const QString &taskId, const TaskScope &scope, qint64 lastEventId,
                                     std::unique_ptr<TaskEventSink> sink);

    // Launches not answered yet: a restart in place waits for them as for tasks.
    int launchesOnTheirWay() const { return m_launchesOnTheirWay; }
    bool hasTasks() const { return !m_tasks.isEmpty(); }

    // For diagnostics and tests.
    Downloader *downloader() { return &m_downloader; }
    TaskTable *tasks() { return &m_tasks; }
    const TaskTable *tasks() const { return &m_tasks; }
    TaskEventHub *events() { return &m_events; }

    // The supervision tick, once a second.
    void tick();

private:
    Downloader m_downloader;
    TaskTable m_tasks;
    VerifiedPackages m_verifiedPackages;
    TaskEventHub m_events;
    QTimer m_tick;
    int m_launchesOnTheirWay = 0;
};

} // namespace KesHelper
