#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

// Windows keeps access lists rather than mode bits: the folders are made, their modes not set, and
// fileMode() is not available.
namespace HelperTest {

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

bool makeFolders(const QString &base, const QStringList &folders)
{
    for (const QString &folder : folders) {
        if (!QDir().mkpath(base + QLatin1Char('/') + folder.section(QLatin1Char(':'), 0, 0)))
            return false;
    }
    return true;
}

int fileMode(const QString &)
{
    return -1;
}

// Windows limits no process's file sizes.
FileSizeLimit::FileSizeLimit(qint64)
{
}

FileSizeLimit::~FileSizeLimit() = default;

} // namespace HelperTest
