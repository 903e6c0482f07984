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

signals:
    void requestHandled();

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    void serve(QTcpSocket *socket, QByteArray *buffer);

    Handler m_handler;
    bool m_tls = false;
    Certificate m_certificate;
    QList<QSslCertificate> m_chain;
    QList<HttpRequest> m_requests;
    QList<QPair<QPointer<QTcpSocket>, QByteArray>> m_stalled;
};

} // namespace HelperTest
