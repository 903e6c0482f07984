#include "crashreport.h"

#include <algorithm>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSysInfo>

#include "logger.h"
#include "paths.h"
#include "settings.h"
#include "buildconfig.h"
#include "systemlanguage.h"

namespace KesHelper {

namespace {

constexpr qint64 readBlock = 64 * 1024;
// The report tells of the user's machine and what the helper did: for the user's eyes only. Set on
// the temporary file, so the report never exists readable by others.
constexpr QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// Where the last `lines` lines of the log begin: just after the line feed that ends the line
// before them. A line feed at the very end closes the last line and opens none.
qint64 startOfLastLines(QFile &log, int lines)
{
    qint64 position = log.size();
    if (lines <= 0)
        return position;
    qint64 scanEnd = position;
    if (position > 0 && log.seek(position - 1) && log.read(1) == "\n")
        --scanEnd;
    int found = 0;
    while (scanEnd > 0) {
        const qint64 blockStart = std::max<qint64>(0, scanEnd - readBlock);
        if (!log.seek(blockStart))
            return 0;
        const QByteArray block = log.read(scanEnd - blockStart);
        if (block.size() != scanEnd - blockStart)
            return 0;
        for (int i = block.size() - 1; i >= 0; --i) {
            if (block.at(i) == '\n' && ++found == lines)
                return blockStart + i + 1;
        }
        scanEnd = blockStart;
    }
    return 0;
}

} // namespace

CrashReportFiles crashReportFiles(const QString &dumpFolder, const QString &dumpFileName)
{
    const QString folder = dumpFolder + QLatin1Char('/');
    const QString base = folder + dumpFileName.section(QLatin1Char('.'), 0, 0);
    return {folder + dumpFileName, base + QLatin1String(".dat"), base + QLatin1String(".log")};
}

void completeCrashReport(const QString &dumpFolder, const QString &dumpFileName)
{
    const CrashReportFiles files = crashReportFiles(dumpFolder, dumpFileName);
    if (!QFileInfo::exists(files.description)) {
        logInfo() << "Preparing crash report:" << files.description;
        // A report whose description cannot be written is never sent; nothing more to say.
        (void)writeCrashDescription(files.description);
    }
    if (!QFileInfo::exists(files.excerpt))
        (void)writeLogExcerpt(logFilePath(), files.excerpt);
}

QByteArray crashDescription()
{
    const QString text = QLatin1String("Package: com.kestrovia.helper\n")
        + QLatin1String("Version: " HELPER_FULL_VERSION "\n") + QLatin1String("Language: ") + systemLanguage()
        + QLatin1Char('\n') + QLatin1String("Arch: ") + QSysInfo::currentCpuArchitecture() + QLatin1Char('\n')
        + QLatin1String("OS: ") + QSysInfo::prettyProductName() + QLatin1Char('\n') + QLatin1String("Date: ")
        + QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")) + QLatin1Char('\n')
        + QLatin1String("CrashReporter Key: ") + Settings().uuid() + QLatin1Char('\n') + QLatin1Char('\n')
        + QLatin1String("MinidumpContainer");
    return text.toUtf8();
}

bool writeCrashDescription(const QString &path)
{
    // Written whole or not at all: a description is written only once per report.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text) || !file.setPermissions(ownerOnly))
        return false;
    file.write(crashDescription());
    return file.commit();
}

bool writeLogExcerpt(const QString &logPath, const QString &excerptPath, int lines)
{
    QFile log(logPath);
    if (!log.open(QIODevice::ReadOnly))
        return false;
    QSaveFile excerpt(excerptPath);
    if (!excerpt.open(QIODevice::WriteOnly | QIODevice::Text) || !excerpt.setPermissions(ownerOnly))
        return false;
    // The log may still grow meanwhile (other threads log); the excerpt ends where the log ended
    // when it was read.
    if (!log.seek(startOfLastLines(log, lines)))
        return false;
    while (!log.atEnd()) {
        const QByteArray block = log.read(readBlock);
        if (block.isEmpty() || excerpt.write(block) != block.size())
            return false;
    }
    return excerpt.commit();
}

} // namespace KesHelper
