#pragma once

#include <QList>
#include <QString>

// What the helper takes from the operating system beyond portable Qt. One implementation file per
// platform (platform_linux.cpp); the rest of the code calls only these functions.
namespace KesHelper::Platform {

// The user's folder of the maker, below which the log and the crash dumps live (native separators).
QString makerFolder();

// Operating-system name shown to servers ("Linux", "Windows", "macOS").
QString operatingSystemName();

// Product type matched against manifests, appcast enclosures and sent with update checks.
QString productType();

// Starts writing a range of an open file to the disk without waiting for it, so that a later flush
// of the whole file (QSaveFile's commit) finds little left to do. Best effort: errors are ignored.
void startWriteback(int fileDescriptor, qint64 offset, qint64 length);

// Creates the folder (one level) if it is missing, readable and writable by this user only, and
// tells whether it is a real folder that belongs to this user. Folders with fixed names in a
// shared temporary folder could otherwise be planted by another local user.
[[nodiscard]] bool ensurePrivateFolder(const QString &path);

// Text that identifies the current user in file names (the numeric user id).
QString userIdText();

// Lets the helper run without a display (for example started before the desktop session): with
// no display to connect to, Qt uses its offscreen platform. Call before the application object.
void prepareGuiEnvironment();

// Makes SIGINT and SIGTERM end the Qt event loop in an orderly way (exit code 0), so that the
// normal shutdown runs. catchTerminationSignals() at the very start of the process (a signal that
// arrives during start-up is kept), quitOnTerminationSignals() once the application object exists.
void catchTerminationSignals();
void quitOnTerminationSignals();

// Lets the owner write the file or folder again (the read-only attribute of other systems); a
// symbolic link is left alone. False if the change failed.
bool clearReadOnly(const QString &path);

// True when path is a real folder (not a link) that belongs to this user.
bool isOwnFolder(const QString &path);

// Process ids of the direct children of a process (not their descendants).
QList<qint64> directChildProcesses(qint64 pid);

// Ends a process at once, without giving it a chance to clean up; false if it could not be signalled.
bool killProcess(qint64 pid);

// Crashes the process with a memory access fault, as a real fault would (diagnostics only).
[[noreturn]] void crashOnPurpose();

} // namespace KesHelper::Platform
