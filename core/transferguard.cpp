#include "transferguard.h"

#include <QNetworkRequest>

#include <algorithm>
#include <atomic>

namespace KesHelper {

namespace {

// Below 0 until set: the process's timings then decide.
std::atomic<int> configuredStallTimeout {-1};
// How far the network layer reads ahead of a size-limited answer's guard.
constexpr qint64 readAhead = 256 * 1024;

} // namespace

int TransferGuard::stallTimeout()
{
    const int configured = configuredStallTimeout.load();
    return configured >= 0 ? configured : Timings::current().transferStall;
}

void TransferGuard::setStallTimeout(int milliseconds)
{
    configuredStallTimeout.store(milliseconds);
}

void TransferGuard::guard(QNetworkReply *reply, qint64 maximumBytes)
{
    new TransferGuard(reply, maximumBytes);
}

TransferGuard::TransferGuard(QNetworkReply *reply, qint64 maximumBytes)
    : QObject(reply)
    , m_reply(reply)
    , m_maximumBytes(maximumBytes)
    , m_stallTimeout(stallTimeout())
    // Only network answers are taken early: a local file (a feed location given as a path) read
    // before its end would report HTTP status 200, which it does not have.
    , m_takesBody(maximumBytes >= 0
                  && (reply->url().scheme() == QLatin1String("http") || reply->url().scheme() == QLatin1String("https")))
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] { end(TimedOut); });
    // Whatever arrives or leaves shows in one of these. The network layer reports progress at most
    // every 100 ms, but every piece of the answer as readyRead.
    connect(reply, &QNetworkReply::metaDataChanged, this, [this] {
        dataMoved();
        checkSize(m_reply->header(QNetworkRequest::ContentLengthHeader).toLongLong());
    });
    connect(reply, &QNetworkReply::readyRead, this, [this] {
        dataMoved();
        takeBody();
    });
    connect(reply, &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64 total) {
        dataMoved();
        checkSize(std::max(received, total));
    });
    connect(reply, &QNetworkReply::uploadProgress, this, &TransferGuard::dataMoved);
    connect(reply, &QNetworkReply::finished, &m_timer, &QTimer::stop);
    if (m_takesBody)
        reply->setReadBufferSize(readAhead);
    if (!reply->isFinished())
        m_timer.start(m_stallTimeout);
}

void TransferGuard::dataMoved()
{
    if (m_verdict == NotEnded && !m_reply->isFinished())
        m_timer.start(m_stallTimeout);
}

void TransferGuard::checkSize(qint64 bytes)
{
    if (m_maximumBytes >= 0 && bytes > m_maximumBytes)
        end(TooLarge);
}

void TransferGuard::takeBody()
{
    if (!m_takesBody || m_verdict == TooLarge)
        return;
    const qint64 room = m_maximumBytes + 1 - m_body.size();
    m_body += m_reply->read(std::min(m_reply->bytesAvailable(), room));
    if (m_body.size() > m_maximumBytes) {
        // Nothing more is read: the network layer stops until the abort.
        m_body = QByteArray();
        end(TooLarge);
    }
}

void TransferGuard::end(Verdict verdict)
{
    if (m_verdict != NotEnded || m_reply->isFinished())
        return;
    m_verdict = verdict;
    m_timer.stop();
    // Aborting finishes the reply at once, which must not happen inside one of its own signals.
    QMetaObject::invokeMethod(m_reply, &QNetworkReply::abort, Qt::QueuedConnection);
}

TransferGuard *TransferGuard::of(const QNetworkReply *reply)
{
    return reply->findChild<TransferGuard *>(QString(), Qt::FindDirectChildrenOnly);
}

QByteArray TransferGuard::body(QNetworkReply *reply)
{
    TransferGuard *guard = of(reply);
    if (!guard || !guard->m_takesBody)
        return reply->readAll();
    guard->takeBody();
    return guard->m_body;
}

TransferGuard::Verdict TransferGuard::verdict(const QNetworkReply *reply)
{
    const TransferGuard *guard = of(reply);
    return guard ? guard->m_verdict : NotEnded;
}

QNetworkReply::NetworkError TransferGuard::error(const QNetworkReply *reply)
{
    switch (verdict(reply)) {
    case TimedOut:
        return QNetworkReply::TimeoutError;
    case TooLarge:
        return QNetworkReply::UnknownContentError;
    case NotEnded:
        break;
    }
    return reply->error();
}

QString TransferGuard::errorString(const QNetworkReply *reply)
{
    const TransferGuard *guard = of(reply);
    switch (guard ? guard->m_verdict : NotEnded) {
    case TimedOut:
        // The launch pipeline tells a time-out by these words.
        return QStringLiteral("Transfer timed out: no data for %1 s").arg(guard->m_stallTimeout / 1000.0);
    case TooLarge:
        return QStringLiteral("Answer too large: more than %1 bytes").arg(guard->m_maximumBytes);
    case NotEnded:
        break;
    }
    return reply->errorString();
}

} // namespace KesHelper
