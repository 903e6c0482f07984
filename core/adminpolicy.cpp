#include "adminpolicy.h"

#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QSettings>

#include <optional>

#include "platform.h"

namespace KesHelper {

namespace {

QMutex &policyLock()
{
    static QMutex lock;
    return lock;
}

std::optional<AdminPolicy::Snapshot> &loaded()
{
    static std::optional<AdminPolicy::Snapshot> snapshot;
    return snapshot;
}

} // namespace

QString AdminPolicy::path()
{
    const QString forced = qEnvironmentVariable(pathVariable);
    return forced.isEmpty() ? Platform::systemPolicyFile() : forced;
}

AdminPolicy::Snapshot AdminPolicy::current()
{
    QMutexLocker locker(&policyLock());
    if (!loaded())
        loaded() = read(path());
    return *loaded();
}

AdminPolicy::Snapshot AdminPolicy::reload()
{
    Snapshot snapshot = read(path());
    QMutexLocker locker(&policyLock());
    loaded() = snapshot;
    return snapshot;
}

AdminPolicy::Snapshot AdminPolicy::read(const QString &path)
{
    Snapshot snapshot;
    snapshot.path = path;
    const QFileInfo file(path);
    if (!file.exists() && !file.isSymLink())
        return snapshot;
    snapshot.state = State::Ignored;
    snapshot.problem = Platform::adminFileDistrust(path);
    if (!snapshot.problem.isEmpty())
        return snapshot;
    if (!file.isReadable()) {
        snapshot.problem = QStringLiteral("it cannot be read");
        return snapshot;
    }
    const QSettings policy(path, QSettings::IniFormat);
    if (policy.status() != QSettings::NoError) {
        snapshot.problem = policy.status() == QSettings::FormatError ? QStringLiteral("it is no settings file")
                                                                     : QStringLiteral("it cannot be read");
        return snapshot;
    }
    for (const QString &key : policy.allKeys())
        snapshot.values.insert(key, policy.value(key));
    snapshot.state = State::InForce;
    return snapshot;
}

} // namespace KesHelper
