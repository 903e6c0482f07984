#include "statusclient.h"

#include <QEventLoop>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "instancelock.h"
#include "platform.h"
#include "runtimefile.h"

namespace KesHelper {

namespace {

namespace http = boost::beast::http;

constexpr char diagnosticsPath[] = "/api/v1/diagnostics";
// The document holds at most 32 tasks and 20 refusals; far larger is no answer of the helper.
constexpr std::uint64_t maximumBodyBytes = 8 * 1048576;

// One GET on a connection of its own. The connection stays open (keep-alive) until the answer is
// read, so its other end is still the helper's socket when it is looked up.
class Exchange final : public QObject
{
public:
    Exchange(const RuntimeFile::Content &runtime, int timeoutMs)
        : m_runtime(runtime)
    {
        m_parser.body_limit(maximumBodyBytes);
        m_parser.eager(true);
        m_timer.setSingleShot(true);
        m_timer.setInterval(timeoutMs);
        connect(&m_timer, &QTimer::timeout, this,
                [this, timeoutMs] { fail(QStringLiteral("no answer within %1 s").arg(timeoutMs / 1000.0)); });
        connect(&m_socket, &QAbstractSocket::errorOccurred, this,
                [this] { fail(QStringLiteral("cannot reach %1: %2").arg(address(), m_socket.errorString())); });
        connect(&m_socket, &QSslSocket::readyRead, this, &Exchange::readAnswer);
    }

    // Empty on success, else the problem.
    QString run(QJsonObject *document)
    {
        m_timer.start();
        const QByteArray request = QByteArrayLiteral("GET ") + diagnosticsPath + " HTTP/1.1\r\nHost: 127.0.0.1:"
            + QByteArray::number(m_runtime.port) + "\r\nX-Kestrovia-Client: kestrovia-helper --status\r\n\r\n";
        const bool tls = m_runtime.scheme == QLatin1String("https");
        connect(&m_socket, &QAbstractSocket::connected, this, [this, request, tls] {
            if (checkListener() && !tls)
                m_socket.write(request);
        });
        if (tls) {
            QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
            configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
            configuration.setProtocol(QSsl::TlsV1_2OrLater);
            m_socket.setSslConfiguration(configuration);
            connect(&m_socket, &QSslSocket::encrypted, this, [this, request] { m_socket.write(request); });
            m_socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), m_runtime.port);
        } else {
            m_socket.connectToHost(QHostAddress(QHostAddress::LocalHost), m_runtime.port);
        }
        if (!m_finished)
            m_loop.exec();
        m_socket.abort();
        *document = m_document;
        return m_problem;
    }

private:
    QString address() const { return QStringLiteral("%1://127.0.0.1:%2").arg(m_runtime.scheme).arg(m_runtime.port); }

    // Who listens at the port: a program of another user there may never answer at all.
    bool checkListener()
    {
        return checkOwner(Platform::listeningPortOwner(m_runtime.port), QStringLiteral("is held by"));
    }

    bool checkOwner(const Platform::SocketOwner &owner, const QString &verb)
    {
        if (owner.kind == Platform::SocketOwner::ThisUser)
            return true;
        fail(owner.userId >= 0 && owner.kind != Platform::SocketOwner::Unknown
                 ? QStringLiteral("%1 %2 another user's program (uid %3)").arg(address(), verb).arg(owner.userId)
                 : QStringLiteral("whose program is at %1 cannot be told").arg(address()));
        return false;
    }

    void readAnswer()
    {
        if (m_finished)
            return;
        // The connection's own other end, once the program has taken it: what answers is what counts.
        if (!m_peerChecked) {
            if (!checkOwner(Platform::peerSocketOwner(m_socket.socketDescriptor()), QStringLiteral("is answered by")))
                return;
            m_peerChecked = true;
        }
        const QByteArray bytes = m_socket.readAll();
        m_buffer.append(bytes);
        boost::beast::error_code error;
        const std::size_t used = m_parser.put(boost::asio::buffer(m_buffer.constData(), std::size_t(m_buffer.size())),
                                              error);
        if (error == http::error::need_more) {
            m_buffer.remove(0, int(used));
            return;
        }
        if (error) {
            fail(QStringLiteral("unreadable answer from %1: %2")
                     .arg(address(), QString::fromStdString(error.message())));
            return;
        }
        m_buffer.remove(0, int(used));
        if (!m_parser.is_done())
            return;
        const auto &message = m_parser.get();
        if (message.result_int() != 200) {
            fail(QStringLiteral("%1 answered HTTP status %2").arg(address()).arg(message.result_int()));
            return;
        }
        QJsonParseError parseError {};
        const QJsonDocument document = QJsonDocument::fromJson(QByteArray(message.body().data(),
                                                                          int(message.body().size())),
                                                               &parseError);
        if (!document.isObject()) {
            fail(QStringLiteral("%1 answered no diagnostics document").arg(address()));
            return;
        }
        m_document = document.object();
        finish();
    }

    void fail(const QString &problem)
    {
        if (m_finished)
            return;
        m_problem = problem;
        finish();
    }

    void finish()
    {
        m_finished = true;
        m_timer.stop();
        m_loop.quit();
    }

    RuntimeFile::Content m_runtime;
    QSslSocket m_socket;
    QTimer m_timer;
    QEventLoop m_loop;
    QByteArray m_buffer;
    http::response_parser<http::string_body> m_parser;
    QJsonObject m_document;
    QString m_problem;
    bool m_peerChecked = false;
    bool m_finished = false;
};

} // namespace

StatusClient::Result StatusClient::ask(int timeoutMs)
{
    Result result;
    const InstanceLock lock;
    if (lock.fileName().isEmpty()) {
        result.problem = QStringLiteral("there is no private folder for its instance lock "
                                        "(no XDG_RUNTIME_DIR of this user, no home folder)");
        return result;
    }
    result.pid = lock.liveOwnerProcessId();
    if (result.pid == 0) {
        if (QFileInfo::exists(lock.fileName()))
            result.problem = QStringLiteral("its lock %1 names no live helper of this user").arg(lock.fileName());
        return result;
    }
    result.outcome = Outcome::NotAnswering;
    const RuntimeFile::Content runtime = RuntimeFile::read();
    if (!runtime.isValid() || runtime.pid != result.pid) {
        result.problem = QStringLiteral("its API is not listening (its session is not the one in front, or no "
                                        "port of its range is free)");
        return result;
    }
    Exchange exchange(runtime, timeoutMs);
    result.problem = exchange.run(&result.document);
    if (result.problem.isEmpty())
        result.outcome = Outcome::Answered;
    return result;
}

} // namespace KesHelper
