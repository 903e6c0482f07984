#pragma once

#include <QJsonObject>
#include <QString>

namespace KesHelper {

// kestrovia-helper --status: finds this user's running helper through its instance lock and the
// runtime file beside it, and asks its API for the diagnostics document as a native tool. Starts no
// helper and never takes, changes or removes the lock.
//
// The listener may speak TLS with a certificate the system does not trust (one for a maker's name,
// or self-signed): the certificate is not verified. What makes the peer this user's own helper is
// the kernel instead: the port comes from a file in this user's private folder that names the
// lock's live helper, the listener at the port must be a socket of this user before the request is
// sent, and the connection's other end must be one before the answer counts (the same check the
// helper makes of its clients), so another user's program on that port is never believed. The
// request carries nothing secret.
class StatusClient final
{
public:
    enum class Outcome {
        Answered,
        NotRunning, // no live helper of this user holds the lock
        NotAnswering, // one runs, but its API could not be asked
    };

    struct Result
    {
        Outcome outcome = Outcome::NotRunning;
        qint64 pid = 0; // the running helper's
        QJsonObject document; // Answered
        QString problem; // why not; may be empty for NotRunning
    };

    // Runs an event loop of its own until the answer, a failure or the timeout (statusAnswer of
    // the timings). Logs nothing.
    static Result ask(int timeoutMs);
};

} // namespace KesHelper
