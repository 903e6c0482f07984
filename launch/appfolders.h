#pragma once

#include <QString>

// Where launched applications live: one private copy of each package below the temporary folder,
// "KestroviaHelper_<application>/checksum_<checksum>[_<n>]/<package file>".
namespace KesHelper {

// A value that becomes one component of a path: not empty, no "/", "\" or ":", not "." or "..".
bool isSafePathComponent(const QString &name);
// A path below a folder: relative, without a ".." component, no drive letter or backslash tricks.
bool isSafeRelativePath(const QString &path);

// Removes all but the two most recently modified package copies of every application. Start-up only,
// when no task of this helper runs.
void cleanupOldAppFolders();

// Makes every entry below the folder, and the folder itself, writable by its owner again, so that it
// can be removed. True when every change succeeded.
bool RemoveReadOnlyAttributeRecursive(const QString &folderPath);

} // namespace KesHelper
