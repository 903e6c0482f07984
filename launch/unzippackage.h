#pragma once

#include <QString>
#include <QStringList>

#include "packagelimits.h"

namespace KesHelper {

// Entries are copied in pieces of this many bytes.
constexpr int unzipChunkSize = 51200;

struct UnzipOptions
{
    // Paths relative to the destination folder that no entry may land on or below, such as the
    // package file itself, which an entry must never replace.
    QStringList reservedPaths;
    // For tests only.
    qint64 sizeCap = unzipSizeCap;
};

// Unpacks the ZIP archive into destinationFolder, entry by entry, each file through a QSaveFile.
// Folder entries are not needed: a file's missing folders are made from its name.
// Entries that would land outside the folder (absolute names, drive letters, ".." components;
// backslashes count as separators) or on a reserved path, names longer than 255 bytes, damaged
// entries, write errors and reaching the size cap end the call with false, and then nothing it
// wrote is left. True when every entry was unpacked whole; an archive without entries is true.
// files, when given, receives the regular files unpacked, as clean relative paths with "/"
// separators; entries stored as symbolic links are written as plain files and not listed.
// A file whose entry records a Unix mode keeps the owner-execute bit of that mode and is not
// writable by group or others; no other bit of the mode is taken (no setuid, setgid or sticky bit).
bool unzipPackage(const QString &archivePath, const QString &destinationFolder, const UnzipOptions &options = {},
                  QStringList *files = nullptr);

} // namespace KesHelper
