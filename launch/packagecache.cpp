#include "packagecache.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

#include "appfolders.h"
#include "logger.h"
#include "platform.h"
#include "settings.h"

namespace KesHelper {

namespace {

constexpr qint64 mebibyte = 1048576;

QString recordPath(const QString &copyFolder)
{
    return copyFolder + QLatin1Char('/') + QLatin1String(packageCompleteRecord);
}

QString canonicalOrAbsolute(const QString &path)
{
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? info.absoluteFilePath() : canonical;
}

} // namespace

PackageCache::PackageCache()
    : PackageCache(Settings().cacheLimitMiB())
{
}

PackageCache::PackageCache(qint64 limitMiB)
    : m_limitMiB(limitMiB)
{
}

void PackageCache::setPathsInUse(const QStringList &paths)
{
    m_pathsInUse.clear();
    for (const QString &path : paths)
        m_pathsInUse.append(canonicalOrAbsolute(path));
}

bool PackageCache::admit(const QString &newCopyFolder)
{
    return makeRoom(canonicalOrAbsolute(newCopyFolder));
}

void PackageCache::trim()
{
    (void)makeRoom(QString());
}

void PackageCache::recordUse(const QString &packagePath)
{
    // The record's own time: launches change nothing else of a copy, and a task's files do not
    // touch the record.
    QFile record(recordPath(QFileInfo(packagePath).path()));
    if (!record.open(QIODevice::ReadOnly)
        || !record.setFileTime(QDateTime::currentDateTimeUtc(), QFileDevice::FileModificationTime))
        logWarn() << "Could not note the use of" << record.fileName() + QLatin1Char(':') << record.errorString();
}

qint64 PackageCache::folderBytes(const QString &folder)
{
    qint64 bytes = 0;
    QDirIterator files(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        files.next();
        const QFileInfo info = files.fileInfo();
        if (!info.isSymLink())
            bytes += info.size();
    }
    return bytes;
}

QList<PackageCache::Copy> PackageCache::completeCopies()
{
    QList<Copy> copies;
    for (const QString &base : appFolderBases()) {
        const QFileInfoList apps = QDir(base).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
        for (const QFileInfo &app : apps) {
            // Only the helper's own folders, as start-up cleans them: nobody else can have put or
            // linked anything there.
            if (!isAppFolderName(app.fileName()) || !Platform::isPrivateFolder(app.filePath()))
                continue;
            const QFileInfoList folders = QDir(app.filePath())
                                              .entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
            for (const QFileInfo &folder : folders) {
                const Platform::FileState record = Platform::fileState(recordPath(folder.filePath()));
                if (!folder.fileName().startsWith(QLatin1String("checksum_")) || !record.valid)
                    continue;
                copies.append({folder.filePath(), folderBytes(folder.filePath()), record.modifiedNs});
            }
        }
    }
    return copies;
}

bool PackageCache::isInUse(const QString &folder)
{
    if (isFolderInUse(folder, m_pathsInUse))
        return true;
    if (!m_processPaths)
        m_processPaths = Platform::runningProcessPaths();
    return isFolderInUse(folder, *m_processPaths);
}

bool PackageCache::removeCopy(const Copy &copy)
{
    // The record goes first: a copy that is only partly removed is no complete copy, and no
    // launch would start from what is left of it.
    if (!QFile::remove(recordPath(copy.folder))) {
        logError() << "Failed to remove package copy:" << copy.folder;
        return false;
    }
    RemoveReadOnlyAttributeRecursive(copy.folder);
    if (!QDir(copy.folder).removeRecursively())
        logError() << "Failed to remove all of package copy:" << copy.folder;
    return true;
}

bool PackageCache::makeRoom(const QString &newCopyFolder)
{
    if (m_limitMiB == Settings::noCacheLimit)
        return true;
    const qint64 limit = m_limitMiB * mebibyte;
    QList<Copy> copies = completeCopies();
    qint64 total = 0;
    for (const Copy &copy : qAsConst(copies))
        total += copy.bytes;
    if (total <= limit)
        return true;

    std::sort(copies.begin(), copies.end(), [](const Copy &a, const Copy &b) {
        return a.lastUseNs != b.lastUseNs ? a.lastUseNs < b.lastUseNs : a.folder < b.folder;
    });
    qint64 keptBytes = 0;
    qint64 newBytes = 0;
    QList<Copy> removable;
    for (const Copy &copy : qAsConst(copies)) {
        if (copy.folder == newCopyFolder)
            newBytes = copy.bytes;
        if (copy.folder == newCopyFolder || isInUse(copy.folder))
            keptBytes += copy.bytes;
        else
            removable.append(copy);
    }
    const auto logNoRoom = [&] {
        logError() << "Package copy" << newCopyFolder << "of" << QString::number(newBytes)
                   << "bytes does not fit the package cache limit of" << QString::number(m_limitMiB)
                   << "MiB (config/cacheLimitMiB) beside" << QString::number(keptBytes - newBytes)
                   << "bytes of copies in use";
    };
    if (!newCopyFolder.isEmpty() && keptBytes > limit) {
        logNoRoom();
        return false;
    }
    for (const Copy &copy : qAsConst(removable)) {
        if (total <= limit)
            break;
        if (!removeCopy(copy))
            continue;
        total -= copy.bytes;
        logInfo() << "Removed package copy" << copy.folder << "of" << QString::number(copy.bytes)
                  << "bytes to keep the package cache within" << QString::number(m_limitMiB) << "MiB; last used"
                  << QDateTime::fromMSecsSinceEpoch(copy.lastUseNs / 1000000).toString(Qt::ISODateWithMs);
    }
    if (total <= limit)
        return true;
    if (!newCopyFolder.isEmpty())
        logNoRoom();
    else
        logWarn() << "The package copies in use take" << QString::number(total)
                  << "bytes, more than the package cache limit of" << QString::number(m_limitMiB)
                  << "MiB (config/cacheLimitMiB)";
    return false;
}

} // namespace KesHelper
