#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "unzippackage.h"

// Where launched applications live: one private copy of each package below the temporary folder,
// "KestroviaHelper_<application>/checksum_<checksum>[_<n>]/<package file>". A copy counts only once
// it is complete: its package file verified, unpacked whole, and the completion record written last.
namespace KesHelper {

class VerifiedPackages;

// The completion record in a package folder: the package file it holds and the regular files its
// archive brought. No archive entry may land on it.
constexpr char packageCompleteRecord[] = ".kestrovia-package";

// A value that becomes (part of) one component of a path: no "/", "\" or ":", not "." or "..".
bool isSafePathComponent(const QString &name);
// A path below a folder: relative, without a ".." component, no drive letter or backslash tricks.
bool isSafeRelativePath(const QString &path);

// The package file verifies against one of the built-in keys with its signature (hexadecimal text);
// false when it cannot be read. keyFingerprint, when given, receives the fingerprint of that key.
[[nodiscard]] bool verifyPackageSignature(const QString &filePath, const QString &signature,
                                          QString *keyFingerprint = nullptr);
// The same for a package of which only the SHA-256 digest of its bytes is at hand.
[[nodiscard]] bool verifyPackageDigest(const QByteArray &sha256, const QString &signature,
                                       QString *keyFingerprint = nullptr);

// Where a launch finds or puts its package copy.
struct PackageFolder
{
    enum Outcome {
        Cached, // packagePath is a complete copy whose signature still verifies; files are its archive's
        Fresh, // packagePath lies in a new, empty package folder; the package is still to be downloaded
        Failed, // no package folder could be made
    };
    Outcome outcome = Failed;
    QString packagePath;
    QStringList files;
    // Of a cached copy: the fingerprint of the key its package file verified with.
    QString keyFingerprint;
};

// A package of this archive type ("zip" in any letter case) is unpacked into its folder once it
// has verified; any other is used as it came.
bool isZipArchiveType(const QString &archiveType);
// How a verified package is unpacked: no entry may replace the checked package file or the record
// that marks the copy complete.
UnzipOptions packageUnzipOptions(const QString &packagePath);

// Finds a complete, verified copy of the package (same checksum) to reuse, or makes a new package
// folder whose name no earlier, possibly broken or unfinished, copy has. Names must be safe path
// components. With verified, a copy this process checked and that is unchanged since is not hashed again.
PackageFolder preparePackageFolder(int requestId, const QString &applicationName, const QString &checksum,
                                   const QString &packageFileName, const QString &signature,
                                   VerifiedPackages *verified = nullptr);

// Writes the completion record of the package folder of packagePath, after the package was verified
// and unpacked whole; files are the regular files its archive brought (relative, "/" separators).
[[nodiscard]] bool markPackageComplete(const QString &packagePath, const QStringList &files);

// Removes the folder of a package copy that a launch made but could not complete, with everything in it.
void removePackageFolder(const QString &packagePath);

// The file a launch may start from a complete copy: the package file itself, for an empty executable
// name or the package file's own name, else a regular file the archive brought. Empty when the name
// names anything else: a folder, a file the package did not bring (a task's output), a link.
QString packageExecutable(const QString &packagePath, const QStringList &files, const QString &executableName);

// Removes the unfinished package copies of every application, then all but the two most recently
// modified complete ones, then the least recently used ones that the package cache's limit has no
// room for (PackageCache::trim). A copy that a running process uses (its working folder or
// executable lies in it: an application launched by an earlier run) is kept. Start-up only, when
// no task or launch of this helper runs.
void cleanupOldAppFolders();

// The folders that hold application folders: the alternate temporary folder when it is set and
// exists, and the user's own temporary folder (where launches fall back to), each once, as real
// paths.
QStringList appFolderBases();
// True for the name of an application folder ("KestroviaHelper_<application>").
bool isAppFolderName(const QString &name);
// A path of the list (absolute, real: /proc's links, a task's folder) is the folder or lies below it.
bool isFolderInUse(const QString &folder, const QStringList &paths);

// Makes every entry below the folder, and the folder itself, writable by its owner again, so that it
// can be removed. True when every change succeeded.
bool RemoveReadOnlyAttributeRecursive(const QString &folderPath);

} // namespace KesHelper
