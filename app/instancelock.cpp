#include "instancelock.h"

#include <QFileInfo>
#include <QThread>

#include "logger.h"
#include "paths.h"
#include "platform.h"

namespace KesHelper {

namespace {

// A helper that has just made its lock file writes its process id into it a moment later.
constexpr int lockWriteGraceMilliseconds = 100;

bool isHelperExecutable(const QString &path)
{
    QString name = QFileInfo(path).fileName();
    // Windows names executables with their suffix.
    if (name.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive))
        name.chop(4);
    return name == QLatin1String("kestrovia-helper") || name.startsWith(QLatin1String("kestrovia-helper-"));
}

} // namespace

InstanceLock::InstanceLock()
    : m_fileName(instanceLockFilePath())
    , m_lock(m_fileName)
{
    // A running helper holds its lock for days: only a dead owner makes a lock stale.
    m_lock.setStaleLockTime(0);
}

InstanceLock::Result InstanceLock::fail(const QString &reason)
{
    m_errorText = reason;
    return Result::Failed;
}

InstanceLock::Result InstanceLock::acquire()
{
    if (m_fileName.isEmpty())
        return fail(QStringLiteral("no private folder for it (no XDG_RUNTIME_DIR of this user, no home folder)"));
    const QString session = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!session.isEmpty() && Platform::sessionRuntimeFolder().isEmpty())
        logWarn() << "XDG_RUNTIME_DIR is not a private folder of this user:" << session << "-- the instance lock is"
                  << m_fileName;
    const QString folder = QFileInfo(m_fileName).path();
    if (!Platform::isPrivateFolder(folder)) {
        Platform::makeOwnerOnlyFolder(QFileInfo(folder).path(), false);
        if (!Platform::ensurePrivateFolder(folder))
            return fail(QStringLiteral("the folder %1 is not private to this user").arg(folder));
    }
    if (m_lock.tryLock(0))
        return Result::Acquired;
    if (m_lock.error() != QLockFile::LockFailedError)
        return fail(QStringLiteral("cannot create %1").arg(m_fileName));
    if (heldByLiveHelper())
        return Result::HeldByAnother;
    // Two helpers that start together must not both remove the file and then take it.
    QLockFile removal(m_fileName + QLatin1String(".rmlock"));
    if (!removal.tryLock(1000) || heldByLiveHelper())
        return Result::HeldByAnother;
    m_lock.removeStaleLockFile();
    if (m_lock.tryLock(0))
        return Result::Acquired;
    return m_lock.error() == QLockFile::LockFailedError ? Result::HeldByAnother
                                                        : fail(QStringLiteral("cannot create %1").arg(m_fileName));
}

bool InstanceLock::heldByLiveHelper() const
{
    qint64 pid = ownerProcessId();
    if (pid == 0 && QFileInfo::exists(m_fileName)) {
        QThread::msleep(lockWriteGraceMilliseconds);
        pid = ownerProcessId();
    }
    return isHelperExecutable(Platform::processExecutable(pid));
}

qint64 InstanceLock::liveOwnerProcessId() const
{
    return !m_fileName.isEmpty() && heldByLiveHelper() ? ownerProcessId() : 0;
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
