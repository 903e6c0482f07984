#include "paths.h"

#include <QDir>
#include <QFileInfo>

#include "logger.h"
#include "platform.h"
#include "settings.h"

namespace KesHelper {

QString logDirectory()
{
    const QString alternate = Settings().alternateLogPath();
    if (!alternate.isNull())
        return QDir::toNativeSeparators(alternate);
    return Platform::makerFolder();
}

QString logFilePath()
{
    return logDirectory() + QDir::separator() + QLatin1String("helper.log");
}

QString helperTempDirectory()
{
    const QString base = Platform::userTempFolder();
    if (base.isEmpty())
        return QString();
    const QString folder = base + QDir::separator() + QLatin1String("com.kestrovia.helper");
    if (!Platform::ensurePrivateFolder(folder)) {
        logError() << "Cannot create a private temporary folder" << folder;
        return QString();
    }
    return folder;
}

QString helperCacheDirectory()
{
    // This creates the parent folder only; "cache" itself is just named.
    const QString folder = helperTempDirectory();
    return folder.isEmpty() ? QString() : folder + QDir::separator() + QLatin1String("cache");
}

QString helperTempFilePath(const QString &path)
{
    // The last part of a URL from a feed: one that would name the folder itself or its parent
    // names no file in it.
    const QString name = QFileInfo(path).fileName();
    // For example, "feed/v2/setup.run" gives "setup.run", while "feed/v2/" gives an empty name and
    // is refused before any folder is created.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return QString();
    const QString folder = helperTempDirectory();
    return folder.isEmpty() ? QString() : folder + QDir::separator() + name;
}

QString instanceLockFilePath()
{
    QString folder = Platform::sessionRuntimeFolder();
    if (folder.isEmpty()) {
        const QString cache = Platform::userCacheFolder();
        if (cache.isEmpty())
            return QString();
        // Its real path, which the helper checks and makes private (the cache folder may be a link).
        const QString realCache = QFileInfo(cache).canonicalFilePath();
        folder = (realCache.isEmpty() ? cache : realCache) + QLatin1String("/Kestrovia");
    }
    return QDir::toNativeSeparators(folder) + QDir::separator() + QLatin1String("kestrovia-helper.lock");
}

QString runtimeFilePath()
{
    const QString lock = instanceLockFilePath();
    if (lock.isEmpty())
        return QString();
    return QDir::toNativeSeparators(QFileInfo(lock).path()) + QDir::separator()
        + QLatin1String("kestrovia-helper.json");
}

} // namespace KesHelper
