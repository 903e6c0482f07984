#pragma once

#include <QString>

// Where launched applications live: one private copy of each package below the temporary folder,
// "KestroviaHelper_<application>/checksum_<checksum>[_<n>]/<package file>".
namespace KesHelper {

// A value that becomes (part of) one component of a path: no "/", "\" or ":", not "." or "..".
bool isSafePathComponent(const QString &name);
// A path below a folder: relative, without a ".." component, no drive letter or backslash tricks.
bool isSafeRelativePath(const QString &path);

// The package file verifies against the built-in key with its signature (hexadecimal text); false
// when it cannot be read.
[[nodiscard]] bool verifyPackageSignature(const QString &filePath, const QString &signature);

// Where a launch finds or puts its package copy.
struct PackageFolder
{
    enum Outcome {
        Cached, // packagePath is a copy whose signature still verifies
        Fresh,  // packagePath lies in a new, empty package folder; the package is still to be downloaded
        Failed, // no package folder could be made
    };
    Outcome outcome = Failed;
    QString packagePath;
};

// Finds a verified copy of the package (same checksum) to reuse, or makes a new package folder whose
// name no earlier, possibly broken, copy has. Names must be safe path components.
PackageFolder preparePackageFolder(int requestId, const QString &applicationName, const QString &checksum,
                                   const QString &packageFileName, const QString &signature);

// Removes all but the two most recently modified package copies of every application. Start-up only,
// when no task of this helper runs.
void cleanupOldAppFolders();

// Makes every entry below the folder, and the folder itself, writable by its owner again, so that it
// can be removed. True when every change succeeded.
bool RemoveReadOnlyAttributeRecursive(const QString &folderPath);

} // namespace KesHelper
