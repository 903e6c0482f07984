#include "unzippackage.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <minizip/unzip.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "logger.h"
#include "commitqueue.h"
#include "writeall.h"

namespace KesHelper {

namespace {

// The name buffer holds 255 bytes and the terminator.
constexpr uLong maximumNameLength = 255;

class ArchiveCloser final
{
public:
    explicit ArchiveCloser(unzFile archive)
        : m_archive(archive)
    {
    }
    ~ArchiveCloser() { unzClose(m_archive); }
    Q_DISABLE_COPY(ArchiveCloser)

private:
    unzFile m_archive;
};

// Names are checked with both separators, as a Windows-made archive may use either.
bool escapesFolder(const QString &name)
{
    if (name.startsWith(QLatin1Char('/')))
        return true;
    if (name.size() >= 2 && name.at(1) == QLatin1Char(':') && name.at(0).isLetter())
        return true;
    const QStringList components = name.split(QLatin1Char('/'));
    return components.contains(QStringLiteral(".."));
}

bool isReserved(const QString &cleanName, const QStringList &reservedPaths)
{
    return std::any_of(reservedPaths.begin(), reservedPaths.end(), [&cleanName](const QString &reserved) {
        const QString path = QDir::cleanPath(reserved);
        return cleanName == path || cleanName.startsWith(path + QLatin1Char('/'));
    });
}

// An entry made on a Unix system (or macOS, which records the same) keeps its file type and
// permissions in the upper half of the external attributes; entries of other systems (FAT, NTFS)
// record none, and give 0.
quint32 unixMode(const unz_file_info64 &info)
{
    constexpr uLong unixHost = 3;
    constexpr uLong macHost = 19;
    const uLong host = info.version >> 8;
    return host == unixHost || host == macHost ? quint32(info.external_fa >> 16) : 0;
}

bool isSymbolicLinkEntry(const unz_file_info64 &info)
{
    constexpr quint32 typeMask = 0170000;
    constexpr quint32 symbolicLink = 0120000;
    return (unixMode(info) & typeMask) == symbolicLink;
}

// A file keeps the owner-execute bit its entry carries, so that a package's launcher can start the
// package's other programs. Nothing else of the mode is taken (never a setuid, setgid or sticky
// bit), and such a file is never writable by group or others. Entries without a Unix mode leave the
// file as it was made.
bool applyEntryMode(QSaveFile &file, quint32 mode)
{
    if (mode == 0)
        return true;
    constexpr quint32 ownerExecute = 0100;
    const QFile::Permissions before = file.permissions();
    QFile::Permissions wanted = before & ~(QFile::WriteGroup | QFile::WriteOther);
    if (mode & ownerExecute)
        wanted |= QFile::ExeOwner | QFile::ExeUser;
    return wanted == before || file.setPermissions(wanted);
}

// An archive without entries is only its end record (and comment). minizip refuses to open that,
// though it is a valid, empty archive.
bool isEmptyArchive(const QString &archivePath)
{
    QFile file(archivePath);
    if (!file.open(QIODevice::ReadOnly) || file.size() < 22 || file.size() > 22 + 0xffff)
        return false;
    const QByteArray record = file.read(22);
    const auto field = [&record](int at) { return quint8(record.at(at)) | quint8(record.at(at + 1)) << 8; };
    return record.startsWith(QByteArray("PK\x05\x06", 4)) && field(8) == 0 && field(10) == 0
        && field(20) == file.size() - 22;
}

// What one call put on the disk, so that a failed call can take all of it away again.
class WrittenPaths final
{
public:
    explicit WrittenPaths(const QString &folder)
        : m_folder(folder)
    {
    }

    // The folders of entryPath below the destination that do not exist yet, outermost first.
    QStringList missingFolders(const QString &entryPath) const
    {
        QStringList missing;
        for (QString folder = QFileInfo(entryPath).path();
             folder.size() > m_folder.size() && !QFileInfo::exists(folder); folder = QFileInfo(folder).path())
            missing.prepend(folder);
        return missing;
    }
    void noteFolders(const QStringList &folders) { m_folders += folders; }
    void noteFile(const QString &path) { m_files.append(path); }

    void removeAll() const
    {
        for (const QString &file : m_files)
            QFile::remove(file);
        for (auto folder = m_folders.crbegin(); folder != m_folders.crend(); ++folder)
            QDir().rmdir(*folder);
    }

private:
    QString m_folder;
    QStringList m_files;
    QStringList m_folders;
};

enum class EntryOutcome { Whole, Failed };

// Streams the current entry into the file chunk by chunk; written counts the bytes of the whole
// call against the cap.
EntryOutcome copyEntry(unzFile archive, QSaveFile &file, const QString &name, int index, std::vector<char> &chunk,
                       qint64 &written, qint64 sizeCap)
{
    int read = unzReadCurrentFile(archive, chunk.data(), unsigned(chunk.size()));
    while (read > 0) {
        if (written >= sizeCap) {
            logError() << "Stopped extracting after reaching max size threshold";
            return EntryOutcome::Failed;
        }
        const qint64 done = file.write(chunk.data(), read);
        // Writing the rest of a short write tells the system's reason.
        if (done < read && (done < 0 || !writeAll(file, chunk.data() + done, read - done))) {
            logError() << "Failed to write while extracting" << name << "iWritten:" << int(qMax<qint64>(done, 0))
                       << QStringLiteral("iByteRead:") + QString::number(read) << file.errorString();
            return EntryOutcome::Failed;
        }
        written += read;
        read = unzReadCurrentFile(archive, chunk.data(), unsigned(chunk.size()));
    }
    if (read < 0) {
        logError() << "Failed to read file in zip at index" << index << "error:" << read;
        return EntryOutcome::Failed;
    }
    if (unzCloseCurrentFile(archive) == UNZ_CRCERROR) {
        logError() << "Checksum mismatch of file in zip at index" << index;
        return EntryOutcome::Failed;
    }
    return EntryOutcome::Whole;
}

// Unpacks every entry; false at the first one that cannot be unpacked whole.
bool unpackEntries(unzFile archive, const QString &folder, const UnzipOptions &options, WrittenPaths &written,
                   CommitQueue &commits, QStringList &files)
{
    std::vector<char> chunk(unzipChunkSize);
    qint64 bytesWritten = 0;
    for (int index = 1;; ++index) {
        unz_file_info64 info;
        char nameBuffer[maximumNameLength + 1];
        if (unzGetCurrentFileInfo64(archive, &info, nameBuffer, sizeof nameBuffer, nullptr, 0, nullptr, 0) != UNZ_OK) {
            logError() << "Failed to get info for file in zip at index" << index;
            return false;
        }
        if (unzOpenCurrentFile(archive) != UNZ_OK) {
            logError() << "Failed to open file in zip at index" << index;
            return false;
        }
        // A cut name would be another file's name, or even a folder's.
        if (info.size_filename > maximumNameLength) {
            logError() << "Refusing zip entry with a name longer than 255 bytes at index" << index;
            return false;
        }
        nameBuffer[info.size_filename] = '\0';
        if (std::memchr(nameBuffer, '\0', info.size_filename)) {
            logError() << "Refusing zip entry with a NUL byte in its name at index" << index;
            return false;
        }
        // Backslashes are separators in Windows-made archives; as on Windows, they make folders.
        const QString name = QString::fromUtf8(nameBuffer).replace(QLatin1Char('\\'), QLatin1Char('/'));
        if (escapesFolder(name)) {
            logError() << "Refusing zip entry outside the destination folder at index" << index << name;
            return false;
        }
        const QString cleanName = QDir::cleanPath(name);
        if (isReserved(cleanName, options.reservedPaths)) {
            logError() << "Refusing zip entry that would replace a file of the package folder at index" << index
                       << name;
            return false;
        }
        const bool isFolder = name.endsWith(QLatin1Char('/'));
        // By its clean name only: "./bin//run.sh" is the file "bin/run.sh", whose commit it waits for.
        const QString entryPath = folder + cleanName;
        commits.waitFor(entryPath);

        if (isFolder) {
            written.noteFolders(written.missingFolders(entryPath + QLatin1Char('/')));
            if (!QDir(folder).mkpath(cleanName)) {
                if (!QFileInfo(entryPath).isDir()) {
                    logError() << "Failed to create directory during unzip" << entryPath;
                    return false;
                }
                logWarn() << "Directory already exists during unzip" << entryPath;
            }
        } else {
            // Many archivers write no folder entries (zip -D, Python's zipfile, build tools): a
            // file's folders come from its name, checked above like any entry's.
            // A file an earlier entry wrote under one of these names may still await its commit.
            for (const QString &missingFolder : written.missingFolders(entryPath))
                commits.waitFor(missingFolder);
            const QStringList missing = written.missingFolders(entryPath);
            if (!missing.isEmpty()) {
                written.noteFolders(missing);
                if (!QDir().mkpath(missing.last())) {
                    logError() << "Failed to create directory during unzip" << missing.last();
                    return false;
                }
            }
            auto file = std::make_unique<QSaveFile>(entryPath);
            if (!file->open(QIODevice::WriteOnly)) {
                if (!QFileInfo::exists(entryPath)) {
                    logError() << "Failed to open file for writing extracted content" << entryPath;
                    return false;
                }
                logWarn() << "File already exists during unzip" << entryPath;
            } else {
                logDebug() << "Going to extract filename" << name << "at index" << index;
                if (copyEntry(archive, *file, name, index, chunk, bytesWritten, options.sizeCap) != EntryOutcome::Whole)
                    return false;
                if (!applyEntryMode(*file, unixMode(info))) {
                    logError() << "Failed to set the permissions of extracted file" << entryPath << file->errorString();
                    return false;
                }
                written.noteFile(entryPath);
                commits.commit(std::move(file));
                // A later link entry of the same name replaces what an earlier entry brought.
                if (isSymbolicLinkEntry(info))
                    files.removeAll(cleanName);
                else
                    files.append(cleanName);
            }
        }

        const int next = unzGoToNextFile(archive);
        if (next == UNZ_END_OF_LIST_OF_FILE)
            return true;
        if (next != UNZ_OK) {
            logError() << "Failed to go to the next file in zip after index" << index;
            return false;
        }
    }
}

} // namespace

bool unzipPackage(const QString &archivePath, const QString &destinationFolder, const UnzipOptions &options,
                  QStringList *files)
{
    if (files)
        files->clear();
    unzFile archive = unzOpen64(archivePath.toUtf8().constData());
    if (!archive)
        return isEmptyArchive(archivePath);
    const ArchiveCloser closer(archive);

    QString folder = destinationFolder;
    if (!folder.endsWith(QLatin1Char('/')) && !folder.endsWith(QLatin1Char('\\')))
        folder += QLatin1Char('/');

    if (unzGoToFirstFile(archive) != UNZ_OK)
        return true;

    WrittenPaths written(QDir::cleanPath(folder));
    QStringList unpacked;
    bool ok = false;
    {
        CommitQueue commits;
        ok = unpackEntries(archive, folder, options, written, commits, unpacked);
        ok = commits.finish() && ok;
    }
    if (!ok) {
        written.removeAll();
        return false;
    }
    if (files) {
        unpacked.removeDuplicates();
        *files = unpacked;
    }
    return true;
}

} // namespace KesHelper
