#pragma once

#include <QString>

namespace KesHelper {

// The three files of one crash report, which share the dump's base name in the dump folder.
struct CrashReportFiles
{
    QString dump; // "<id>.dmp", written at crash time
    QString description; // "<id>.dat"
    QString excerpt; // "<id>.log"
};

// The report files of a dump file name (its base name is the name up to the first dot).
CrashReportFiles crashReportFiles(const QString &dumpFolder, const QString &dumpFileName);

// Completes the report of one stored dump: writes its description and its log excerpt, each only
// if it does not exist yet, so a report sent again keeps its first date and excerpt.
void completeCrashReport(const QString &dumpFolder, const QString &dumpFileName);

// The description: package, version, language, architecture, operating system, the current local
// time, the installation id, an empty line and "MinidumpContainer" without a line end.
QByteArray crashDescription();
[[nodiscard]] bool writeCrashDescription(const QString &path);

// Copies the last lines (whole ones) of the log into the excerpt file; a shorter log is copied
// whole. False, and no excerpt, when the log cannot be read or the excerpt not written.
[[nodiscard]] bool writeLogExcerpt(const QString &logPath, const QString &excerptPath, int lines = 500);

} // namespace KesHelper
