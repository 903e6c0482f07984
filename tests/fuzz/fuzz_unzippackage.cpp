// Package archives from the network: any bytes written to a file and unpacked into a folder
// nested two levels deep. Whatever the archive holds, nothing may appear outside that folder.

#include <QDir>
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

    KesHelper::unzipPackage(archivePath(), outFolder());

    // A ZIP slip would leave something beside the archive or higher up.
    if (entries(workFolder()) != QStringList {"a"} || entries(workFolder() + QLatin1String("/a")) != QStringList {"b"}
        || entries(workFolder() + QLatin1String("/a/b")) != QStringList({"out", "package.zip"}))
        std::abort();
    return 0;
}
