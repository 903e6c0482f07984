#pragma once

#include <QString>

// Local paths of the helper, all with native separators.
namespace KesHelper {

// The alternate log folder when configured, else the user's maker folder.
QString logDirectory();
QString logFilePath();
// The helper's own temporary folder in the user's own temporary folder, created if missing and
// private to this user. Empty when there is no such folder: nothing may then be saved, checked and
// started; the paths below are empty as well.
QString helperTempDirectory();
QString helperCacheDirectory();
// helperTempDirectory() joined with the file-name part of the given path or URL text; empty when
// that part is empty, "." or "..".
QString helperTempFilePath(const QString &path);

// The instance lock file: in the folder of the user's login session when that is set and private to
// the user, otherwise in the helper's folder "Kestrovia" in the user's cache folder (the one
// Platform::userTempFolder falls back to), never in a shared folder.
// Empty when there is neither. Creates nothing and logs nothing: the per-user installer asks the
// helper for it (--lock-file), so both follow this one rule.
QString instanceLockFilePath();
// The running helper's runtime file beside the instance lock ("kestrovia-helper.json"): its process
// id, port, scheme and start time, for --status. Empty when the lock has no place either.
QString runtimeFilePath();

} // namespace KesHelper
