#include "appbackend.h"

#include "apireply.h"
#include "launchservice.h"
#include "logger.h"

namespace KesHelper {

namespace {

// A task's event stream, sent through the API's reply.
class ReplySink final : public TaskEventSink
{
public:
    explicit ReplySink(ApiReply reply)
        : m_reply(std::move(reply))
    {
    }

    bool isOpen() const override { return m_reply.isOpen(); }
    void begin() override { m_reply.beginStream(); }
    void send(const TaskEvent &event) override { m_reply.sendEvent(TaskEvent::name(event.kind), event.data, event.id); }
    void end() override { m_reply.endStream(); }

private:
    ApiReply m_reply;
};

} // namespace

AppBackend::AppBackend(LaunchService *launches, Application application)
    : m_launches(launches)
    , m_application(std::move(application))
{
}

void AppBackend::launch(const LaunchRequest &request, ApiReply reply)
{
    const LaunchJob::Request job {reply.requestId(), request.manifestUrl, request.app, request.args,
                                  request.taskId,    request.heartbeat,   request.origin};
    m_launches->launch(job, [reply](int resultCode, const QString &resultText) {
        reply.answer(LaunchResult {resultCode, resultText});
    });
}

void AppBackend::heartbeat(const TaskRequest &request, ApiReply reply)
{
    const TaskTable::Heartbeat result = m_launches->heartbeat(request.taskId, request.scope);
    switch (result) {
    case TaskTable::Heartbeat::Alive:
        logDebug() << "Going to emit heartbeatResponse with resultText:" << "Success";
        reply.answer(HeartbeatResult::Alive);
        return;
    case TaskTable::Heartbeat::Ended:
        logDebug() << "Going to emit heartbeatResponse with resultText:" << "Process is terminated";
        reply.answer(HeartbeatResult::Ended);
        return;
    case TaskTable::Heartbeat::Unknown:
        break;
    }
    logDebug() << "Going to emit heartbeatResponse with resultText:" << "Failed to find process with corresponding taskId";
    reply.answer(HeartbeatResult::Unknown);
}

void AppBackend::taskStatus(const TaskRequest &request, ApiReply reply)
{
    const std::optional<QJsonObject> status =
        m_launches->status(request.taskId, request.scope, request.heartbeatRequested);
    logDebug() << "Going to emit taskStatusResponse";
    reply.answer(TaskAnswer {status.has_value(), status.value_or(QJsonObject())});
}

void AppBackend::taskList(const TaskScope &scope, ApiReply reply)
{
    const TaskList list {m_launches->statuses(scope)};
    logDebug() << "Going to emit taskStatusResponse";
    reply.answer(list);
}

void AppBackend::taskStop(const TaskRequest &request, ApiReply reply)
{
    const std::optional<QJsonObject> status = m_launches->stop(request.taskId, request.scope);
    logDebug() << "Going to emit taskStopResponse";
    reply.answer(TaskAnswer {status.has_value(), status.value_or(QJsonObject())});
}

void AppBackend::taskEvents(const TaskEventsRequest &request, ApiReply reply)
{
    switch (m_launches->openEvents(request.taskId, request.scope, request.lastEventId,
                                   std::make_unique<ReplySink>(reply))) {
    case TaskEventHub::Opening::Opened:
        return;
    case TaskEventHub::Opening::UnknownTask:
        reply.refuse(StreamRefusal::UnknownTask);
        return;
    case TaskEventHub::Opening::TooManyStreams:
        reply.refuse(StreamRefusal::TooManyStreams);
        return;
    }
}

void AppBackend::diagnostics(ApiReply reply)
{
    reply.answerDiagnostics(m_application.diagnostics ? m_application.diagnostics() : QJsonObject());
}

void AppBackend::settingsSaved()
{
    if (m_application.settingsSaved)
        m_application.settingsSaved();
}

} // namespace KesHelper
