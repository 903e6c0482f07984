#include "testzip.h"

#include <QFile>
#include <QProcess>
#include <QtDebug>

#include <minizip/zip.h>

namespace HelperTest {

bool writeZip(const QString &path, const QList<ZipEntry> &entries)
{
    zipFile archive = zipOpen64(QFile::encodeName(path).constData(), APPEND_STATUS_CREATE);
    if (!archive)
        return false;
    bool ok = true;
    for (const ZipEntry &entry : entries) {
        const bool large = entry.data.size() * entry.repeat >= 0xffffffffLL;
        zip_fileinfo info {};
        info.dosDate = 0x58210000; // 2024-01-01
        info.external_fa = uLong(entry.unixMode) << 16;
        // "Made by" Unix (3), format version 2.0, where the upper attribute half holds the mode.
        const uLong versionMadeBy = entry.unixMode != 0 ? (3 << 8) | 20 : 0;
        if (zipOpenNewFileInZip4_64(archive, entry.name.constData(), &info, nullptr, 0, nullptr, 0, nullptr,
                                    entry.stored ? 0 : Z_DEFLATED, Z_BEST_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                    Z_DEFAULT_STRATEGY, nullptr, 0, versionMadeBy, 0, large ? 1 : 0)
            != ZIP_OK) {
            ok = false;
            break;
        }
        for (qint64 i = 0; ok && i < entry.repeat && !entry.data.isEmpty(); ++i)
            ok = zipWriteInFileInZip(archive, entry.data.constData(), unsigned(entry.data.size())) == ZIP_OK;
        ok = zipCloseFileInZip(archive) == ZIP_OK && ok;
        if (!ok)
            break;
    }
    return zipClose(archive, nullptr) == ZIP_OK && ok;
}

bool runTool(const QString &program, const QStringList &arguments, const QString &workingFolder)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (!workingFolder.isEmpty())
        process.setWorkingDirectory(workingFolder);
    process.start(program, arguments);
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qWarning().noquote() << program << arguments.join(QLatin1Char(' ')) << "failed:" << process.readAll();
        return false;
    }
    return true;
}

bool runPython(const QString &script, const QStringList &arguments)
{
    return runTool(QStringLiteral("python3"), QStringList {QStringLiteral("-c"), script} + arguments);
}

} // namespace HelperTest
