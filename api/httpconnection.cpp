#include "httpconnection.h"

#include <QDeadlineTimer>
#include <QSocketNotifier>
#include <QSslConfiguration>
#include <QSslSocket>

#include <algorithm>
#include <limits>

#include "apiresponses.h"
#include "httpresponse.h"
#include "platform.h"

namespace KesHelper {

namespace {

// Pipelined bytes that may wait behind a held request; a client that sends more is flooding.
constexpr qint64 maximumQueuedInput = 1024 * 1024;
// Bytes handed to the parser at a time; a whole request head and body always fit in two.
constexpr qint64 readChunk = 64 * 1024;
constexpr qint64 noDeadline = std::numeric_limits<qint64>::max();

} // namespace

HttpConnection::HttpConnection(qintptr socketDescriptor, const QSslConfiguration *tls, const Limits &limits,
                               RequestHandler handler, QObject *parent)
    : QObject(parent)
    , m_socket(new QSslSocket(this))
    , m_tls(tls != nullptr)
    , m_limits(limits)
    , m_handler(std::move(handler))
    , m_acceptedAt(now())
    , m_lastActivity(m_acceptedAt)
    , m_idleSince(useStamp())
{
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::CoarseTimer);
    connect(&m_timer, &QTimer::timeout, this, &HttpConnection::checkDeadlines);
    connect(m_socket, &QSslSocket::readyRead, this, [this] {
        m_lastActivity = now();
        if (m_busy && m_socket->bytesAvailable() > maximumQueuedInput)
            close();
        else
            processInput();
    });
    connect(m_socket, &QSslSocket::bytesWritten, this, [this] { m_lastActivity = now(); });
    // Qt reports the peer's end of input as a closed connection.
    // A stream's reader has nothing more to send: its end of input is its leaving.
    connect(m_socket, &QSslSocket::disconnected, this, [this] {
        if (m_streaming || !staysForAnswer())
            finish();
    });
    connect(m_socket, &QSslSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        if (m_streaming || error != QAbstractSocket::RemoteHostClosedError || !staysForAnswer())
            close();
    });
    // A client that fails the handshake gets no second chance on this connection.
    connect(m_socket, qOverload<const QList<QSslError> &>(&QSslSocket::sslErrors), this, [this] { close(); });

    if (!m_socket->setSocketDescriptor(socketDescriptor)) {
        QMetaObject::invokeMethod(this, &HttpConnection::finish, Qt::QueuedConnection);
        return;
    }
    if (tls) {
        m_socket->setSslConfiguration(*tls);
        m_socket->startServerEncryption();
    }
    armTimer();
}

HttpConnection::~HttpConnection()
{
    releaseAnswerSocket();
}

qint64 HttpConnection::now()
{
    return QDeadlineTimer::current(Qt::CoarseTimer).deadline();
}

// Fine enough that connections accepted or used one after the other never tie.
qint64 HttpConnection::useStamp()
{
    return QDeadlineTimer::current(Qt::PreciseTimer).deadlineNSecs();
}

void HttpConnection::processInput()
{
    if (m_processing || m_finished)
        return;
    m_processing = true;
    while (!m_busy && !m_closing && !m_finished) {
        HttpRequest request;
        const HttpRequestReader::Status status = m_reader.next(&request);
        if (status == HttpRequestReader::Status::NeedMore) {
            const qint64 available = m_socket->bytesAvailable();
            if (available > 0 && m_reader.bufferedBytes() < 2 * readChunk) {
                // What is there, not a whole chunk: a request is a few hundred bytes.
                m_reader.append(m_socket->read(std::min(available, readChunk)));
                if (m_requestStartedAt < 0 && m_reader.hasPartialRequest())
                    requestStarted();
                continue;
            }
            if (m_reader.takeContinueRequest()) {
                m_socket->write("HTTP/1.1 100 Continue\r\n\r\n");
                m_socket->flush();
            }
            break;
        }
        if (status == HttpRequestReader::Status::Error) {
            sendAndClose(ApiResponses::plainPage(m_reader.errorStatus()));
            break;
        }
        m_requestStartedAt = -1;
        if (m_reader.hasPartialRequest())
            requestStarted();
        m_requestVersion = request.version;
        // Clients read no body after HEAD, so an answer with one must be the last on the connection.
        m_requestKeepAlive = request.keepAlive && request.method.compare("HEAD", Qt::CaseInsensitive) != 0;
        m_busy = true;
        m_idleSince = useStamp();
        m_handler(this, request);
        if (m_busy && !m_tls && !m_finished && m_answerSocket < 0)
            m_answerSocket = Platform::duplicateSocket(m_socket->socketDescriptor());
    }
    m_processing = false;
}

void HttpConnection::respond(const HttpResponse &response)
{
    if (!m_busy || m_closing || m_finished)
        return;
    m_busy = false;
    m_lastActivity = now();
    m_idleSince = useStamp();
    // HTTP/1.0 clients get no chunks: their body ends with the connection.
    const bool http10 = m_requestVersion < 11;
    if (m_inputEnded) {
        // Nothing more can come from the peer: this answer is the last.
        m_unsent = response.serialize(!http10);
        m_closing = true;
        writeAfterEndOfInput();
        return;
    }
    releaseAnswerSocket();
    m_socket->write(response.serialize(!http10));
    answerWritten(response.closeConnection || http10);
}

void HttpConnection::answerWritten(bool closeAfter)
{
    advanceTimer();
    if (closeAfter || !m_requestKeepAlive) {
        m_closing = true;
        m_socket->disconnectFromHost();
        return;
    }
    m_socket->flush();
    // A pipelined request could not be read while this one waited: its time starts now.
    if (m_requestStartedAt >= 0)
        requestStarted();
    processInput();
}

void HttpConnection::beginStream(const HttpResponse &head)
{
    if (!m_busy || m_streaming || m_closing || m_finished)
        return;
    // A peer that has ended its input is gone for a stream: nobody waits for the events.
    if (m_inputEnded) {
        close();
        return;
    }
    releaseAnswerSocket();
    m_streaming = true;
    m_lastActivity = now();
    m_socket->write(head.serializeHead(m_requestVersion >= 11));
    m_socket->flush();
}

void HttpConnection::sendChunk(const QByteArray &data)
{
    if (!isStreaming() || data.isEmpty())
        return;
    m_socket->write(m_requestVersion >= 11 ? HttpResponse::chunk(data) : data);
    m_lastActivity = now();
    if (m_socket->bytesToWrite() > maximumStreamBacklog) {
        close();
        return;
    }
    m_socket->flush();
}

void HttpConnection::endStream()
{
    if (!isStreaming())
        return;
    m_streaming = false;
    m_busy = false;
    m_lastActivity = now();
    m_idleSince = useStamp();
    const bool http10 = m_requestVersion < 11;
    if (!http10)
        m_socket->write(HttpResponse::chunk(QByteArray()));
    answerWritten(http10);
}

void HttpConnection::sendAndClose(const HttpResponse &response)
{
    HttpResponse closing = response;
    closing.addHeader("Connection", "close");
    m_socket->write(closing.serialize());
    m_closing = true;
    m_socket->disconnectFromHost();
}

// The peer has ended its input while the connection waits for an answer: the connection stays,
// unless the peer has reset it (then nobody reads the answer).
bool HttpConnection::staysForAnswer()
{
    if (m_inputEnded)
        return true;
    if (!m_busy || m_closing || m_finished || m_answerSocket < 0 || !Platform::socketCanSend(m_answerSocket))
        return false;
    m_inputEnded = true;
    return true;
}

void HttpConnection::writeAfterEndOfInput()
{
    while (m_unsentOffset < m_unsent.size()) {
        const qint64 sent = Platform::sendOnSocket(m_answerSocket, m_unsent.constData() + m_unsentOffset,
                                                   m_unsent.size() - m_unsentOffset);
        if (sent < 0) {
            close();
            return;
        }
        if (sent == 0) {
            // The peer reads slowly: go on when the socket takes more, within the idle limit.
            if (!m_answerNotifier) {
                m_answerNotifier = new QSocketNotifier(m_answerSocket, QSocketNotifier::Write, this);
                connect(m_answerNotifier, &QSocketNotifier::activated, this, &HttpConnection::writeAfterEndOfInput);
            }
            advanceTimer();
            return;
        }
        m_unsentOffset += int(sent);
        m_lastActivity = now();
    }
    finish();
}

void HttpConnection::releaseAnswerSocket()
{
    delete m_answerNotifier;
    m_answerNotifier = nullptr;
    Platform::closeSocket(m_answerSocket);
    m_answerSocket = -1;
}

void HttpConnection::close()
{
    if (m_finished)
        return;
    m_closing = true;
    m_socket->abort();
    finish();
}

void HttpConnection::finish()
{
    if (m_finished)
        return;
    m_finished = true;
    m_timer.stop();
    releaseAnswerSocket();
    emit closed(this);
    deleteLater();
}

void HttpConnection::checkDeadlines()
{
    if (m_finished)
        return;
    const qint64 current = now();
    if (m_tls && !m_socket->isEncrypted() && current >= m_acceptedAt + m_limits.handshakeMs) {
        close();
        return;
    }
    if (m_requestStartedAt >= 0 && !m_busy && !m_closing
        && (current >= m_requestStartedAt + m_limits.requestMs
            || (!m_reader.hasCompleteHead() && current >= m_requestStartedAt + m_limits.headMs))) {
        m_requestStartedAt = -1;
        sendAndClose(ApiResponses::plainPage(408));
        // A client that reads nothing must not keep the connection: the idle limit still applies.
    }
    if (!m_busy && current >= m_lastActivity + m_limits.idleMs) {
        close();
        return;
    }
    armTimer();
}

void HttpConnection::requestStarted()
{
    m_requestStartedAt = now();
    advanceTimer();
}

qint64 HttpConnection::nextDeadline() const
{
    // A request that waits for its answer is never idle, however long the answer takes.
    qint64 deadline = m_busy ? noDeadline : m_lastActivity + m_limits.idleMs;
    if (m_tls && !m_socket->isEncrypted())
        deadline = std::min(deadline, m_acceptedAt + m_limits.handshakeMs);
    if (m_requestStartedAt >= 0 && !m_busy) {
        deadline = std::min(deadline, m_requestStartedAt + m_limits.requestMs);
        if (!m_reader.hasCompleteHead())
            deadline = std::min(deadline, m_requestStartedAt + m_limits.headMs);
    }
    return deadline;
}

void HttpConnection::armTimer()
{
    m_timerDeadline = nextDeadline();
    if (m_timerDeadline == noDeadline) {
        m_timer.stop();
        return;
    }
    m_timer.start(int(std::max<qint64>(m_timerDeadline - now(), 0)) + 1);
}

// Activity only moves deadlines later, so the timer is re-armed when it fires, not per byte; only
// a deadline that comes nearer (a request begun, an answer written) restarts it.
void HttpConnection::advanceTimer()
{
    if (m_finished)
        return;
    if (!m_timer.isActive() || nextDeadline() < m_timerDeadline)
        armTimer();
}

} // namespace KesHelper
