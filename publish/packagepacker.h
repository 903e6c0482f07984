#pragma once

#include <QString>

#include "toolresult.h"

namespace KesHelper {

// Makes a launch package (a ZIP archive) of a folder so that the same folder always gives the same
// bytes: entries sorted by name, every time stamp fixed, each entry's Unix mode kept (file type and
// permissions, so executables stay executable), no other metadata. What the helper would refuse
// to unpack, or could not start, is refused here: links and special files, names that are no
// UTF-8, hold a backslash, look like a drive or exceed 255 bytes, the folder's completion record,
// and more content than the helper unpacks.
class PackagePacker final
{
public:
    struct Summary
    {
        ToolResult result;
        int files = 0;
        int folders = 0;
        qint64 bytes = 0;
    };

    // Writes the archive through a temporary file beside it, which then takes its name.
    static Summary pack(const QString &folder, const QString &archivePath);
};

} // namespace KesHelper
