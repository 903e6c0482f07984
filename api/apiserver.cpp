#include "apiserver.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslKey>

#include <algorithm>

#include "logger.h"
#include "platform.h"
#include "refusallog.h"

namespace KesHelper {

ApiServer::ApiServer(QObject *parent)
    : QTcpServer(parent)
{
}

ApiServer::~ApiServer()
{
    closeAllConnections();
}

bool ApiServer::loadTlsCertificateFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        logError() << "Cannot read the TLS certificate file" << path << file.errorString();
        return false;
    }
    const QByteArray pem = file.readAll();
    QSslKey key(pem, QSsl::Rsa, QSsl::Pem);
    if (key.isNull())
        key = QSslKey(pem, QSsl::Ec, QSsl::Pem);
    const QList<QSslCertificate> chain = QSslCertificate::fromData(pem, QSsl::Pem);
    if (key.isNull() || chain.isEmpty()) {
        logError() << "No private key and certificate in the TLS certificate file" << path;
        return false;
    }
    m_tlsConfiguration = QSslConfiguration::defaultConfiguration();
    m_tlsConfiguration.setCaCertificates({});
    m_tlsConfiguration.setProtocol(QSsl::TlsV1_2OrLater);
    m_tlsConfiguration.setPeerVerifyMode(QSslSocket::VerifyNone);
    // The server certificate first, then every issuer, so clients get the whole chain.
    m_tlsConfiguration.setLocalCertificateChain(chain);
    m_tlsConfiguration.setPrivateKey(key);
    const QSslCertificate &leaf = chain.first();
    m_certificateNames = leaf.subjectAlternativeNames().values(QSsl::DnsEntry);
    if (m_certificateNames.isEmpty())
        m_certificateNames = leaf.subjectInfo(QSslCertificate::CommonName);
    const auto plainName = std::find_if(m_certificateNames.cbegin(), m_certificateNames.cend(),
                                        [](const QString &name) { return !name.contains(QLatin1Char('*')); });
    if (m_certificateNames.contains(QLatin1String("localhost"), Qt::CaseInsensitive))
        m_ownHostName = QStringLiteral("localhost");
    else if (leaf.subjectAlternativeNames().values(QSsl::IpAddressEntry).contains(QLatin1String("127.0.0.1")))
        m_ownHostName = QStringLiteral("127.0.0.1");
    else if (plainName != m_certificateNames.cend())
        m_ownHostName = plainName->toLower();
    else
        m_ownHostName = QStringLiteral("localhost");
    m_tls = true;
    return true;
}

void ApiServer::incomingConnection(qintptr socketDescriptor)
{
    // Before the cap: another user's connections must not take the place of ours either.
    if (!admitsPeer(socketDescriptor)) {
        Platform::closeSocket(socketDescriptor);
        return;
    }
    if (m_connections.size() >= m_maximumConnections && !closeLongestIdleConnection()) {
        if (!m_refusing)
            logWarn() << "Too many open connections -- refusing new ones";
        m_refusing = true;
        Platform::closeSocket(socketDescriptor);
        return;
    }
    m_refusing = false;
    // Logged once while the table stays about full, so a flood does not flood the log too.
    if (m_connections.size() < m_maximumConnections * 3 / 4)
        m_replacing = false;
    auto *connection = new HttpConnection(socketDescriptor, m_tls ? &m_tlsConfiguration : nullptr, m_limits, m_handler,
                                          this);
    m_connections.insert(connection);
    connect(connection, &HttpConnection::closed, this, [this](HttpConnection *closed) {
        m_connections.remove(closed);
        emit connectionClosed(closed);
    });
}

// Any local process can connect to the loopback address: another user's programs (or pages in
// their browser) must not launch, read task output or change settings as this user.
bool ApiServer::admitsPeer(qintptr socketDescriptor)
{
    const Platform::SocketOwner owner = Platform::peerSocketOwner(socketDescriptor);
    if (owner.kind == Platform::SocketOwner::ThisUser
        || (owner.kind == Platform::SocketOwner::Root && m_allowRootPeers))
        return true;
    // A flood of them must not flood the log: one line per user in an interval.
    if (m_refusalLog)
        m_refusalLog->refuseConnection(owner.kind == Platform::SocketOwner::Unknown ? -1 : owner.userId);
    return false;
}

// Idle clients, and clients whose requests never complete, must not lock out new ones.
bool ApiServer::closeLongestIdleConnection()
{
    HttpConnection *longestIdle = nullptr;
    for (HttpConnection *connection : qAsConst(m_connections)) {
        if (!connection->isWaitingForAnswer() && (!longestIdle || connection->idleSince() < longestIdle->idleSince()))
            longestIdle = connection;
    }
    if (!longestIdle)
        return false;
    if (!m_replacing)
        logWarn() << "Too many open connections -- closing the longest idle ones for new ones";
    m_replacing = true;
    longestIdle->close();
    return true;
}

void ApiServer::closeAllConnections()
{
    const QSet<HttpConnection *> open = m_connections;
    for (HttpConnection *connection : open)
        connection->close();
}

} // namespace KesHelper
