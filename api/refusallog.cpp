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
    const qint64 now = m_clock.elapsed();
    const QString key = refusal.kind + QLatin1Char('\n') + QString::fromUtf8(refusal.origin);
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
    QString text = QLatin1String("Refused ") + refusal.what;
    if (!refusal.origin.isEmpty())
        text += QLatin1String(" from origin ") + QString::fromUtf8(refusal.origin);
    text += QLatin1String(": ") + refusal.reason;
    LogLine line(LogWarn);
    line << text;
    if (entry->leftOut > 0)
        line << QStringLiteral("(%1 more since the last line)").arg(entry->leftOut);
    *entry = Entry {now, 0};
}

void RefusalLog::refuse(const HttpRequest &request, const QString &kind, const QString &reason)
{
    refuse(Refusal {kind, request.header("Origin"), QString::fromLatin1(request.method) + QLatin1Char(' ') + request.path,
                    reason});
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
