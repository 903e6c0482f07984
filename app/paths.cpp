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
    const QString shared = QDir::toNativeSeparators(QDir::tempPath() + QLatin1String("/com.kestrovia.helper"));
    if (Platform::ensurePrivateFolder(shared))
        return shared;
    // Another user holds the shared name; installers and downloads must not land in their folder.
    const QString own = shared + QLatin1Char('-') + Platform::userIdText();
    logError() << "Temporary folder" << shared << "is not private to this user, using" << own;
    if (!Platform::ensurePrivateFolder(own))
        logError() << "Cannot create a private temporary folder" << own;
    return own;
}

QString helperCacheDirectory()
{
    return helperTempDirectory() + QDir::separator() + QLatin1String("cache");
}

QString helperTempFilePath(const QString &path)
{
    return helperTempDirectory() + QDir::separator() + QFileInfo(path).fileName();
}

} // namespace KesHelper
