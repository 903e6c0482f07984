#pragma once

#include <QFileDevice>

namespace KesHelper {

// Writes all of data. A write that stops short is continued: a full disk first takes part of a
// write without an error, and only the next write fails with the system's reason ("No space left
// on device"), which the file's errorString() then holds.
[[nodiscard]] inline bool writeAll(QFileDevice &file, const char *data, qint64 size)
{
    while (size > 0) {
        const qint64 written = file.write(data, size);
        if (written <= 0)
            return false;
        data += written;
        size -= written;
    }
    return true;
}

} // namespace KesHelper
