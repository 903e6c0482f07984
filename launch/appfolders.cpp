#include "appfolders.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>

#include "app/logger.h"
#include "app/platform.h"
#include "app/settings.h"

namespace KesHelper {

namespace {

const QLatin1String appFolderPrefix("KestroviaHelper_");

} // namespace

bool isSafePathComponent(const QString &name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QLatin1Char(':'));
}

bool isSafeRelativePath(const QString &path)
{
    if (path.startsWith(QLatin1Char('/')) || path.startsWith(QLatin1Char('\\')) || path.contains(QLatin1Char(':')))
        return false;
    const QStringList parts = path.split(QRegularExpression(QStringLiteral("[/\\\\]")));
    return !parts.contains(QStringLiteral(".."));
}

bool RemoveReadOnlyAttributeRecursive(const QString &folderPath)
{
    int failures = 0;
    QDirIterator entries(folderPath, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (entries.hasNext()) {
        const QString entry = entries.next();
        const QFileInfo info = entries.fileInfo();
        if (info.isDir() && !info.isSymLink()) {
            // Writable first, so that its entries can be changed and removed.
            if (!Platform::clearReadOnly(entry))
                ++failures;
            if (!RemoveReadOnlyAttributeRecursive(entry)) {
                logError() << "Failed to RemoveReadOnlyAttributeRecursive()" << entry;
                ++failures;
            }
        } else if (!Platform::clearReadOnly(entry)) {
            ++failures;
        }
    }
    if (!Platform::clearReadOnly(folderPath))
        ++failures;
    return failures == 0;
}

void cleanupOldAppFolders()
{
    QString base = QDir::tempPath();
    const QString alternate = Settings().alternateTempPath();
    if (!alternate.isNull() && QFileInfo(alternate).isDir())
        base = alternate;

    const QFileInfoList entries = QDir(base + QLatin1Char('/')).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        const QStringList parts = entry.filePath().split(QLatin1Char('/'));
        if (parts.size() < 2 || !parts.last().startsWith(appFolderPrefix))
            continue;
        // In a shared temporary folder anyone can create such a name, possibly as a link to a folder
        // of this user: only real folders of our own are cleaned.
        if (!Platform::isOwnFolder(entry.filePath()))
            continue;
        const QFileInfoList copies = QDir(entry.filePath())
                                         .entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks,
                                                        QDir::Time);
        for (int i = 2; i < copies.size(); ++i) {
            const QString path = copies[i].absoluteFilePath();
            logDebug() << "Going to cleanup" << path << copies[i].lastModified().toString();
            RemoveReadOnlyAttributeRecursive(path);
            if (QDir(path).removeRecursively())
                logDebug() << "Cleaned up old app folder:" << path;
            else
                logError() << "Failed to cleanup old app folder:" << path;
        }
    }
}

} // namespace KesHelper
