// Package archives from the network: any bytes written to a file and unpacked into a folder
// nested two levels deep. Whatever the archive holds, nothing may appear outside that folder, and
// no more than the cap may be written. The cap is small here, so that small inputs reach it.

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QStringList>

#include <cstdlib>

#include "download/unzippackage.h"
#include "fuzzisolation.h"

namespace {

QString workFolder()
{
    return HelperFuzz::privateRoot() + QLatin1String("/work");
}

QString archivePath()
{
    return workFolder() + QLatin1String("/a/b/package.zip");
}

QString outFolder()
{
    return workFolder() + QLatin1String("/a/b/out");
}

constexpr qint64 sizeCap = 1048576;

qint64 bytesBelow(const QString &folder)
{
    qint64 total = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        total += it.fileInfo().size();
    }
    return total;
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

    KesHelper::unzipPackage(archivePath(), outFolder(), sizeCap);

    // A ZIP slip would leave something beside the archive or higher up.
    if (entries(workFolder()) != QStringList {"a"} || entries(workFolder() + QLatin1String("/a")) != QStringList {"b"}
        || entries(workFolder() + QLatin1String("/a/b")) != QStringList({"out", "package.zip"}))
        std::abort();
    if (bytesBelow(outFolder()) >= sizeCap + KesHelper::unzipChunkSize)
        std::abort();
    return 0;
}
