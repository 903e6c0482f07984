#include "apiheldrequest.h"

#include "httpconnection.h"
#include "httpresponse.h"
#include "logger.h"

namespace KesHelper {

ApiHeldRequest::ApiHeldRequest(Kind kind, int requestId, HttpConnection *connection, const QByteArray &originValue,
                               bool streamRequest)
    : m_kind(kind)
    , m_streamRequest(streamRequest)
    , m_requestId(requestId)
    , m_connection(connection)
    , m_originValue(originValue)
{
}

std::shared_ptr<ApiHeldRequest> ApiHeldRequest::create(Kind kind, int requestId, HttpConnection *connection,
                                                       const QByteArray &originValue, bool streamRequest)
{
    // The last holder may be the backend's thread: the object goes in its own thread.
    return std::shared_ptr<ApiHeldRequest>(new ApiHeldRequest(kind, requestId, connection, originValue, streamRequest),
                                           [](ApiHeldRequest *request) { request->deleteLater(); });
}

bool ApiHeldRequest::takeAnswer()
{
    if (m_answered)
        return false;
    m_answered = true;
    if (isOpen() && m_connection && m_connection->isOpen())
        return true;
    logError() << "Cannot provide response for requestId" << m_requestId;
    release();
    return false;
}

void ApiHeldRequest::release()
{
    if (m_released)
        return;
    m_released = true;
    emit released(this);
}

void ApiHeldRequest::respond(const HttpResponse &response)
{
    if (!takeAnswer())
        return;
    m_open.store(false, std::memory_order_release);
    release();
    m_connection->respond(response);
}

void ApiHeldRequest::beginStream(const HttpResponse &head)
{
    if (!takeAnswer())
        return;
    m_streaming = true;
    release();
    m_connection->beginStream(head);
}

void ApiHeldRequest::sendChunk(const QByteArray &chunk)
{
    if (isStreaming() && m_connection && m_connection->isStreaming())
        m_connection->sendChunk(chunk);
}

void ApiHeldRequest::endStream()
{
    if (!isStreaming())
        return;
    m_open.store(false, std::memory_order_release);
    if (m_connection && m_connection->isStreaming())
        m_connection->endStream();
    emit streamEnded(this);
}

void ApiHeldRequest::connectionClosed()
{
    const bool wasOpen = m_open.exchange(false, std::memory_order_acq_rel);
    m_connection = nullptr;
    release();
    if (wasOpen && m_streaming)
        emit streamEnded(this);
}

} // namespace KesHelper
