#pragma once

#include <QObject>
#include <QTimer>

#include <functional>

#include "httprequestreader.h"
#include "timings.h"

class QSocketNotifier;
class QSslConfiguration;
class QSslSocket;

namespace KesHelper {

struct HttpResponse;

// One client connection: TLS or plain, requests read one at a time (a pipelined request waits
// until the one before it is answered), answers written in order. A request is answered at once
// or held and answered later, however long that takes; a plain-HTTP peer that ends its sending
// after the request (a half-close) still gets the answer. Closes itself when idle, when a request
// head, a request or a TLS handshake takes too long, and after bad input.
class HttpConnection final : public QObject
{
    Q_OBJECT

public:
    using RequestHandler = std::function<void(HttpConnection *, const HttpRequest &)>;

    // The process's timings unless a test sets its own.
    struct Limits
    {
        // No network activity while no request waits for its answer.
        int idleMs = Timings::current().apiIdle;
        // From the first byte of a request to the end of its head, and to its last byte.
        int headMs = Timings::current().apiHead;
        int requestMs = Timings::current().apiRequest;
        // From the connection to the end of the TLS handshake.
        int handshakeMs = Timings::current().apiHandshake;
    };

    // tls: the server configuration, or null for plain HTTP.
    HttpConnection(qintptr socketDescriptor, const QSslConfiguration *tls, const Limits &limits,
                   RequestHandler handler, QObject *parent = nullptr);
    ~HttpConnection() override;
    Q_DISABLE_COPY(HttpConnection)

    bool isOpen() const { return !m_finished; }

    // Answers the current request; the next pipelined request is read afterwards.
    void respond(const HttpResponse &response);

    // A long answer to the current request (an event stream): the head now, the body in chunks
    // as they come, then its end; the next pipelined request is read afterwards. A stream is never
    // idle, ends when the peer closes or ends its input, and is closed when the peer reads so
    // slowly that maximumStreamBacklog bytes wait to be sent.
    static constexpr qint64 maximumStreamBacklog = 4 * 1024 * 1024;
    void beginStream(const HttpResponse &head);
    bool isStreaming() const { return m_streaming && !m_finished; }
    void sendChunk(const QByteArray &data);
    void endStream();

    // A request is with the handler and not answered yet.
    bool isWaitingForAnswer() const { return m_busy; }
    // Since when the connection has been of no use: its start, or the last request taken or
    // answered; the bytes of a request that never completes do not count as use. A time stamp
    // to compare with those of other connections.
    qint64 idleSince() const { return m_idleSince; }

    // Ends the connection at once; closed() follows.
    void close();

signals:
    // Emitted once when the connection has ended, whatever ended it; the object deletes itself.
    void closed(HttpConnection *connection);

private:
    void processInput();
    void sendAndClose(const HttpResponse &response);
    // After the current request's answer has been written: the next request, or the close.
    void answerWritten(bool closeAfter);
    bool staysForAnswer();
    void writeAfterEndOfInput();
    void releaseAnswerSocket();
    void checkDeadlines();
    qint64 nextDeadline() const;
    void armTimer();
    void advanceTimer();
    void requestStarted();
    void finish();
    static qint64 now();
    static qint64 useStamp();

    QSslSocket *m_socket;
    bool m_tls;
    Limits m_limits;
    RequestHandler m_handler;
    HttpRequestReader m_reader;
    QTimer m_timer;
    qint64 m_acceptedAt;
    qint64 m_lastActivity;
    qint64 m_idleSince;
    qint64 m_requestStartedAt = -1;
    qint64 m_timerDeadline = 0;
    int m_requestVersion = 11;
    bool m_requestKeepAlive = true;
    bool m_busy = false; // a request is with the handler and not answered yet
    bool m_streaming = false; // its answer is a stream under way
    bool m_processing = false;
    bool m_closing = false;
    bool m_finished = false;
    // While a plain connection waits for an answer: a second descriptor of its socket, since Qt
    // closes its own at the peer's end of input. After that end the answer goes out through it.
    qintptr m_answerSocket = -1;
    bool m_inputEnded = false;
    QSocketNotifier *m_answerNotifier = nullptr;
    QByteArray m_unsent;
    int m_unsentOffset = 0;
};

} // namespace KesHelper
