#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QSslSocket>
#include <QString>

namespace HelperTest {

// The header line by which the tests name themselves as native tools: without Origin and Fetch
// Metadata the API serves only callers that send one (and the version to anyone).
inline const QByteArray nativeToolHeader = QByteArrayLiteral("X-Kestrovia-Client: helper-tests\r\n");

// A client that sends raw bytes and reads whole HTTP/1.1 answers byte for byte, for tests of the
// wire form. Waits with the event loop running, so objects of the test thread keep working.
class RawHttpClient final : public QObject
{
    Q_OBJECT

public:
    RawHttpClient();
    ~RawHttpClient() override;

    // TLS when trustedRoots is not empty (the server must be valid for peerName).
    [[nodiscard]] bool connectTo(quint16 port, const QList<QSslCertificate> &trustedRoots = {},
                                 const QString &peerName = QStringLiteral("127.0.0.1"), int timeoutMs = 10000);
    void send(const QByteArray &bytes);
    // One whole answer (by Content-Length, by chunks, or up to the close); empty after the timeout.
    QByteArray readResponse(int timeoutMs = 10000);
    // The whole exchange for one request on a new connection.
    static QByteArray exchange(quint16 port, const QByteArray &request, int timeoutMs = 10000);
    [[nodiscard]] bool waitForClosed(int timeoutMs = 10000);
    // Ends this side's sending and keeps reading (a half-close, as `nc -N` does after its input).
    void endInput();
    // Drops the connection with a reset, as a client that goes away with the answer unread does.
    void resetConnection();
    bool isClosed() const { return m_closed; }
    QByteArray received() const { return m_buffer; }
    QSslSocket &socket() { return m_socket; }

    // The length of the first complete answer in data, or -1 if it is not complete yet.
    static int completeResponseLength(const QByteArray &data, bool closed);

private:
    QSslSocket m_socket;
    QByteArray m_buffer;
    bool m_closed = false;
};

// Splits an answer into its head (status line and headers) and its body with chunks decoded.
struct ParsedResponse
{
    int status = 0;
    QByteArray statusLine;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    QByteArray header(const QByteArray &name) const;
    static ParsedResponse parse(const QByteArray &response);
};

} // namespace HelperTest
