// Package archives from the network: any bytes written to a file and unpacked into the folder that
// holds it, nested two levels deep, as a launch unpacks a package beside itself. Whatever the
// archive holds, nothing may appear outside that folder, the archive and the other reserved path
// are never replaced, no more than the cap is written, a failed call leaves nothing behind, and
// every file reported is a regular file in the folder. The cap is small here, so that small inputs
// reach it.

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QStringList>

#include <cstdlib>

#include "unzippackage.h"
#include "fuzzisolation.h"

namespace {

QString workFolder()
{
    return HelperFuzz::privateRoot() + QLatin1String("/work");
}

QString outFolder()
{
    return workFolder() + QLatin1String("/a/b/out");
}

QString archivePath()
{
    return outFolder() + QLatin1String("/package.zip");
}

const QStringList reservedPaths {QStringLiteral("package.zip"), QStringLiteral(".record")};

constexpr qint64 sizeCap = 1048576;

// Every entry below the folder, relative; aborts on a symbolic link, which unpacking never makes.
QStringList treeBelow(const QString &folder, qint64 *bytes)
{
    QStringList tree;
    *bytes = 0;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        if (it.fileInfo().isSymLink())
            std::abort();
        tree.append(QDir(folder).relativeFilePath(it.filePath()));
        if (it.fileInfo().isFile())
            *bytes += it.fileInfo().size();
    }
    return tree;
}

QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    HelperFuzz::isolate();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QDir(outFolder()).removeRecursively();
    if (!QDir().mkpath(outFolder()))
        std::abort();
    QFile archive(archivePath());
    if (!archive.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || archive.write(reinterpret_cast<const char *>(data), qint64(size)) != qint64(size))
        std::abort();
    archive.close();

    QStringList files;
    const bool unpacked = KesHelper::unzipPackage(archivePath(), outFolder(), {reservedPaths, sizeCap}, &files);

    // A ZIP slip would leave something beside the folder or higher up.
    if (entries(workFolder()) != QStringList {"a"} || entries(workFolder() + QLatin1String("/a")) != QStringList {"b"}
        || entries(workFolder() + QLatin1String("/a/b")) != QStringList {"out"})
        std::abort();
    QFile kept(archivePath());
    if (!kept.open(QIODevice::ReadOnly)
        || kept.readAll() != QByteArray(reinterpret_cast<const char *>(data), int(size)))
        std::abort();
    qint64 bytes = 0;
    const QStringList tree = treeBelow(outFolder(), &bytes);
    if (bytes - qint64(size) >= sizeCap + KesHelper::unzipChunkSize || tree.contains(QStringLiteral(".record")))
        std::abort();
    if (!unpacked && tree != QStringList {"package.zip"})
        std::abort();
    for (const QString &file : qAsConst(files)) {
        const QFileInfo info(outFolder() + QLatin1Char('/') + file);
        if (reservedPaths.contains(file) || !info.isFile() || info.isSymLink() || !tree.contains(file))
            std::abort();
    }
    return 0;
}
