#pragma once

#include <QDateTime>
#include <QString>

namespace KesHelper {

// The small file beside the instance lock through which `--status` finds the running helper's
// listener: its process id, port, scheme and start time (runtimeFilePath(), mode 0600 in the lock's
// private folder). Written whole when the listener has its port, removed when it gives the port up
// and at exit; one left by a helper that crashed names a process that is no longer the lock's.
class RuntimeFile final
{
public:
    struct Content
    {
        qint64 pid = 0;
        quint16 port = 0;
        QString scheme; // "http" or "https"
        QDateTime startTime; // UTC

        bool isValid() const
        {
            return pid > 0 && port > 0 && (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
                && startTime.isValid();
        }
    };

    // Replaces the file at once (a reader never sees half of it); false, logged, when it cannot.
    static bool write(const Content &content);
    static void remove();
    // The file's content; an invalid one when it is missing or is no such document. Logs nothing.
    static Content read();
};

} // namespace KesHelper
