#include "packagepacker.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QTemporaryFile>
#include <QTextCodec>

#include <minizip/zip.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "appfolders.h"
#include "unzippackage.h"

namespace KesHelper {

namespace {

// 1980-01-01 00:00:00, the earliest time a ZIP entry can hold.
constexpr uLong fixedDosDate = 0x00210000;
// "Made by" Unix (3), format version 2.0: the upper half of the external attributes is the mode.
constexpr uLong versionMadeByUnix = (3 << 8) | 20;
constexpr uLong msDosFolderAttribute = 0x10;
// Names are stored as UTF-8 (general purpose bit 11), as the helper reads them.
constexpr int utf8NameFlag = 1 << 11;
constexpr qint64 chunkSize = 1048576;
constexpr int maximumNameBytes = 255;

struct Entry
{
    QByteArray name; // relative, "/" separators, folders with a trailing "/"
    QString path;
    mode_t mode = 0;
    qint64 size = 0;
    bool isFolder = false;
};

bool isUtf8(const QByteArray &bytes)
{
    QTextCodec::ConverterState state;
    QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
    return state.invalidChars == 0 && state.remainingChars == 0;
}

QString nameProblem(const QByteArray &name)
{
    if (!isUtf8(name))
        return QStringLiteral("its name is no UTF-8, which the helper reads entry names as");
    if (name.contains('\\'))
        return QStringLiteral("its name holds a backslash, which the helper unpacks as a folder separator");
    if (name.size() >= 2 && name.at(1) == ':' && QChar::isLetter(uchar(name.at(0))))
        return QStringLiteral("its name starts like a drive letter, which the helper refuses");
    if (name.size() > maximumNameBytes)
        return QStringLiteral("its name is longer than %1 bytes, which the helper refuses").arg(maximumNameBytes);
    if (name == packageCompleteRecord || name.startsWith(QByteArray(packageCompleteRecord) + '/'))
        return QStringLiteral("the helper keeps its own record under that name");
    return QString();
}

// Every entry below the folder, links not followed, sorted by their names' bytes.
QList<Entry> collect(const QString &folder, ToolResult *result)
{
    QList<Entry> entries;
    const QString root = QDir(folder).absolutePath();
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = path.mid(root.size() + 1);
        struct stat status
        {
        };
        if (::lstat(QFile::encodeName(path).constData(), &status) != 0) {
            *result = ToolResult::failure(QStringLiteral("cannot read %1").arg(path));
            return {};
        }
        Entry entry;
        entry.path = path;
        entry.mode = status.st_mode;
        entry.isFolder = S_ISDIR(status.st_mode);
        entry.name = QFile::encodeName(relative) + (entry.isFolder ? "/" : "");
        QString problem;
        if (S_ISLNK(status.st_mode))
            problem = QStringLiteral("it is a symbolic link, which the helper unpacks as a plain file holding the "
                                     "link's target: put the file itself there");
        else if (!entry.isFolder && !S_ISREG(status.st_mode))
            problem = QStringLiteral("it is no regular file or folder");
        else
            problem = nameProblem(entry.name);
        if (!problem.isEmpty()) {
            *result = ToolResult::failure(QStringLiteral("cannot pack %1: %2").arg(path, problem));
            return {};
        }
        entry.size = entry.isFolder ? 0 : qint64(status.st_size);
        entries.append(entry);
    }
    std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.name < b.name; });
    return entries;
}

ToolResult writeEntry(zipFile archive, const Entry &entry, std::vector<char> &buffer)
{
    zip_fileinfo info {};
    info.dosDate = fixedDosDate;
    info.external_fa = (uLong(entry.mode) & 0xffff) << 16 | (entry.isFolder ? msDosFolderAttribute : 0);
    const bool zip64 = entry.size >= 0xffffffffLL;
    const int method = entry.isFolder ? 0 : Z_DEFLATED;
    if (zipOpenNewFileInZip4_64(archive, entry.name.constData(), &info, nullptr, 0, nullptr, 0, nullptr, method,
                                Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                                versionMadeByUnix, utf8NameFlag, zip64 ? 1 : 0)
        != ZIP_OK)
        return ToolResult::failure(QStringLiteral("cannot add %1 to the archive").arg(entry.path));
    ToolResult result;
    if (!entry.isFolder) {
        QFile file(entry.path);
        if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            result = ToolResult::failure(QStringLiteral("cannot read %1: %2").arg(entry.path, file.errorString()));
        qint64 total = 0;
        while (result.ok) {
            const qint64 read = file.read(buffer.data(), qint64(buffer.size()));
            if (read < 0)
                result = ToolResult::failure(QStringLiteral("cannot read %1: %2").arg(entry.path, file.errorString()));
            if (read <= 0)
                break;
            total += read;
            if (zipWriteInFileInZip(archive, buffer.data(), unsigned(read)) != ZIP_OK)
                result = ToolResult::failure(QStringLiteral("cannot write the archive"));
        }
        // A file that changed while it was packed would make a package nobody has seen.
        if (result.ok && total != entry.size)
            result = ToolResult::failure(QStringLiteral("%1 changed while it was packed").arg(entry.path));
    }
    if (zipCloseFileInZip(archive) != ZIP_OK && result.ok)
        result = ToolResult::failure(QStringLiteral("cannot write the archive"));
    return result;
}

} // namespace

PackagePacker::Summary PackagePacker::pack(const QString &folder, const QString &archivePath)
{
    Summary summary;
    const QFileInfo source(folder);
    if (!source.isDir()) {
        summary.result = ToolResult::failure(QStringLiteral("%1 is no folder").arg(folder));
        return summary;
    }
    const QString root = source.canonicalFilePath();
    const QString outputFolder = QFileInfo(QFileInfo(archivePath).absolutePath()).canonicalFilePath();
    if (!outputFolder.isEmpty() && (outputFolder == root || outputFolder.startsWith(root + QLatin1Char('/')))) {
        summary.result = ToolResult::failure(
            QStringLiteral("%1 lies inside the folder it would pack: put it elsewhere").arg(archivePath));
        return summary;
    }
    const QList<Entry> entries = collect(root, &summary.result);
    if (!summary.result.ok)
        return summary;
    for (const Entry &entry : entries) {
        summary.bytes += entry.size;
        (entry.isFolder ? summary.folders : summary.files) += 1;
    }
    if (summary.bytes > unzipSizeCap) {
        summary.result = ToolResult::failure(QStringLiteral("%1 holds %2 bytes: the helper unpacks at most %3")
                                                 .arg(folder)
                                                 .arg(summary.bytes)
                                                 .arg(unzipSizeCap));
        return summary;
    }

    QTemporaryFile partial(QFileInfo(archivePath).absolutePath() + QLatin1String("/.")
                           + QFileInfo(archivePath).fileName() + QLatin1String(".XXXXXX"));
    if (!partial.open()) {
        summary.result = ToolResult::failure(
            QStringLiteral("cannot write %1: %2").arg(archivePath, partial.errorString()));
        return summary;
    }
    partial.close();
    zipFile archive = zipOpen64(QFile::encodeName(partial.fileName()).constData(), APPEND_STATUS_CREATE);
    if (!archive) {
        summary.result = ToolResult::failure(QStringLiteral("cannot write %1").arg(archivePath));
        return summary;
    }
    std::vector<char> buffer(chunkSize);
    for (const Entry &entry : entries) {
        summary.result = writeEntry(archive, entry, buffer);
        if (!summary.result.ok)
            break;
    }
    if (zipClose(archive, nullptr) != ZIP_OK && summary.result.ok)
        summary.result = ToolResult::failure(QStringLiteral("cannot write %1").arg(archivePath));
    if (!summary.result.ok)
        return summary;

    // A temporary file is private; the package gets the mode of any new file of the caller.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::chmod(QFile::encodeName(partial.fileName()).constData(), 0666 & ~mask);
    if (std::rename(QFile::encodeName(partial.fileName()).constData(), QFile::encodeName(archivePath).constData())
        != 0) {
        summary.result = ToolResult::failure(QStringLiteral("cannot write %1").arg(archivePath));
        return summary;
    }
    partial.setAutoRemove(false);
    return summary;
}

} // namespace KesHelper
