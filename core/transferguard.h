#pragma once

#include <QNetworkReply>
#include <QObject>
#include <QString>
#include <QTimer>

#include "timings.h"

namespace KesHelper {

// Ends a network transfer that stalls, or whose answer grows past a limit: a server that accepts
// and never answers, or stops half-way, would otherwise keep the transfer in flight for the life
// of the process, and an endless answer would fill the memory. A child of its reply, which it
// aborts; error() and errorString() then tell why. The network layer's own transfer timeout ends a
// reply as "Operation canceled", which cannot be told apart from an abort on purpose.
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

    // How long a transfer may go without a single byte in either direction: the process's timings
    // (Timings::transferStall) unless set here.
    static constexpr int defaultStallTimeout = Timings().transferStall;
    static int stallTimeout();
    // Milliseconds, for the whole process; transfers started later use it.
    static void setStallTimeout(int milliseconds);

    // Guards the reply from now on; call it right after the request was made. An answer body over
    // maximumBytes (-1: no limit) ends the transfer, at its head already when its announced length
    // is larger; the body is then read by the guard and found through body().
    static void guard(QNetworkReply *reply, qint64 maximumBytes = -1);
    // The answer's body: what the guard of a size-limited reply took from it (empty when it was
    // too large), otherwise what the reply holds unread.
    static QByteArray body(QNetworkReply *reply);
    // Why the guard of the reply ended it; NotEnded when it did not (or the reply has no guard).
    static Verdict verdict(const QNetworkReply *reply);
    // The guard's reason when it ended the reply, otherwise the reply's own error.
    static QNetworkReply::NetworkError error(const QNetworkReply *reply);
    static QString errorString(const QNetworkReply *reply);

private:
    TransferGuard(QNetworkReply *reply, qint64 maximumBytes);

    void dataMoved();
    void checkSize(qint64 bytes);
    // Moves what has arrived into the body, never more than one byte past the limit.
    void takeBody();
    void end(Verdict verdict);
    static TransferGuard *of(const QNetworkReply *reply);

    QNetworkReply *m_reply;
    qint64 m_maximumBytes;
    int m_stallTimeout;
    QTimer m_timer;
    bool m_takesBody;
    QByteArray m_body;
    Verdict m_verdict = NotEnded;
};

} // namespace KesHelper
