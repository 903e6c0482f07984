#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QPointer>
#include <QSslCertificate>
#include <QTcpServer>
#include <QUrl>

#include <functional>
#include <memory>

#include "testpki.h"

namespace HelperTest {

struct HttpRequest
{
    QByteArray method;
    QByteArray target; // as sent: path and query
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;

    QByteArray header(const QByteArray &name) const { return headers.value(name.toLower()); }
    QUrl url() const { return QUrl::fromEncoded(target); }
};

struct HttpResponse
{
    int status = 200;
    QByteArray reason = "OK";
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // Close the connection after this many body bytes (a transfer that breaks off); -1: send all.
    qint64 dropAfterBytes = -1;
    // Send the body without Content-Length, ended by closing the connection.
    bool closeDelimited = false;
    // Send this many body bytes, then hold the rest back until releaseStalled() (a stalled
    // transfer); -1: send all.
    qint64 stallAfterBytes = -1;
    // Read the request and send nothing at all, keeping the connection open (a server that accepts
    // and never answers).
    bool silent = false;
    // A body of this many bytes, made up while it is sent (lines of "x"), in place of body: a huge
    // answer without holding it in memory. -1: send body.
    qint64 generatedBodyBytes = -1;
    // Send the body in pieces of trickleBytes, one every trickleIntervalMs (a slow line that never
    // stops); 0: as fast as the client takes it.
    int trickleIntervalMs = 0;
    qint64 trickleBytes = 1;
    // With a trickle: send this many body bytes at once before it begins (a line that slows down).
    qint64 trickleAfterBytes = 0;

    static HttpResponse ok(const QByteArray &body, const QByteArray &contentType = "application/octet-stream");
    static HttpResponse error(int code, const QByteArray &reason, const QByteArray &body = QByteArray());
    static HttpResponse redirect(int code, const QByteArray &location);
};

// A small HTTP/1.1 server on 127.0.0.1 with an ephemeral port, optionally with TLS, answering
// each request through a handler and closing the connection after each answer.
class HttpServer final : public QTcpServer
{
    Q_OBJECT

public:
    using Handler = std::function<HttpResponse(const HttpRequest &)>;

    explicit HttpServer(Handler handler, QObject *parent = nullptr);

    // Serve TLS with this certificate; chain holds the issuers sent after it.
    void enableTls(const Certificate &certificate, const QList<QSslCertificate> &chain = {});
    [[nodiscard]] bool start();

    // http(s)://host:port + path; host is 127.0.0.1 unless given.
    QUrl url(const QString &path, const QString &host = QStringLiteral("127.0.0.1")) const;
    QList<HttpRequest> requests() const { return m_requests; }
    void setHandler(Handler handler) { m_handler = std::move(handler); }
    // Sends up to this many further body bytes of every stalled transfer; one whose body is then
    // complete ends as usual. -1: the whole rest.
    void releaseStalled(qint64 bytes = -1);
    // Bytes the clients took from this server's connections so far, heads and bodies: a transfer
    // that a client ended early shows here.
    qint64 bytesSent() const { return m_bytesSent; }
    // Connections open at the moment; a client that gave a transfer up has closed its own.
    int openConnections() const;

signals:
    void requestHandled();

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    struct Transfer;

    void serve(QTcpSocket *socket, QByteArray *buffer);
    // Writes what the transfer may send now, without filling the socket's buffer far ahead of the
    // client; closes the connection at the end of the body or where it is dropped.
    static void pump(Transfer &transfer);

    Handler m_handler;
    bool m_tls = false;
    Certificate m_certificate;
    QList<QSslCertificate> m_chain;
    QList<HttpRequest> m_requests;
    QList<std::shared_ptr<Transfer>> m_transfers;
    QList<QPointer<QTcpSocket>> m_sockets;
    qint64 m_bytesSent = 0;
};

} // namespace HelperTest
