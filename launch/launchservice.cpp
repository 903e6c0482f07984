#include "launchservice.h"

namespace KesHelper {

LaunchService::LaunchService(QObject *parent)
    : QObject(parent)
    , m_events(&m_tasks)
{
    m_tick.setInterval(1000);
    connect(&m_tick, &QTimer::timeout, this, &LaunchService::tick);
    m_tick.start();
}

// The streams end before the table they follow.
LaunchService::~LaunchService() = default;

void LaunchService::launch(const LaunchJob::Request &request, LaunchDone done)
{
    auto *job = new LaunchJob(request, {&m_downloader, &m_tasks, &m_verifiedPackages});
    ++m_launchesOnTheirWay;
    m_events.launchBegun(job, request.taskId, request.origin);
    connect(job, &LaunchJob::progress, this,
            [this, job](const LaunchProgress &progress) { m_events.launchProgress(job, progress); });
    connect(job, &LaunchJob::finished, this,
            [this, job, done = std::move(done)](int, int resultCode, const QString &resultText) {
                --m_launchesOnTheirWay;
                m_events.launchEnded(job, resultCode, resultText);
                if (done)
                    done(resultCode, resultText);
            });
    job->start();
}

TaskTable::Heartbeat LaunchService::heartbeat(const QString &taskId, const TaskScope &scope)
{
    return m_tasks.heartbeat(taskId, scope);
}

std::optional<QJsonObject> LaunchService::status(const QString &taskId, const TaskScope &scope,
                                                 bool heartbeatRequested)
{
    return m_tasks.status(taskId, scope, heartbeatRequested);
}

QVector<QJsonObject> LaunchService::statuses(const TaskScope &scope) const
{
    return m_tasks.statuses(scope);
}

std::optional<QJsonObject> LaunchService::stop(const QString &taskId, const TaskScope &scope)
{
    std::optional<QJsonObject> status = m_tasks.stop(taskId, scope);
    // Its streams tell the stop at once, not at the next tick.
    if (status)
        m_events.update();
    return status;
}

TaskEventHub::Opening LaunchService::openEvents(const QString &taskId, const TaskScope &scope, qint64 lastEventId,
                                                std::unique_ptr<TaskEventSink> sink)
{
    return m_events.open(taskId, scope, lastEventId, std::move(sink));
}

void LaunchService::tick()
{
    m_events.refreshHeartbeats();
    m_tasks.tick();
    m_events.update();
}

} // namespace KesHelper
