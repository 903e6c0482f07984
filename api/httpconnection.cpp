#include "httpconnection.h"

#include <QDeadlineTimer>
#include <QSslConfiguration>
#include <QSslSocket>

#include <algorithm>

#include "apiresponses.h"
#include "httpresponse.h"

namespace KesHelper {

namespace {

// Pipelined bytes that may wait behind a held request; a client that sends more is flooding.
constexpr qint64 maximumQueuedInput = 1024 * 1024;
// Bytes handed to the parser at a time; a whole request head and body always fit in two.
constexpr qint64 readChunk = 64 * 1024;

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
    connect(m_socket, &QSslSocket::disconnected, this, &HttpConnection::finish);
    connect(m_socket, &QSslSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) { close(); });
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

HttpConnection::~HttpConnection() = default;

qint64 HttpConnection::now()
{
    return QDeadlineTimer::current(Qt::CoarseTimer).deadline();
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
            if (m_socket->bytesAvailable() > 0 && m_reader.bufferedBytes() < 2 * readChunk) {
                m_reader.append(m_socket->read(readChunk));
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
        m_handler(this, request);
    }
    m_processing = false;
}

void HttpConnection::respond(const HttpResponse &response)
{
    if (!m_busy || m_closing || m_finished)
        return;
    m_busy = false;
    m_heldRequestId = 0;
    // HTTP/1.0 clients get no chunks: their body ends with the connection.
    const bool http10 = m_requestVersion < 11;
    m_socket->write(response.serialize(!http10));
    m_lastActivity = now();
    if (response.closeConnection || http10 || !m_requestKeepAlive) {
        m_closing = true;
        m_socket->disconnectFromHost();
        return;
    }
    m_socket->flush();
    processInput();
}

void HttpConnection::sendAndClose(const HttpResponse &response)
{
    HttpResponse closing = response;
    closing.addHeader("Connection", "close");
    m_socket->write(closing.serialize());
    m_closing = true;
    m_socket->disconnectFromHost();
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
    if (m_requestStartedAt >= 0 && !m_busy && !m_closing && current >= m_requestStartedAt + m_limits.requestMs) {
        m_requestStartedAt = -1;
        sendAndClose(ApiResponses::plainPage(408));
        // A client that reads nothing must not keep the connection: the idle limit still applies.
    }
    if (current >= m_lastActivity + m_limits.idleMs) {
        close();
        return;
    }
    armTimer();
}

void HttpConnection::requestStarted()
{
    m_requestStartedAt = now();
    if (m_requestStartedAt + m_limits.requestMs < m_timerDeadline)
        armTimer();
}

void HttpConnection::armTimer()
{
    qint64 deadline = m_lastActivity + m_limits.idleMs;
    if (m_tls && !m_socket->isEncrypted())
        deadline = std::min(deadline, m_acceptedAt + m_limits.handshakeMs);
    if (m_requestStartedAt >= 0 && !m_busy)
        deadline = std::min(deadline, m_requestStartedAt + m_limits.requestMs);
    // Activity only moves deadlines later, so the timer is re-armed when it fires, not per byte.
    m_timerDeadline = deadline;
    m_timer.start(int(std::max<qint64>(deadline - now(), 0)) + 1);
}

} // namespace KesHelper
