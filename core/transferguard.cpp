#include "transferguard.h"

#include <QNetworkRequest>

#include <algorithm>

namespace KesHelper {

namespace {

// How far the network layer reads ahead of a size-limited answer's guard.
constexpr qint64 readAhead = 256 * 1024;

} // namespace

void TransferGuard::guard(QNetworkReply *reply, const Timings &timings, qint64 maximumBytes, Pace pace)
{
    new TransferGuard(reply, timings, maximumBytes, pace);
}

TransferGuard::TransferGuard(QNetworkReply *reply, const Timings &timings, qint64 maximumBytes, Pace pace)
    : QObject(reply)
    , m_reply(reply)
    , m_maximumBytes(maximumBytes)
    , m_pace(pace)
    , m_stallTimeout(timings.transferStall)
    , m_paceLimit(pace == WholeWithinDeadline ? timings.manifestDeadline
                      : pace == MinimumRate   ? timings.transferRateWindow
                                              : 0)
    // Only network answers are taken early: a local file (a feed location given as a path) read
    // before its end would report HTTP status 200, which it does not have.
    , m_takesBody(maximumBytes >= 0
                  && (reply->url().scheme() == QLatin1String("http")
                      || reply->url().scheme() == QLatin1String("https")))
{
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, [this] { end(TimedOut); });
    m_paceTimer.setSingleShot(true);
    connect(&m_paceTimer, &QTimer::timeout, this,
            [this] { end(TimedOut, m_pace == WholeWithinDeadline ? Deadline : Rate); });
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
        bodyReceived(received);
        checkSize(std::max(received, total));
    });
    connect(reply, &QNetworkReply::uploadProgress, this, &TransferGuard::dataMoved);
    connect(reply, &QNetworkReply::finished, &m_timer, &QTimer::stop);
    connect(reply, &QNetworkReply::finished, &m_paceTimer, &QTimer::stop);
    if (m_takesBody)
        reply->setReadBufferSize(readAhead);
    if (reply->isFinished())
        return;
    m_timer.start(m_stallTimeout);
    m_clock.start();
    if (m_pace == WholeWithinDeadline)
        m_paceTimer.start(m_paceLimit);
    else if (m_pace == MinimumRate)
        armRateTimer();
}

void TransferGuard::dataMoved()
{
    if (m_verdict == NotEnded && !m_reply->isFinished())
        m_timer.start(m_stallTimeout);
}

void TransferGuard::bodyReceived(qint64 bytes)
{
    if (m_pace != MinimumRate || m_verdict != NotEnded || m_reply->isFinished()
        || (!m_arrivals.empty() && bytes <= m_arrivals.back().second))
        return;
    m_arrivals.emplace_back(m_clock.elapsed(), bytes);
    armRateTimer();
}

void TransferGuard::armRateTimer()
{
    // The last minimumWindowBytes must have arrived within the window: the transfer fails one
    // window after the arrival of the first of them, unless more come. Before that many bytes
    // arrived, the window counts from the request.
    const qint64 received = m_arrivals.empty() ? 0 : m_arrivals.back().second;
    const qint64 first = received - minimumWindowBytes + 1;
    qint64 since = 0;
    if (first > 0) {
        while (m_arrivals.front().second < first)
            m_arrivals.pop_front();
        since = m_arrivals.front().first;
    }
    m_paceTimer.start(int(std::max<qint64>(0, since + m_paceLimit - m_clock.elapsed())));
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

void TransferGuard::end(Verdict verdict, TimeLimit limit)
{
    if (m_verdict != NotEnded || m_reply->isFinished())
        return;
    m_verdict = verdict;
    m_timeLimit = limit;
    m_timer.stop();
    m_paceTimer.stop();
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
        // The launch pipeline tells a time-out by the words "timed out".
        switch (guard->m_timeLimit) {
        case Stall:
            return QStringLiteral("Transfer timed out: no data for %1 s").arg(guard->m_stallTimeout / 1000.0);
        case Deadline:
            return QStringLiteral("Transfer timed out: not complete after %1 s").arg(guard->m_paceLimit / 1000.0);
        case Rate:
            return QStringLiteral("Transfer timed out: less than %1 bytes in %2 s")
                .arg(minimumWindowBytes)
                .arg(guard->m_paceLimit / 1000.0);
        }
        break;
    case TooLarge:
        return QStringLiteral("Answer too large: more than %1 bytes").arg(guard->m_maximumBytes);
    case NotEnded:
        break;
    }
    return reply->errorString();
}

} // namespace KesHelper
