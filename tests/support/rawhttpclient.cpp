#include "rawhttpclient.h"

#include <QtTest>

#ifdef Q_OS_WIN
#include <winsock2.h>
#define SHUT_WR SD_SEND
#else
#include <sys/socket.h>
#endif

namespace HelperTest {

namespace {

int findHeadEnd(const QByteArray &data)
{
    const int end = data.indexOf("\r\n\r\n");
    return end < 0 ? -1 : end + 4;
}

QByteArray headerValue(const QByteArray &head, const QByteArray &name)
{
    const QList<QByteArray> lines = head.split('\n');
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines[i].indexOf(':');
        if (colon > 0 && lines[i].left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
            return lines[i].mid(colon + 1).trimmed();
    }
    return QByteArray();
}

// Length of the chunked body starting at from, or -1 when incomplete.
int chunkedLength(const QByteArray &data, int from, QByteArray *decoded)
{
    int position = from;
    for (;;) {
        const int lineEnd = data.indexOf("\r\n", position);
        if (lineEnd < 0)
            return -1;
        bool ok = false;
        const int size = data.mid(position, lineEnd - position).trimmed().toInt(&ok, 16);
        if (!ok)
            return -1;
        if (size == 0) {
            if (data.size() < lineEnd + 4)
                return -1;
            return lineEnd + 4 - from;
        }
        if (data.size() < lineEnd + 2 + size + 2)
            return -1;
        if (decoded)
            decoded->append(data.mid(lineEnd + 2, size));
        position = lineEnd + 2 + size + 2;
    }
}

} // namespace

RawHttpClient::RawHttpClient()
{
    connect(&m_socket, &QSslSocket::readyRead, this, [this] { m_buffer += m_socket.readAll(); });
    connect(&m_socket, &QSslSocket::disconnected, this, [this] {
        if (m_socket.isOpen())
            m_buffer += m_socket.readAll();
        m_closed = true;
    });
}

RawHttpClient::~RawHttpClient()
{
    m_socket.disconnect(this);
}

bool RawHttpClient::connectTo(quint16 port, const QList<QSslCertificate> &trustedRoots, const QString &peerName,
                              int timeoutMs)
{
    // A refused connection never was one: it ends in the unconnected state without "disconnected".
    const auto failed = [this] { return m_closed || m_socket.state() == QAbstractSocket::UnconnectedState; };
    if (trustedRoots.isEmpty()) {
        m_socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        return QTest::qWaitFor([&] { return m_socket.state() == QAbstractSocket::ConnectedState || failed(); },
                               timeoutMs)
            && m_socket.state() == QAbstractSocket::ConnectedState;
    }
    QSslConfiguration configuration = m_socket.sslConfiguration();
    configuration.setCaCertificates(trustedRoots);
    m_socket.setSslConfiguration(configuration);
    m_socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port, peerName);
    return QTest::qWaitFor([&] { return m_socket.isEncrypted() || failed(); }, timeoutMs) && m_socket.isEncrypted();
}

void RawHttpClient::send(const QByteArray &bytes)
{
    m_socket.write(bytes);
    m_socket.flush();
}

int RawHttpClient::completeResponseLength(const QByteArray &data, bool closed)
{
    const int headEnd = findHeadEnd(data);
    if (headEnd < 0)
        return -1;
    const QByteArray head = data.left(headEnd);
    const int status = head.mid(9, 3).toInt();
    if (status == 100 || status == 204 || status == 304) {
        if (headerValue(head, "Transfer-Encoding").compare("chunked", Qt::CaseInsensitive) == 0) {
            const int length = chunkedLength(data, headEnd, nullptr);
            return length < 0 ? -1 : headEnd + length;
        }
        return headEnd;
    }
    if (headerValue(head, "Transfer-Encoding").compare("chunked", Qt::CaseInsensitive) == 0) {
        const int length = chunkedLength(data, headEnd, nullptr);
        return length < 0 ? -1 : headEnd + length;
    }
    const QByteArray contentLength = headerValue(head, "Content-Length");
    if (!contentLength.isEmpty()) {
        const int total = headEnd + contentLength.toInt();
        return data.size() >= total ? total : -1;
    }
    return closed ? data.size() : -1;
}

QByteArray RawHttpClient::readResponse(int timeoutMs)
{
    int length = completeResponseLength(m_buffer, m_closed);
    if (length < 0 && timeoutMs > 0)
        (void)QTest::qWaitFor(
            [&] {
                length = completeResponseLength(m_buffer, m_closed);
                return length >= 0 || (m_closed && m_buffer.isEmpty());
            },
            timeoutMs);
    if (length < 0)
        return QByteArray();
    const QByteArray response = m_buffer.left(length);
    m_buffer.remove(0, length);
    return response;
}

QByteArray RawHttpClient::exchange(quint16 port, const QByteArray &request, int timeoutMs)
{
    RawHttpClient client;
    if (!client.connectTo(port))
        return QByteArray();
    client.send(request);
    return client.readResponse(timeoutMs);
}

bool RawHttpClient::waitForClosed(int timeoutMs)
{
    return QTest::qWaitFor([this] { return m_closed; }, timeoutMs);
}

void RawHttpClient::endInput()
{
    m_socket.flush();
    ::shutdown(m_socket.socketDescriptor(), SHUT_WR);
}

void RawHttpClient::resetConnection()
{
    // A zero linger time makes the close send a reset instead of the orderly end.
    const linger reset {1, 0};
    ::setsockopt(m_socket.socketDescriptor(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&reset),
                 sizeof reset);
    m_socket.abort();
}

QByteArray ParsedResponse::header(const QByteArray &name) const
{
    for (const auto &field : headers) {
        if (field.first.compare(name, Qt::CaseInsensitive) == 0)
            return field.second;
    }
    return QByteArray();
}

ParsedResponse ParsedResponse::parse(const QByteArray &response)
{
    ParsedResponse parsed;
    const int headEnd = findHeadEnd(response);
    if (headEnd < 0)
        return parsed;
    const QList<QByteArray> lines = response.left(headEnd - 4).split('\n');
    parsed.statusLine = lines.value(0).trimmed();
    parsed.status = parsed.statusLine.mid(9, 3).toInt();
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines[i].indexOf(':');
        if (colon > 0)
            parsed.headers.append({lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
    }
    if (parsed.header("Transfer-Encoding").compare("chunked", Qt::CaseInsensitive) == 0)
        chunkedLength(response, headEnd, &parsed.body);
    else
        parsed.body = response.mid(headEnd);
    return parsed;
}

} // namespace HelperTest
