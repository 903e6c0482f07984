#pragma once

#include <QLockFile>

namespace KesHelper {

// One helper per user session: a lock file in the user's runtime folder, held while the helper
// runs. A lock left by a helper that crashed is recognised by its process id and taken over.
class InstanceLock final
{
public:
    InstanceLock();
    Q_DISABLE_COPY(InstanceLock)

    [[nodiscard]] bool acquire();
    // Lets the next helper take the lock (a restart in place hands over to the new executable).
    void release();
    // The process id of the helper that holds the lock, or 0 when unknown.
    qint64 ownerProcessId() const;
    QString fileName() const { return m_fileName; }

private:
    QString m_fileName;
    QLockFile m_lock;
};

} // namespace KesHelper
