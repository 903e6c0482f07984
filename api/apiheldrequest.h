#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>

#include <atomic>
#include <functional>
#include <memory>

namespace KesHelper {

class HttpConnection;
struct HttpResponse;

// The API thread's side of one held request (ApiReply is the backend's): the connection it answers,
// the origin its answer carries, and whether it still counts among the waiting requests.
class ApiHeldRequest final : public QObject
{
    Q_OBJECT

public:
    enum class Kind {
        Launch, // counted among the waiting launches
        Short, // heartbeats, task status and stops, diagnostics; and an event stream until it begins
    };

    // Made in the API thread; deleted there (deleteLater) once nobody holds it.
    static std::shared_ptr<ApiHeldRequest> create(Kind kind, int requestId, HttpConnection *connection,
                                                  const QByteArray &originValue, bool streamRequest = false);
    Q_DISABLE_COPY(ApiHeldRequest)

    Kind kind() const { return m_kind; }
    int requestId() const { return m_requestId; }
    const QByteArray &originValue() const { return m_originValue; }
    bool isOpen() const { return m_open.load(std::memory_order_acquire); }
    // Asked for an event stream; and the stream has begun and goes on.
    bool isStreamRequest() const { return m_streamRequest; }
    bool isStreaming() const { return m_streaming && isOpen(); }

    // API thread only. The first answer is written, later ones and those after the close dropped.
    void respond(const HttpResponse &response);
    void beginStream(const HttpResponse &head);
    void sendChunk(const QByteArray &chunk);
    void endStream();
    // The connection has gone; the backend's later answer is dropped.
    void connectionClosed();

    // Completes the application's part of the diagnostics document with the API's.
    std::function<QByteArray(const QJsonObject &)> completeDiagnostics;

signals:
    // No longer waiting for an answer (answered, turned into a stream, or its connection gone).
    void released(KesHelper::ApiHeldRequest *request);
    // A stream that had begun has ended, by its end or its connection's.
    void streamEnded(KesHelper::ApiHeldRequest *request);

private:
    ApiHeldRequest(Kind kind, int requestId, HttpConnection *connection, const QByteArray &originValue,
                   bool streamRequest);
    void release();
    // The first answer, to a connection that is still there: true once.
    bool takeAnswer();

    const Kind m_kind;
    const bool m_streamRequest;
    const int m_requestId;
    QPointer<HttpConnection> m_connection;
    const QByteArray m_originValue;
    std::atomic<bool> m_open {true};
    bool m_answered = false;
    bool m_streaming = false;
    bool m_released = false;
};

} // namespace KesHelper
