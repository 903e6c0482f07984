#include "instancelock.h"

#include <QDir>
#include <QStandardPaths>

namespace KesHelper {

namespace {

QString lockFileName()
{
    // Per user and per session on Linux desktops ($XDG_RUNTIME_DIR).
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation)
        + QLatin1String("/kestrovia-helper.lock");
}

} // namespace

InstanceLock::InstanceLock()
    : m_fileName(lockFileName())
    , m_lock(m_fileName)
{
    // A running helper holds its lock for days: only a dead owner makes a lock stale.
    m_lock.setStaleLockTime(0);
}

bool InstanceLock::acquire()
{
    QDir().mkpath(QFileInfo(m_fileName).path());
    return m_lock.tryLock(0);
}

void InstanceLock::release()
{
    m_lock.unlock();
}

qint64 InstanceLock::ownerProcessId() const
{
    qint64 pid = 0;
    QString hostName;
    QString application;
    return m_lock.getLockInfo(&pid, &hostName, &application) ? pid : 0;
}

} // namespace KesHelper
