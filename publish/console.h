#pragma once

#include <QString>
#include <QStringList>

namespace KesHelper {

// What the tool prints: results on standard output, progress and errors on standard error, and the
// helper's own log lines, which the checks it shares with the helper write. Failures are collected
// so that a failed check can give the helper's reason, warnings go to standard error; with verbose
// every line up to DEBUG is printed as it comes.
class Console final
{
public:
    static void out(const QString &text);
    static void err(const QString &text);
    // Raw bytes on standard output (a task's output as it arrives).
    static void outRaw(const QByteArray &bytes);

    // Sends the helper's log lines here; call before anything logs.
    static void captureLog(bool verbose);
    // The ERROR and FATAL lines logged since the last call, without time stamp and tag.
    static QStringList takeLoggedErrors();
};

} // namespace KesHelper
