#pragma once

#include <QString>

namespace KesHelper {

// At most this many bytes (plus less than one chunk) are written by one unzipPackage call.
constexpr qint64 unzipSizeCap = 524288000;
// Entries are copied in pieces of this many bytes.
constexpr int unzipChunkSize = 51200;

// Unpacks the ZIP archive into destinationFolder, entry by entry, each file through a QSaveFile.
// Entries that would land outside the folder (absolute names, drive letters, ".." components;
// backslashes count as separators) and names longer than 255 bytes end the call. True only when
// every entry was unpacked whole; an archive without entries is true. sizeCap is for tests only.
bool unzipPackage(const QString &archivePath, const QString &destinationFolder, qint64 sizeCap = unzipSizeCap);

} // namespace KesHelper
