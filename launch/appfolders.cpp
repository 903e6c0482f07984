#include "appfolders.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QRegularExpression>

#include <algorithm>
#include <optional>

#include "logger.h"
#include "packagecache.h"
#include "platform.h"
#include "settings.h"
#include "signature.h"
#include "verifiedpackages.h"

namespace KesHelper {

namespace {

const QLatin1String appFolderPrefix("KestroviaHelper_");

QString completeRecordPath(const QString &packageFolder)
{
    return packageFolder + QLatin1Char('/') + QLatin1String(packageCompleteRecord);
}

// The files of a complete copy of the package file packageFileName in the folder; false when the
// folder holds no completion record for that package.
bool readCompleteRecord(const QString &packageFolder, const QString &packageFileName, QStringList *files)
{
    QFile record(completeRecordPath(packageFolder));
    if (!record.open(QIODevice::ReadOnly))
        return false;
    const QJsonObject object = QJsonDocument::fromJson(record.readAll()).object();
    if (object.value(QLatin1String("package")).toString() != packageFileName)
        return false;
    if (files) {
        files->clear();
        for (const QJsonValue &file : object.value(QLatin1String("files")).toArray())
            files->append(file.toString());
    }
    return true;
}

bool isRegularFile(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() && !info.isSymLink();
}

} // namespace

bool isFolderInUse(const QString &folder, const QStringList &paths)
{
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    return !canonical.isEmpty() && std::any_of(paths.begin(), paths.end(), [&canonical](const QString &path) {
        return path == canonical || path.startsWith(canonical + QLatin1Char('/'));
    });
}

bool isAppFolderName(const QString &name)
{
    return name.startsWith(appFolderPrefix);
}

QStringList appFolderBases()
{
    QStringList bases;
    const QString alternate = Settings().alternateTempPath();
    if (!alternate.isNull() && QFileInfo(alternate).isDir())
        bases.append(QFileInfo(alternate).canonicalFilePath());
    const QString own = Platform::userTempFolder();
    if (!own.isEmpty())
        bases.append(QFileInfo(own).canonicalFilePath());
    bases.removeAll(QString());
    bases.removeDuplicates();
    return bases;
}

bool isSafePathComponent(const QString &name)
{
    return name != QLatin1String(".") && name != QLatin1String("..") && !name.contains(QLatin1Char('/'))
        && !name.contains(QLatin1Char('\\')) && !name.contains(QLatin1Char(':'));
}

bool isSafeRelativePath(const QString &path)
{
    if (path.startsWith(QLatin1Char('/')) || path.startsWith(QLatin1Char('\\')) || path.contains(QLatin1Char(':')))
        return false;
    const QStringList parts = path.split(QRegularExpression(QStringLiteral("[/\\\\]")));
    return !parts.contains(QStringLiteral(".."));
}

bool verifyPackageSignature(const QString &filePath, const QString &signature, QString *keyFingerprint)
{
    return verifyFileSignature(filePath, signature.toLatin1(), builtInPublicKeyPath, keyFingerprint);
}

bool verifyPackageDigest(const QByteArray &sha256, const QString &signature, QString *keyFingerprint)
{
    return verifyDigestSignature(sha256, signature.toLatin1(), builtInPublicKeyPath, keyFingerprint);
}

bool isZipArchiveType(const QString &archiveType)
{
    return archiveType.toLower() == QLatin1String("zip");
}

UnzipOptions packageUnzipOptions(const QString &packagePath)
{
    return UnzipOptions {{QFileInfo(packagePath).fileName(), QLatin1String(packageCompleteRecord)}};
}

PackageFolder preparePackageFolder(int requestId, const QString &applicationName, const QString &checksum,
                                   const QString &packageFileName, const QString &signature, VerifiedPackages *verified)
{
    const QString alternate = Settings().alternateTempPath();
    const bool alternateInUse = !alternate.isNull();
    QString base = alternateInUse ? alternate : Platform::userTempFolder();
    if (alternateInUse && !QFileInfo(base).isDir() && !QDir().mkpath(base))
        logError() << "Failed to create app directory " << base;
    if (base.isEmpty())
        return {};
    const QString checksumName = QLatin1String("checksum_") + checksum;
    QString appFolder = base + QLatin1Char('/') + appFolderPrefix + applicationName + QLatin1Char('/');
    QString packagePath = appFolder + checksumName + QLatin1Char('/') + packageFileName;
    logTrace() << "packagePath will be: " << packagePath;

    // Private to this user, up to the root: in a shared folder another user could otherwise prepare
    // the folder, or change unpacked files between their check and their start.
    if (!Platform::ensurePrivateFolder(appFolder)) {
        logWarn() << "Failed to create temp directory " << appFolder;
        if (!alternateInUse)
            return {};
        logInfo() << "Retrying with normal temp directory ";
        base = Platform::userTempFolder();
        appFolder = base + QLatin1Char('/') + appFolderPrefix + applicationName + QLatin1Char('/');
        packagePath = appFolder + checksumName + QLatin1Char('/') + packageFileName;
        if (base.isEmpty() || !Platform::ensurePrivateFolder(appFolder)) {
            logError() << "Failed to create temp directory " << appFolder;
            return {};
        }
        logDebug() << "Success fallback to default path " << appFolder;
    }

    int highestNumber = 0;
    QString targetName = checksumName;
    const QStringList copies = QDir(appFolder).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &copy : copies) {
        const QStringList parts = copy.split(QLatin1Char('_'));
        bool isNumber = false;
        const int number = parts.size() == 3 ? parts[2].toInt(&isNumber) : 0;
        if (isNumber)
            highestNumber = std::max(highestNumber, number);
        QStringList files;
        if (!copy.startsWith(checksumName)) {
            // Another package's copy; only its number counts.
        } else if (!readCompleteRecord(appFolder + copy, packageFileName, &files)) {
            // Unfinished: a launch still at work on it, or one that broke off.
            logDebug() << "(" << requestId << ") Incomplete package copy not used: " << appFolder + copy;
        } else {
            const QString cached = appFolder + copy + QLatin1Char('/') + packageFileName;
            logDebug() << "(" << requestId << ") Going to verify signature of cached package: " << cached;
            QString keyFingerprint;
            if (verified ? verified->verify(cached, signature, &keyFingerprint)
                         : verifyPackageSignature(cached, signature, &keyFingerprint)) {
                logDebug() << "(" << requestId << ") Cached package found: " << cached;
                return {PackageFolder::Cached, cached, files, keyFingerprint};
            }
            logDebug() << "(" << requestId << ") Verify signature finished, negative";
        }
        // A copy that does not verify is never reused or overwritten: move past every such name.
        if (copy == targetName) {
            logWarn() << "(" << requestId << ") Cannot use previous app dir, going to make a new folder";
            ++highestNumber;
            targetName = checksumName + QLatin1Char('_') + QString::number(highestNumber);
            packagePath = appFolder + targetName + QLatin1Char('/') + packageFileName;
        }
    }
    if (!QDir(appFolder).mkdir(targetName))
        return {};
    return {PackageFolder::Fresh, packagePath, {}, {}};
}

bool markPackageComplete(const QString &packagePath, const QStringList &files)
{
    const QFileInfo package(packagePath);
    QJsonObject object;
    object.insert(QLatin1String("package"), package.fileName());
    object.insert(QLatin1String("files"), QJsonArray::fromStringList(files));
    QSaveFile record(completeRecordPath(package.path()));
    if (!record.open(QIODevice::WriteOnly) || record.write(QJsonDocument(object).toJson(QJsonDocument::Compact)) < 0
        || !record.commit()) {
        logError() << "Could not write" << record.fileName() + QLatin1Char(':') << record.errorString();
        return false;
    }
    return true;
}

void removePackageFolder(const QString &packagePath)
{
    const QString folder = QFileInfo(packagePath).path();
    // Only ever a package folder of an application folder, whatever path a caller got wrong.
    if (!QFileInfo(folder).fileName().startsWith(QLatin1String("checksum_"))
        || !QFileInfo(QFileInfo(folder).path()).fileName().startsWith(appFolderPrefix)) {
        logError() << "Not removing" << folder << ", no package folder";
        return;
    }
    RemoveReadOnlyAttributeRecursive(folder);
    if (!QDir(folder).removeRecursively())
        logError() << "Failed to remove package folder" << folder;
}

QString packageExecutable(const QString &packagePath, const QStringList &files, const QString &executableName)
{
    const QFileInfo package(packagePath);
    // Unpacking made backslashes folder separators; the name is read the same way.
    const QString name = QDir::cleanPath(QString(executableName).replace(QLatin1Char('\\'), QLatin1Char('/')));
    QString executable;
    if (executableName.isEmpty() || name == package.fileName())
        executable = package.filePath();
    else if (files.contains(name))
        executable = package.path() + QLatin1Char('/') + name;
    return !executable.isEmpty() && isRegularFile(executable) ? executable : QString();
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

namespace {

void removeOldCopies()
{
    const QString alternate = Settings().alternateTempPath();
    const QString base = !alternate.isNull() && QFileInfo(alternate).isDir() ? alternate : Platform::userTempFolder();
    if (base.isEmpty())
        return;
    // Applications launched by an earlier run outlive it: a copy one of them still uses is kept.
    // Looked up once, and only when there is something to remove.
    std::optional<QStringList> processPaths;

    const QFileInfoList entries = QDir(base + QLatin1Char('/')).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        const QStringList parts = entry.filePath().split(QLatin1Char('/'));
        if (parts.size() < 2 || !parts.last().startsWith(appFolderPrefix))
            continue;
        // In a shared folder anyone can create such a name, possibly as a link to a folder of this
        // user, or move our folder away while it is cleaned: only private folders are cleaned.
        if (!Platform::isPrivateFolder(entry.filePath()))
            continue;
        const QFileInfoList copies
            = QDir(entry.filePath()).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Time);
        // An unfinished copy is never used, and nothing is at work on one while the helper starts.
        QFileInfoList complete;
        QFileInfoList stale;
        for (const QFileInfo &copy : copies)
            (QFileInfo::exists(completeRecordPath(copy.filePath())) ? complete : stale).append(copy);
        stale += complete.mid(2);
        for (const QFileInfo &copy : qAsConst(stale)) {
            const QString path = copy.absoluteFilePath();
            if (!processPaths)
                processPaths = Platform::runningProcessPaths();
            if (isFolderInUse(path, *processPaths)) {
                logDebug() << "Keeping app folder in use by a running process:" << path;
                continue;
            }
            logDebug() << "Going to cleanup" << path << copy.lastModified().toString();
            RemoveReadOnlyAttributeRecursive(path);
            if (QDir(path).removeRecursively())
                logDebug() << "Cleaned up old app folder:" << path;
            else
                logError() << "Failed to cleanup old app folder:" << path;
        }
    }
}

} // namespace

void cleanupOldAppFolders()
{
    removeOldCopies();
    PackageCache().trim();
}

} // namespace KesHelper
