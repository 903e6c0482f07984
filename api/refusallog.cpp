#include "refusallog.h"

#include "httprequest.h"
#include "logger.h"

namespace KesHelper {

RefusalLog::RefusalLog(int intervalMs)
    : m_intervalMs(intervalMs)
{
    m_clock.start();
}

void RefusalLog::refuse(const Refusal &refusal)
{
    QString text = QLatin1String("Refused ") + refusal.method + QLatin1Char(' ') + refusal.path;
    if (!refusal.origin.isEmpty())
        text += QLatin1String(" from origin ") + QString::fromUtf8(refusal.origin);
    text += QLatin1String(": ") + refusal.reason;
    note(refusal, refusal.kind + QLatin1Char('\n') + QString::fromUtf8(refusal.origin), text);
}

void RefusalLog::refuse(const HttpRequest &request, const QString &kind, const QString &reason)
{
    refuse(Refusal {kind, request.header("Origin"), QString::fromLatin1(request.method), request.path, reason});
}

void RefusalLog::refuseConnection(qint64 userId)
{
    const bool known = userId >= 0;
    const QString user = QString::number(userId);
    const Refusal refusal {QStringLiteral("other user"), QByteArray(), QString(), QString(),
                           known ? QStringLiteral("a connection of uid ") + user
                                 : QStringLiteral("a connection whose user cannot be told")};
    note(refusal, refusal.kind + QLatin1Char('\n') + (known ? user : QString()),
         known ? QStringLiteral("Closed a connection of another user: uid ") + user
               : QStringLiteral("Closed a connection whose user cannot be told"));
}

void RefusalLog::note(const Refusal &refusal, const QString &key, const QString &text)
{
    remember(refusal);
    const qint64 now = m_clock.elapsed();
    auto entry = m_entries.find(key);
    if (entry != m_entries.end() && now - entry->loggedAt < m_intervalMs) {
        ++entry->leftOut;
        return;
    }
    if (entry == m_entries.end()) {
        if (m_entries.size() >= maximumEntries)
            dropExpiredEntries(now);
        entry = m_entries.insert(key, Entry());
    }
    LogLine line(LogWarn);
    line << text;
    if (entry->leftOut > 0)
        line << QStringLiteral("(%1 more since the last line)").arg(entry->leftOut);
    *entry = Entry {now, 0};
}

// A flood of one refusal takes one place, so the refusals before it stay in view.
void RefusalLog::remember(const Refusal &refusal)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    if (!m_recent.isEmpty()) {
        Record &last = m_recent.last();
        const Refusal &previous = last.refusal;
        if (previous.kind == refusal.kind && previous.origin == refusal.origin && previous.method == refusal.method
            && previous.path == refusal.path && previous.reason == refusal.reason) {
            ++last.count;
            last.time = now;
            return;
        }
    }
    if (m_recent.size() >= recentCount)
        m_recent.removeFirst();
    m_recent.append(Record {refusal, now, 1});
}

void RefusalLog::dropExpiredEntries(qint64 now)
{
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (now - it->loggedAt >= m_intervalMs)
            it = m_entries.erase(it);
        else
            ++it;
    }
}

} // namespace KesHelper
