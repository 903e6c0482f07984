#pragma once

#include <QString>

namespace KesHelper {

// The helper's waits and limits in milliseconds, with the values it is made to run with as the
// defaults. Read once per process from KESTROVIA_HELPER_TIMINGS ("name=milliseconds,...", for tests
// and diagnosis) and handed to the components as they are built, so that a test runs with short
// waits instead of waiting out the real ones.
struct Timings
{
    // How long an ended task stays listed, so that its page can read how it ended. Compared in whole
    // seconds, as the task's times are kept.
    int endedTaskLifetime = 40000;
    // The watcher thread's sleep between two looks at its process, and its pause after the end.
    int watcherPoll = 1000;
    int watcherPause = 2000;
    // How long a close request is given before the kill, and the kill before the watcher goes on.
    int terminateGrace = 6000;
    // An API connection without network activity while no request waits for its answer.
    int apiIdle = 30000;
    // From the first byte of a request to its last, and to the end of its head.
    int apiRequest = 30000;
    int apiHead = 10000;
    // From the connection to the end of its TLS handshake.
    int apiHandshake = 10000;
    // The next try of the port range after none was free.
    int portRetry = 30000;
    // A network transfer without a single byte either way.
    int transferStall = 30000;
    // From the request of a launch manifest to the end of its answer.
    int manifestDeadline = 60000;
    // A span in which a package or installer download must move TransferGuard::minimumWindowBytes.
    int transferRateWindow = 60000;
    // The shortest update interval there is (see minimumUpdateIntervalSeconds).
    int minimumUpdateInterval = 30000;
    // The log tells one refused request of a kind in this time, the next line how many it left out.
    int refusalLogInterval = 60000;
    // A comment line on every open event stream, so that proxies and browsers keep a quiet one.
    int eventKeepAlive = 15000;

    // The process's own: the defaults, with the values of KESTROVIA_HELPER_TIMINGS over them. Read
    // at the first call.
    static const Timings &current();
    // The defaults with the entries of the text over them. An unknown name or a value that is no
    // whole number of milliseconds is logged (WARN) and leaves the default in place.
    static Timings parse(const QString &text);
    // "name=milliseconds" for each value, comma-separated, in declaration order.
    QString text() const;
    // The update interval counts whole seconds: rounded up, and at least one (a clamp to 0 would
    // leave the update timer idle).
    int minimumUpdateIntervalSeconds() const;
};

} // namespace KesHelper
