#pragma once

#include <QElapsedTimer>
#include <QNetworkReply>
#include <QObject>
#include <QString>
#include <QTimer>

#include <deque>
#include <utility>

#include "timings.h"

namespace KesHelper {

// Ends a network transfer that stalls, or whose answer grows past a limit: a server that accepts
// and never answers, or stops half-way, would otherwise keep the transfer in flight for the life
// of the process, and an endless answer would fill the memory. A server that trickles a byte now
// and then is no stall: a transfer that others wait for must also keep a pace (Pace). A child of
// its reply, which it aborts; error() and errorString() then tell why. The network layer's own
// transfer timeout ends a reply as "Operation canceled", which cannot be told apart from an abort
// on purpose.
//
// A size-limited answer is one to be held in memory: the guard takes its body out of the reply as
// it arrives, so that the network layer reads only a little ahead and the count is exact. The body
// of a request counts as sent once the network layer has taken it into its buffers; from then on
// only the answer keeps the transfer alive.
class TransferGuard final : public QObject
{
    Q_OBJECT

public:
    enum Verdict { NotEnded, TimedOut, TooLarge };
    // What a transfer must achieve in time beyond never falling silent for stallTimeout(). Both
    // end it as TimedOut.
    enum Pace {
        AnyPace,
        // The whole answer within deadline() of the request.
        WholeWithinDeadline,
        // At least minimumWindowBytes of the answer's body in every span of rateWindow(), counted
        // from the request.
        MinimumRate,
    };

    static constexpr qint64 minimumWindowBytes = 4096;

    // Guards the reply from now on; call it right after the request was made. The timings of the
    // component that made it give how long the transfer may go without a single byte in either
    // direction (transferStall), and the spans of WholeWithinDeadline (manifestDeadline) and
    // MinimumRate (transferRateWindow). An answer body over maximumBytes (-1: no limit) ends the
    // transfer, at its head already when its announced length is larger; the body is then read by
    // the guard and found through body().
    static void guard(QNetworkReply *reply, const Timings &timings, qint64 maximumBytes = -1, Pace pace = AnyPace);
    // The answer's body: what the guard of a size-limited reply took from it (empty when it was
    // too large), otherwise what the reply holds unread.
    static QByteArray body(QNetworkReply *reply);
    // Why the guard of the reply ended it; NotEnded when it did not (or the reply has no guard).
    static Verdict verdict(const QNetworkReply *reply);
    // The guard's reason when it ended the reply, otherwise the reply's own error.
    static QNetworkReply::NetworkError error(const QNetworkReply *reply);
    static QString errorString(const QNetworkReply *reply);

private:
    // Which time limit ended the transfer.
    enum TimeLimit { Stall, Deadline, Rate };

    TransferGuard(QNetworkReply *reply, const Timings &timings, qint64 maximumBytes, Pace pace);

    void dataMoved();
    void checkSize(qint64 bytes);
    // Notes the body's bytes received so far and when the rate would be missed.
    void bodyReceived(qint64 bytes);
    void armRateTimer();
    // Moves what has arrived into the body, never more than one byte past the limit.
    void takeBody();
    void end(Verdict verdict, TimeLimit limit = Stall);
    static TransferGuard *of(const QNetworkReply *reply);

    QNetworkReply *m_reply;
    qint64 m_maximumBytes;
    Pace m_pace;
    int m_stallTimeout;
    int m_paceLimit;
    TimeLimit m_timeLimit = Stall;
    QTimer m_timer;
    QTimer m_paceTimer;
    QElapsedTimer m_clock;
    // For MinimumRate: when the body's count reached each of the values noted (milliseconds since
    // the request, bytes), from the oldest one still needed on. The count is what the network layer
    // reports as progress, at most every 100 ms.
    std::deque<std::pair<qint64, qint64>> m_arrivals;
    bool m_takesBody;
    QByteArray m_body;
    Verdict m_verdict = NotEnded;
};

} // namespace KesHelper
