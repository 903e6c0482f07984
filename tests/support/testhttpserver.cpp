#include "testhttpserver.h"

#include <QSslSocket>

#include <algorithm>
#include <memory>

namespace HelperTest {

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
    HttpResponse response = error(code, "Moved");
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
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QSslSocket::readyRead, this, [this, socket, buffer] { serve(socket, buffer.get()); });
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    // Handshake failures (a client that does not trust us) just end the connection.
    connect(socket, &QSslSocket::errorOccurred, socket, [socket](QAbstractSocket::SocketError) {
        socket->disconnectFromHost();
    });
    if (m_tls) {
        QList<QSslCertificate> chain {m_certificate.certificate()};
        chain += m_chain;
        socket->setLocalCertificateChain(chain);
        socket->setPrivateKey(m_certificate.key());
        socket->startServerEncryption();
    }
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
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + response.reason + "\r\n";
    for (const auto &header : response.headers)
        head += header.first + ": " + header.second + "\r\n";
    if (!response.closeDelimited)
        head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    socket->write(head);
    if (response.stallAfterBytes >= 0) {
        socket->write(response.body.left(int(response.stallAfterBytes)));
        m_stalled.append(qMakePair(QPointer<QTcpSocket>(socket), response.body.mid(int(response.stallAfterBytes))));
        emit requestHandled();
        return;
    }
    socket->write(response.dropAfterBytes >= 0 ? response.body.left(int(response.dropAfterBytes)) : response.body);
    // Sends what is queued, then closes: a dropped transfer ends early for the client.
    socket->disconnectFromHost();
    emit requestHandled();
}

void HttpServer::releaseStalled(qint64 bytes)
{
    for (auto it = m_stalled.begin(); it != m_stalled.end();) {
        QTcpSocket *socket = it->first;
        QByteArray &rest = it->second;
        if (!socket || socket->state() != QAbstractSocket::ConnectedState) {
            it = m_stalled.erase(it);
            continue;
        }
        const int count = bytes < 0 ? rest.size() : int(std::min<qint64>(bytes, rest.size()));
        socket->write(rest.left(count));
        rest.remove(0, count);
        if (rest.isEmpty()) {
            socket->disconnectFromHost();
            it = m_stalled.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace HelperTest
