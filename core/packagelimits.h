#pragma once

#include <QtGlobal>

namespace KesHelper {

// At most this many bytes (plus less than one chunk) are written by one unpacking of a package;
// the download of a package is bounded by it as well.
constexpr qint64 unzipSizeCap = 524288000;

} // namespace KesHelper
