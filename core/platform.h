#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

class QAbstractEventDispatcher;
class QObject;
class QUrl;

namespace KesHelper {
class SessionWatcher;
}

// What the helper takes from the operating system beyond portable Qt. One implementation file per
// platform (platform_linux.cpp, platform_windows.cpp); the rest of the code calls only these functions.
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

// Connected sockets of the local API, for answers owed to a peer that has ended its sending (a
// half-close): Qt closes its own descriptor at the peer's end of input.
// A second descriptor of the socket (-1 on failure); the connection lasts until both are closed.
qintptr duplicateSocket(qintptr socket);
// True while the connection can still carry data to the peer: it is established, or the peer has
// ended its sending only; false once the peer has reset it.
bool socketCanSend(qintptr socket);
// Sends without blocking (and without a SIGPIPE): the bytes taken, 0 when the socket takes none
// now, -1 when the connection has failed.
qint64 sendOnSocket(qintptr socket, const char *data, qint64 size);
void closeSocket(qintptr socket);
// An event dispatcher for a thread that holds many sockets, whose passes cost what is active
// rather than what is open (QThread::setEventDispatcher before the thread starts). Null, after a
// WARN line, when the system cannot give one now: the thread then keeps Qt's own dispatcher.
QAbstractEventDispatcher *createSocketEventDispatcher();

// Whose process holds a socket of this machine: this user's, root's (when this user is not root),
// another user's, or nobody's that can be told. userId is the uid (-1 when unknown).
struct SocketOwner
{
    enum Kind { Unknown, ThisUser, Root, OtherUser };
    Kind kind = Unknown;
    qint64 userId = -1;
};
// The owner of the other end of an accepted loopback TCP connection, asked of the kernel before
// anything is read from it. A peer that has already closed its socket is Unknown.
SocketOwner peerSocketOwner(qintptr socket);
// The owner of a TCP listener that keeps this process from listening on the port of 127.0.0.1;
// Unknown when none is found.
SocketOwner listeningPortOwner(quint16 port);

// Keeps other programs off [::1] at the port this process listens on at 127.0.0.1: clients that
// resolve "localhost" try ::1 first and would reach them instead. The socket is bound (IPv6 only,
// without address reuse) and never listens, so a connection to it is refused and the client goes
// on to 127.0.0.1. Held until closeSocket(socket). InUse when a socket holds [::1] or every IPv6
// address at the port already; NoIpv6 when the machine has no IPv6 loopback.
struct PortReservation
{
    enum Result { Reserved, InUse, NoIpv6, Failed };
    Result result = Failed;
    qintptr socket = -1; // Reserved only
    QString error; // Failed only
};
PortReservation reserveIpv6LoopbackPort(quint16 port);
// The owner of a TCP socket on the port of ::1 or of every IPv6 address (listening, connected or,
// where the kernel tells, only bound; a listener first); Unknown when none is found. listening
// (when given) says whether that socket listens, that is whether clients that try ::1 reach it.
SocketOwner ipv6LoopbackPortOwner(quint16 port, bool *listening = nullptr);

// Follows the login session this process belongs to (the platform's session notifications):
// reports when it stops being the session in front of the user and when it is again. Where
// there are no sessions to follow it says so once and never reports.
SessionWatcher *createSessionWatcher(QObject *parent);

// True when no other user can change what the folder holds: a real folder of this user, not
// writable by group or others, named through real folders only (no link on the way), each of them
// owned by root or this user and writable by nobody else unless sticky (like /tmp, where others
// cannot move or replace our entries).
[[nodiscard]] bool isPrivateFolder(const QString &path);

// Creates the folder (one level, for this user only) if it is missing and tells whether it is
// private (isPrivateFolder). A folder of this user that others may read is made this user's only.
// Fixed names in a shared folder could otherwise be planted by another local user.
[[nodiscard]] bool ensurePrivateFolder(const QString &path);

// Creates the folder with its missing parents, the folder itself for this user only (mode 0700).
// With restrictExisting, an existing folder of this user is made this user's only as well. False
// when there is no folder at the path afterwards. Logs nothing (the log itself uses it).
bool makeOwnerOnlyFolder(const QString &path, bool restrictExisting);

// Creates the file for this user only (mode 0600) if it is missing; an existing file of this user
// that others may read or write is made this user's only. False when there is no such file
// afterwards. Logs nothing.
bool makeOwnerOnlyFile(const QString &path);

// Where the native settings store is a file (here: $XDG_CONFIG_HOME/Kestrovia/Helper.conf), creates
// it for this user only, in a folder of this user alone, before anything is stored in it; existing
// ones are made so. The store tells which sites may use the helper and where updates come from.
void makeSettingsStorePrivate(const QString &storeFileName);

// The name can be one component of a path here: not empty, no NUL, and no longer than the file
// system allows (NAME_MAX bytes in the file-name encoding).
bool fitsFileNameComponent(const QString &name);

// The user's own cache folder ($XDG_CACHE_HOME, else .cache in the home folder) as an absolute path;
// empty when it cannot be told (no home folder): a path built from an empty name would lie in a
// folder that others share.
QString userCacheFolder();

// The folder of the user's login session ($XDG_RUNTIME_DIR) when it is set and private to this user
// (isPrivateFolder); empty otherwise (cron, su, ssh without a session manager, a folder planted by
// someone else). Creates nothing.
QString sessionRuntimeFolder();

// The executable file of a running process of this user (absolute path, even when the file has been
// replaced since); empty when there is no such process or it belongs to another user.
QString processExecutable(qint64 pid);

// Why the file at the path could have been put or changed by another user, or empty when it could
// not: it must be a regular file owned by this user or root and writable by its owner only, named
// through real folders only (no link on the way), each of them up to / owned by root or this user and
// writable by its owner only; a sticky folder that others may write to (like /tmp) does not count as
// safe. Only such a file is run with this user's rights when it replaced the running executable.
QString executableTrustProblem(const QString &path);

// The user's own temporary folder (native separators), what the temporary folder is on systems that
// give each user one: the system temporary folder when it is private to this user (a TMPDIR such as
// /run/user/<uid>), otherwise "Kestrovia" in the user's cache folder. Empty when neither can be had:
// callers then have no place for files they check and later open or run.
QString userTempFolder();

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

// Process ids of the direct children of a process (not their descendants).
QList<qint64> directChildProcesses(qint64 pid);

// The working folders and the executables of the running processes that this user may inspect
// (its own), as absolute paths. A folder holding one of them is in use.
QStringList runningProcessPaths();

// Ends a process at once, without giving it a chance to clean up; false if it could not be signalled.
// exitCode is the code it ends with where the killer chooses one (TerminateProcess on Windows);
// on Linux it ends by SIGKILL.
bool killProcess(qint64 pid, int exitCode = 1);

// How a child process ended, from what QProcess tells of it: crashed is its CrashExit, exitCode its
// exitCode(). Either by itself with an exit code (signal empty), or by a signal, named as "SIGKILL"
// for the standard signals and by its number otherwise ("37"). Qt gives a process that a signal
// ended that signal's number as its exit code on Linux (what waitid reports of it). Windows has
// no signals: the exit code alone, an exception's code for a process that one ended.
struct ProcessEnd
{
    int exitCode = 0;
    QString signal;
};
ProcessEnd processEnd(bool crashed, int exitCode);

// Asks a process of this user to end in order, as the system asks at log-off: SIGTERM on Linux,
// WM_CLOSE to its top-level windows on Windows. False if nothing could be sent.
bool askProcessToEnd(qint64 pid);

// Gives the calling thread a stack of its own for signal handlers, unless it has one: the crash
// handler then runs even when the thread crashed by overflowing its stack. Every thread the helper
// starts calls it first; the stack is freed when the thread ends.
void ensureSignalStack();

// What tells one file from another under the same name (device and inode): a file replaced by a
// package upgrade or an installer has a new identity. Empty when there is no such file.
QByteArray fileIdentity(const QString &path);
// The same of a file this process has open; empty when the descriptor names none.
QByteArray openFileIdentity(int descriptor);

// What changes whenever a file's content may have changed: the file it is (device and inode), its
// size, and its modification and status-change times in nanoseconds. The status-change time cannot
// be set back (touch -d sets the other one), so a file rewritten in place and given its old times
// still shows. valid is false when the file cannot be examined.
struct FileState
{
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = -1;
    qint64 modifiedNs = 0;
    qint64 changedNs = 0;
    bool valid = false;

    // False on file systems that keep whole seconds only (both times on a full second), where two
    // writes within a second would leave the same state.
    bool hasSubSecondTimes() const
    {
        constexpr qint64 second = 1000000000;
        return modifiedNs % second != 0 || changedNs % second != 0;
    }
    bool operator==(const FileState &other) const
    {
        return valid && other.valid && device == other.device && inode == other.inode && size == other.size
            && modifiedNs == other.modifiedNs && changedNs == other.changedNs;
    }
    bool operator!=(const FileState &other) const { return !(*this == other); }
};
FileState fileState(const QString &path);
// The same of a file this process has open; not valid when the descriptor names none.
FileState openFileState(int descriptor);

// The identity of the executable file this process runs, even after that file was replaced.
QByteArray runningExecutableIdentity();

// Replaces the running program with the executable in the same process (same process id and
// environment; arguments with the program name first). Returns only if that failed.
void replaceProcess(const QString &program, const QStringList &arguments);

// The program that installs ".msi" packages: "msiexec.exe" as the search path finds it on Linux
// (where tests put a stand-in there), the system's own copy on Windows, whose search for a bare
// name would look in the current folder first.
QString msiexecProgram();

// The command that starts an installer of this platform's own kind: on Linux a self-extracting
// ".run" archive, started itself, with "-s" for a silent update. False for any other file.
[[nodiscard]] bool nativeInstallerCommand(const QString &installerPath, bool silent, QString *program,
                                          QStringList *arguments);

// Crashes the process with a memory access fault, as a real fault would: it overflows the calling
// thread's stack, the hardest crash to report (diagnostics only).
[[noreturn]] void crashOnPurpose();

// The administrator's policy file for every user of the machine (/etc/kestrovia/helper-policy.conf
// here).
QString systemPolicyFile();

// Why a file that an administrator provides for every user cannot be trusted, for the log: it is
// not a regular file of root, others than root may write to it, or a folder on its real path
// belongs to another user or lets others replace its entries (writable by group or others and not
// sticky). Empty when only root can change it.
QString adminFileDistrust(const QString &path);

// Opens the address in the user's web browser (the desktop's handler for web addresses) without
// waiting for it; false when none could be started.
bool openInBrowser(const QUrl &url);

} // namespace KesHelper::Platform
