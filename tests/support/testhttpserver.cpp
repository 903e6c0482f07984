#include "testhttpserver.h"

#include <QSslSocket>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace HelperTest {

namespace {

// The socket's buffer is topped up to this much: the client's pace decides how fast a body goes.
constexpr qint64 writeAhead = 256 * 1024;
constexpr qint64 pieceSize = 64 * 1024;

// Bytes of a made-up body from offset on: lines of 63 "x" and a line feed.
QByteArray generatedBytes(qint64 offset, qint64 size)
{
    static const QByteArray pattern = [] {
        QByteArray line(63, 'x');
        line += '\n';
        return line.repeated(int(pieceSize / line.size()) + 2);
    }();
    return pattern.mid(int(offset % 64), int(size));
}

} // namespace

// One answer's body on its way to the client.
struct HttpServer::Transfer
{
    QPointer<QTcpSocket> socket;
    QByteArray body;
    bool generated = false;
    qint64 size = 0;
    qint64 sent = 0;
    // What may be sent before the transfer stalls.
    qint64 allowed = 0;
    // Where the connection is closed before the end; -1: at the end.
    qint64 dropAt = -1;
    // Bytes per piece of a trickle; 0: no trickle.
    qint64 trickleBytes = 0;
    // Where the trickle begins.
    qint64 trickleFrom = 0;
    bool tickDue = false;
    bool ended = false;
};

HttpResponse HttpResponse::ok(const QByteArray &body, const QByteArray &contentType)
{
    HttpResponse response;
    response.body = body;
    response.headers.append({"Content-Type", contentType});
    return response;
}

HttpResponse HttpResponse::error(int code, const QByteArray &reason, const QByteArray &body)
{
    HttpResponse response;
    response.status = code;
    response.reason = reason;
    response.body = body;
    return response;
}

HttpResponse HttpResponse::redirect(int code, const QByteArray &location)
{
    const QMap<int, QByteArray> reasons {{301, "Moved Permanently"},
                                         {302, "Found"},
                                         {303, "See Other"},
                                         {307, "Temporary Redirect"},
                                         {308, "Permanent Redirect"}};
    HttpResponse response = error(code, reasons.value(code, "Moved"));
    response.headers.append({"Location", location});
    return response;
}

HttpServer::HttpServer(Handler handler, QObject *parent)
    : QTcpServer(parent)
    , m_handler(std::move(handler))
{
}

void HttpServer::enableTls(const Certificate &certificate, const QList<QSslCertificate> &chain)
{
    m_tls = true;
    m_certificate = certificate;
    m_chain = chain;
}

bool HttpServer::start()
{
    return listen(QHostAddress::LocalHost, 0);
}

QUrl HttpServer::url(const QString &path, const QString &host) const
{
    QUrl url;
    url.setScheme(m_tls ? QStringLiteral("https") : QStringLiteral("http"));
    url.setHost(host);
    url.setPort(serverPort());
    return url.resolved(QUrl(path));
}

void HttpServer::incomingConnection(qintptr socketDescriptor)
{
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(socketDescriptor)) {
        delete socket;
        return;
    }
    m_sockets.append(socket);
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QSslSocket::readyRead, this, [this, socket, buffer] { serve(socket, buffer.get()); });
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QSslSocket::bytesWritten, this, [this](qint64 bytes) { m_bytesSent += bytes; });
    // Handshake failures (a client that does not trust us) just end the connection.
    connect(socket, &QSslSocket::errorOccurred, socket,
            [socket](QAbstractSocket::SocketError) { socket->disconnectFromHost(); });
    if (m_tls) {
        QList<QSslCertificate> chain {m_certificate.certificate()};
        chain += m_chain;
        socket->setLocalCertificateChain(chain);
        socket->setPrivateKey(m_certificate.key());
        socket->startServerEncryption();
    }
}

int HttpServer::openConnections() const
{
    return int(std::count_if(m_sockets.begin(), m_sockets.end(), [](const QPointer<QTcpSocket> &socket) {
        return socket && socket->state() == QAbstractSocket::ConnectedState;
    }));
}

void HttpServer::serve(QTcpSocket *socket, QByteArray *buffer)
{
    buffer->append(socket->readAll());
    const int headEnd = buffer->indexOf("\r\n\r\n");
    if (headEnd < 0)
        return;
    HttpRequest request;
    const QList<QByteArray> lines = buffer->left(headEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    request.target = requestLine.value(1);
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines[i].indexOf(':');
        if (colon > 0)
            request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    const int length = request.header("content-length").toInt();
    if (buffer->size() < headEnd + 4 + length)
        return;
    request.body = buffer->mid(headEnd + 4, length);
    buffer->clear();
    m_requests.append(request);

    const HttpResponse response = m_handler(request);
    if (response.silent) {
        emit requestHandled();
        return;
    }
    auto transfer = std::make_shared<Transfer>();
    transfer->socket = socket;
    transfer->generated = response.generatedBodyBytes >= 0;
    transfer->body = transfer->generated ? QByteArray() : response.body;
    transfer->size = transfer->generated ? response.generatedBodyBytes : response.body.size();
    transfer->allowed = response.stallAfterBytes >= 0 ? std::min(response.stallAfterBytes, transfer->size)
                                                      : transfer->size;
    transfer->dropAt = response.dropAfterBytes;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + response.reason + "\r\n";
    for (const auto &header : response.headers)
        head += header.first + ": " + header.second + "\r\n";
    if (!response.closeDelimited)
        head += "Content-Length: " + QByteArray::number(transfer->size) + "\r\n";
    head += "Connection: close\r\n\r\n";
    socket->write(head);
    if (response.trickleIntervalMs > 0) {
        transfer->trickleBytes = std::max<qint64>(1, response.trickleBytes);
        transfer->trickleFrom = std::max<qint64>(0, response.trickleAfterBytes);
        auto *timer = new QTimer(socket);
        connect(timer, &QTimer::timeout, socket, [transfer] {
            transfer->tickDue = true;
            pump(*transfer);
        });
        timer->start(response.trickleIntervalMs);
    } else {
        connect(socket, &QTcpSocket::bytesWritten, socket, [transfer] { pump(*transfer); });
    }
    m_transfers.erase(std::remove_if(m_transfers.begin(), m_transfers.end(),
                                     [](const std::shared_ptr<Transfer> &other) {
                                         return other->ended || !other->socket;
                                     }),
                      m_transfers.end());
    m_transfers.append(transfer);
    pump(*transfer);
    emit requestHandled();
}

void HttpServer::pump(Transfer &transfer)
{
    QTcpSocket *socket = transfer.socket;
    if (transfer.ended || !socket || socket->state() != QAbstractSocket::ConnectedState)
        return;
    const qint64 end = transfer.dropAt >= 0 ? std::min(transfer.dropAt, transfer.size) : transfer.size;
    const qint64 limit = std::min(transfer.allowed, end);
    while (transfer.sent < limit && socket->bytesToWrite() < writeAhead) {
        qint64 piece = std::min(pieceSize, limit - transfer.sent);
        if (transfer.trickleBytes > 0 && transfer.sent < transfer.trickleFrom) {
            piece = std::min(piece, transfer.trickleFrom - transfer.sent);
        } else if (transfer.trickleBytes > 0) {
            if (!transfer.tickDue)
                break;
            transfer.tickDue = false;
            piece = std::min(piece, transfer.trickleBytes);
        }
        socket->write(transfer.generated ? generatedBytes(transfer.sent, piece)
                                         : transfer.body.mid(int(transfer.sent), int(piece)));
        transfer.sent += piece;
    }
    // Sends what is queued, then closes: a dropped transfer ends early for the client.
    if (transfer.sent >= end) {
        transfer.ended = true;
        socket->disconnectFromHost();
    }
}

void HttpServer::releaseStalled(qint64 bytes)
{
    for (auto it = m_transfers.begin(); it != m_transfers.end();) {
        Transfer &transfer = **it;
        if (transfer.ended || !transfer.socket || transfer.socket->state() != QAbstractSocket::ConnectedState) {
            it = m_transfers.erase(it);
            continue;
        }
        const qint64 rest = transfer.size - transfer.allowed;
        transfer.allowed += bytes < 0 ? rest : std::min(bytes, rest);
        pump(transfer);
        ++it;
    }
}

} // namespace HelperTest
