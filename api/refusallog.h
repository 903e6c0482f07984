#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QString>

namespace KesHelper {

struct HttpRequest;

// The WARN lines of refused requests and connections, such as "Refused GET /api/v1/launch from
// origin https://x.example: origin not allowed". Anyone can send refused requests as fast as the
// helper reads them, so each kind of refusal (and origin) gets one line per interval, and its next
// line says how many were left out meanwhile ("(12 more since the last line)"). The last refusals
// are kept for diagnostics, whether the log had a line for them or not.
class RefusalLog final
{
public:
    struct Refusal
    {
        // What groups the lines together with the origin: a name for the sort of caller or
        // request ("navigation", "no Fetch Metadata", "other user"), or "origin" when the origin
        // itself is what was refused.
        QString kind;
        // The Origin the request sent, empty when none; named in the line.
        QByteArray origin;
        // The request's method and its path without the query (which may carry a manifest URL's
        // password); both empty for a connection closed before it sent anything.
        QString method;
        QString path;
        QString reason;
    };

    // One entry of the recent refusals: the refusal, and how often it came in a row.
    struct Record
    {
        Refusal refusal;
        QDateTime time; // of the last one, UTC
        int count = 1;
    };

    static constexpr int recentCount = 20;

    // One line per kind of refusal in intervalMs (the timings' refusalLogInterval).
    explicit RefusalLog(int intervalMs);

    // "Refused <method> <path>[ from origin <origin>]: <reason>".
    void refuse(const Refusal &refusal);
    void refuse(const HttpRequest &request, const QString &kind, const QString &reason);
    // A connection closed unread because another user's process (uid), or one whose user cannot
    // be told (uid < 0), holds its other end: "Closed a connection of another user: uid 1001", one
    // line per user in an interval.
    void refuseConnection(qint64 userId);

    // The last recentCount refusals, the oldest first; refusals alike that come in a row share one.
    QList<Record> recent() const { return m_recent; }

private:
    struct Entry
    {
        qint64 loggedAt = 0;
        int leftOut = 0;
    };

    // Beyond this many kinds, those without a line in the last interval are forgotten (with the
    // count of what they left out): the table keeps no more kinds than had a line in one interval.
    static constexpr int maximumEntries = 1000;

    void note(const Refusal &refusal, const QString &key, const QString &text);
    void remember(const Refusal &refusal);
    void dropExpiredEntries(qint64 now);

    QHash<QString, Entry> m_entries;
    QList<Record> m_recent;
    QElapsedTimer m_clock;
    qint64 m_intervalMs;
};

} // namespace KesHelper
