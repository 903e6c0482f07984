#pragma once

#include <QByteArray>
#include <QJsonObject>

#include <QMetaObject>

#include <memory>

#include "apibackend.h"
#include "apiheldrequest.h"

namespace KesHelper {

// The answer to one request that the backend holds, as a response writer: copied freely and used
// from any thread; each call goes to the API thread as a queued call, where the connection lives.
// A short request is answered once (the first answer counts); a stream is begun, sent events and
// ended. Whatever comes after the connection has gone is dropped there.
class ApiReply
{
public:
    // A reply that goes nowhere.
    ApiReply() = default;
    explicit ApiReply(std::shared_ptr<ApiHeldRequest> request);

    // The number of the request in the log's lines.
    int requestId() const;
    // The connection still waits for this answer or takes this stream (any thread; a moment late).
    bool isOpen() const;

    void answer(const LaunchResult &result) const;
    void answer(HeartbeatResult result) const;
    // A task's status, or its stop.
    void answer(const TaskAnswer &answer) const;
    void answer(const TaskList &list) const;
    // The application's part of the diagnostics document.
    void answerDiagnostics(const QJsonObject &applicationPart) const;

    // An event stream: the answer's head, then events, each a chunk; id -1 sends none.
    void refuse(StreamRefusal refusal) const;
    void beginStream() const;
    void sendEvent(const QByteArray &name, const QJsonObject &data, qint64 id = -1) const;
    void endStream() const;

private:
    // A queued call into the API thread; the request object lives as long as the call needs it,
    // whoever lets go of it first.
    template <typename Call>
    void post(Call call) const
    {
        if (m_request)
            QMetaObject::invokeMethod(
                m_request.get(), [request = m_request, call] { call(*request); }, Qt::QueuedConnection);
    }

    std::shared_ptr<ApiHeldRequest> m_request;
};

} // namespace KesHelper
