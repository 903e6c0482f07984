#pragma once

#include <QSet>
#include <QSslConfiguration>
#include <QStringList>
#include <QTcpServer>

#include "httpconnection.h"

namespace KesHelper {

class RefusalLog;

// The listener of the local API: accepts connections (TLS when a certificate is loaded), caps
// their number and hands each parsed request to the request handler. Routing is not its business.
class ApiServer final : public QTcpServer
{
    Q_OBJECT

public:
    static constexpr int defaultMaximumConnections = 400;

    explicit ApiServer(QObject *parent = nullptr);
    ~ApiServer() override;
    Q_DISABLE_COPY(ApiServer)

    void setRequestHandler(HttpConnection::RequestHandler handler) { m_handler = std::move(handler); }
    void setLimits(const HttpConnection::Limits &limits) { m_limits = limits; }
    // At this many connections a new one takes the place of the one that has been of no use for
    // the longest time (a connection whose request waits for its answer keeps its place). When
    // every connection waits for an answer, new ones are closed as soon as they are accepted.
    void setMaximumConnections(int count) { m_maximumConnections = count; }
    // Only connections from this user's processes are served, and from root's when allowed; any
    // other is closed as soon as it is accepted, before anything is read from it.
    void setAllowRootPeers(bool allow) { m_allowRootPeers = allow; }
    // Where the connections closed for their user are told (kind "other user"); none without it.
    void setRefusalLog(RefusalLog *refusals) { m_refusalLog = refusals; }

    // Reads the PEM file: the private key, the server certificate, then its issuers. Without a
    // usable file the server stays plain HTTP; the reason is logged.
    bool loadTlsCertificateFile(const QString &path);
    bool isTls() const { return m_tls; }
    // The DNS names of the server certificate (may hold wildcards).
    QStringList certificateNames() const { return m_certificateNames; }
    // The host name a browser opens this listener's pages at with a valid certificate:
    // 127.0.0.1 for plain HTTP; with TLS localhost or 127.0.0.1 when the certificate is for one of
    // them, else its first name that is no wildcard.
    QString ownHostName() const { return m_ownHostName; }

    void closeAllConnections();
    int connectionCount() const { return int(m_connections.size()); }

signals:
    void connectionClosed(HttpConnection *connection);

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private:
    bool admitsPeer(qintptr socketDescriptor);
    bool closeLongestIdleConnection();

    HttpConnection::RequestHandler m_handler;
    HttpConnection::Limits m_limits;
    QSet<HttpConnection *> m_connections;
    QSslConfiguration m_tlsConfiguration;
    QStringList m_certificateNames;
    QString m_ownHostName = QStringLiteral("127.0.0.1");
    RefusalLog *m_refusalLog = nullptr;
    int m_maximumConnections = defaultMaximumConnections;
    bool m_allowRootPeers = false;
    bool m_tls = false;
    bool m_refusing = false;
    bool m_replacing = false;
};

} // namespace KesHelper
