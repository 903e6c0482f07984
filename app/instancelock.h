#pragma once

#include <QLockFile>
#include <QString>

namespace KesHelper {

// One helper per user session: a lock file in a folder of this user alone (instanceLockFilePath),
// held while the helper runs. A lock file that names no live helper process of this user (left by a
// helper that crashed, unreadable, or naming a process that is something else now) does not count
// and is taken over.
class InstanceLock final
{
public:
    enum class Result { Acquired, HeldByAnother, Failed };

    InstanceLock();
    Q_DISABLE_COPY(InstanceLock)

    [[nodiscard]] Result acquire();
    // Lets the next helper take the lock (a restart in place hands over to the new executable).
    void release();
    // The process id of the helper that holds the lock, or 0 when unknown.
    qint64 ownerProcessId() const;
    // The process id of the live helper of this user that the lock names, or 0 when it names none
    // (the same test as acquire() makes). Only reads the file: never takes, changes or removes it.
    qint64 liveOwnerProcessId() const;
    QString fileName() const { return m_fileName; }
    // Why acquire() failed (Failed).
    QString errorText() const { return m_errorText; }

private:
    bool heldByLiveHelper() const;
    Result fail(const QString &reason);

    QString m_fileName;
    QLockFile m_lock;
    QString m_errorText;
};

} // namespace KesHelper
