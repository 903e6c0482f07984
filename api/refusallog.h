#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QString>

#include "timings.h"

namespace KesHelper {

struct HttpRequest;

// The WARN lines of refused requests, such as "Refused GET /api/v1/launch from origin
// https://x.example: origin not allowed". Anyone can send refused requests as fast as the helper
// reads them, so each kind of refusal gets one line per interval, and its next line says how many
// were left out meanwhile ("(12 more since the last line)").
class RefusalLog final
{
public:
    struct Refusal
    {
        // What groups the lines together with the origin: a name for the sort of caller
        // ("navigation", "no Fetch Metadata", "other user"), or "origin" when the origin itself
        // is what was refused.
        QString kind;
        // The Origin the request sent, empty when none; named in the line.
        QByteArray origin;
        // What was refused: "GET /api/v1/launch", "a connection of uid 1001".
        QString what;
        QString reason;
    };

    explicit RefusalLog(int intervalMs = Timings::current().refusalLogInterval);

    void refuse(const Refusal &refusal);
    // A request, named by its method and path (the query may carry a manifest URL's password).
    void refuse(const HttpRequest &request, const QString &kind, const QString &reason);

private:
    struct Entry
    {
        qint64 loggedAt = 0;
        int leftOut = 0;
    };

    // Beyond this many kinds, those without a line in the last interval are forgotten (with the
    // count of what they left out): the table keeps no more kinds than had a line in one interval.
    static constexpr int maximumEntries = 1000;

    void dropExpiredEntries(qint64 now);

    QHash<QString, Entry> m_entries;
    QElapsedTimer m_clock;
    qint64 m_intervalMs;
};

} // namespace KesHelper
