#include "apireply.h"

#include "apiresponses.h"

namespace KesHelper {

ApiReply::ApiReply(std::shared_ptr<ApiHeldRequest> request)
    : m_request(std::move(request))
{
}

int ApiReply::requestId() const
{
    return m_request ? m_request->requestId() : 0;
}

bool ApiReply::isOpen() const
{
    return m_request && m_request->isOpen();
}

void ApiReply::answer(const LaunchResult &result) const
{
    post([result](ApiHeldRequest &request) {
        request.respond(ApiResponses::launchAnswer(result, request.originValue()));
    });
}

void ApiReply::answer(HeartbeatResult result) const
{
    post([result](ApiHeldRequest &request) {
        request.respond(ApiResponses::heartbeatAnswer(result, request.originValue()));
    });
}

void ApiReply::answer(const TaskAnswer &answer) const
{
    post([answer](ApiHeldRequest &request) {
        request.respond(ApiResponses::taskAnswer(answer, request.originValue()));
    });
}

void ApiReply::answer(const TaskList &list) const
{
    post([list](ApiHeldRequest &request) {
        request.respond(ApiResponses::taskListAnswer(list, request.originValue()));
    });
}

void ApiReply::answerDiagnostics(const QJsonObject &applicationPart) const
{
    post([applicationPart](ApiHeldRequest &request) {
        const QByteArray document = request.completeDiagnostics ? request.completeDiagnostics(applicationPart)
                                                                : QByteArray();
        request.respond(ApiResponses::json(request.originValue(), document, true));
    });
}

void ApiReply::refuse(StreamRefusal refusal) const
{
    post([refusal](ApiHeldRequest &request) {
        request.respond(ApiResponses::errorPage(refusal == StreamRefusal::UnknownTask ? 404 : 429,
                                                request.originValue()));
    });
}

void ApiReply::beginStream() const
{
    post([](ApiHeldRequest &request) { request.beginStream(ApiResponses::eventStreamHead(request.originValue())); });
}

void ApiReply::sendEvent(const QByteArray &name, const QJsonObject &data, qint64 id) const
{
    // Formatted here, in the sender's thread: the API thread only writes.
    const QByteArray event = ApiResponses::serverSentEvent(name, data, id);
    post([event](ApiHeldRequest &request) { request.sendChunk(event); });
}

void ApiReply::endStream() const
{
    post([](ApiHeldRequest &request) { request.endStream(); });
}

} // namespace KesHelper
