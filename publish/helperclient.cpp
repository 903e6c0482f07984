#include "helperclient.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslSocket>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform.h"

namespace KesHelper {

namespace http = boost::beast::http;

namespace {

constexpr int connectTimeoutMs = 3000;
constexpr int handshakeTimeoutMs = 5000;
constexpr int pollStepMs = 100;
// A task's status carries up to 1 MiB of output, escaped in JSON.
constexpr std::uint64_t bodyLimit = 64 * 1048576;

QString ownerText(const Platform::SocketOwner &owner)
{
    switch (owner.kind) {
    case Platform::SocketOwner::ThisUser:
        return QStringLiteral("this user");
    case Platform::SocketOwner::Root:
        return QStringLiteral("root");
    case Platform::SocketOwner::OtherUser:
        return QStringLiteral("another user (uid %1)").arg(owner.userId);
    case Platform::SocketOwner::Unknown:
        break;
    }
    return QStringLiteral("nobody that can be told");
}

using Answer = HelperClient::Answer;

// A connection to this user's listener on the port, encrypted when tls; the failure otherwise.
Answer::Failure connect(QSslSocket &socket, quint16 port, bool tls, QString *error)
{
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    if (!socket.waitForConnected(connectTimeoutMs)) {
        *error = QStringLiteral("nothing answers on 127.0.0.1:%1").arg(port);
        return Answer::NothingListens;
    }
    // Our connection waits in the queue of the listener that holds the port now: if that one is this
    // user's, so is whoever reads the request. A listener that went since cannot read it any more.
    const Platform::SocketOwner owner = Platform::listeningPortOwner(port);
    if (owner.kind != Platform::SocketOwner::ThisUser) {
        socket.abort();
        *error
            = QStringLiteral("127.0.0.1:%1 is held by %2, not by this user's helper").arg(port).arg(ownerText(owner));
        return Answer::NotThisUser;
    }
    if (!tls)
        return Answer::None;
    socket.setPeerVerifyMode(QSslSocket::VerifyNone);
    socket.startClientEncryption();
    if (!socket.waitForEncrypted(handshakeTimeoutMs)) {
        *error = QStringLiteral("no TLS on 127.0.0.1:%1: %2").arg(port).arg(socket.errorString());
        socket.abort();
        return Answer::NoTls;
    }
    return Answer::None;
}

} // namespace

QString HelperClient::Address::url() const
{
    return QStringLiteral("%1://127.0.0.1:%2").arg(tls ? QLatin1String("https") : QLatin1String("http")).arg(port);
}

HelperClient::Address HelperClient::find(const PortRange &range, QStringList *notes)
{
    for (int port = range.first; port <= range.last; ++port) {
        for (const bool tls : {true, false}) {
            Address address;
            address.port = quint16(port);
            address.tls = tls;
            const Answer answer = exchange(address, "GET", "/api/v1/version", QByteArray(), nullptr, connectTimeoutMs);
            // Nothing there, or not this user's: the other scheme cannot change that.
            if (answer.failure == Answer::NothingListens)
                break;
            if (answer.failure == Answer::NotThisUser) {
                notes->append(answer.error);
                break;
            }
            if (!answer.ok())
                continue;
            const QJsonObject version
                = QJsonDocument::fromJson(answer.body).object().value(QLatin1String("version")).toObject();
            if (answer.status != 200 || version.isEmpty()) {
                notes->append(
                    QStringLiteral("%1 answers, but is no helper (status %2)").arg(address.url()).arg(answer.status));
                break;
            }
            address.version = version.value(QLatin1String("version")).toString();
            address.build = version.value(QLatin1String("build")).toString();
            return address;
        }
    }
    return Address();
}

HelperClient::Answer HelperClient::exchange(const Address &address, const QByteArray &method, const QByteArray &target,
                                            const QByteArray &formBody, const KeepWaiting &keepWaiting, int timeoutMs)
{
    Answer answer;
    QSslSocket socket;
    answer.failure = connect(socket, address.port, address.tls, &answer.error);
    if (answer.failure != Answer::None)
        return answer;
    answer.failure = Answer::NoAnswer;

    QByteArray request = method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(address.port)
        + "\r\nX-Kestrovia-Client: " + clientName + "\r\nConnection: close\r\n";
    if (method != "GET")
        request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: "
            + QByteArray::number(formBody.size()) + "\r\n";
    request += "\r\n" + formBody;
    socket.write(request);

    http::response_parser<http::string_body> parser;
    parser.body_limit(bodyLimit);
    QByteArray received;
    QElapsedTimer elapsed;
    elapsed.start();
    boost::beast::error_code error;
    while (!parser.is_done()) {
        if (keepWaiting ? !keepWaiting() : elapsed.elapsed() > timeoutMs) {
            answer.error = QStringLiteral("no answer from %1").arg(address.url());
            return answer;
        }
        const bool more = socket.waitForReadyRead(pollStepMs);
        received += socket.readAll();
        while (!received.isEmpty() && !parser.is_done()) {
            const std::size_t used = parser.put(boost::asio::buffer(received.constData(), size_t(received.size())),
                                                error);
            received.remove(0, int(used));
            if (error == http::error::need_more) {
                error = {};
                break;
            }
            if (error) {
                answer.error = QStringLiteral("a malformed answer from %1: %2")
                                   .arg(address.url(), QString::fromStdString(error.message()));
                return answer;
            }
        }
        if (!more && socket.state() != QAbstractSocket::ConnectedState && !parser.is_done()) {
            parser.put_eof(error);
            if (error || !parser.is_done()) {
                answer.error = QStringLiteral("%1 closed the connection before its answer ended").arg(address.url());
                return answer;
            }
        }
    }
    const auto &message = parser.get();
    answer.failure = Answer::None;
    answer.status = int(message.result_int());
    answer.body = QByteArray(message.body().data(), int(message.body().size()));
    return answer;
}

} // namespace KesHelper
