#include "platform.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <sys/mman.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "epolleventdispatcher_linux.h"
#include "logger.h"
#include "logindsessionwatcher_linux.h"
#include "socketlookup_linux.h"

namespace KesHelper::Platform {

QString makerFolder()
{
    return QDir::toNativeSeparators(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
                                    + QLatin1String("/Kestrovia"));
}

void startWriteback(int fileDescriptor, qint64 offset, qint64 length)
{
    if (fileDescriptor >= 0 && length > 0)
        ::sync_file_range(fileDescriptor, offset, length, SYNC_FILE_RANGE_WRITE);
}

qintptr duplicateSocket(qintptr socket)
{
    return socket < 0 ? -1 : ::fcntl(int(socket), F_DUPFD_CLOEXEC, 0);
}

bool socketCanSend(qintptr socket)
{
    tcp_info info {};
    socklen_t size = sizeof info;
    if (::getsockopt(int(socket), IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
        return false;
    return info.tcpi_state == TCP_ESTABLISHED || info.tcpi_state == TCP_CLOSE_WAIT;
}

qint64 sendOnSocket(qintptr socket, const char *data, qint64 size)
{
    for (;;) {
        const ssize_t sent = ::send(int(socket), data, size_t(size), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0)
            return sent;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

void closeSocket(qintptr socket)
{
    if (socket >= 0)
        ::close(int(socket));
}

QAbstractEventDispatcher *createSocketEventDispatcher()
{
    return EpollEventDispatcher::create();
}

namespace {

SocketOwner ownerOf(qint64 uid)
{
    SocketOwner owner;
    owner.userId = uid;
    if (uid < 0)
        owner.kind = SocketOwner::Unknown;
    else if (uid == qint64(::geteuid()))
        owner.kind = SocketOwner::ThisUser;
    else if (uid == 0)
        owner.kind = SocketOwner::Root;
    else
        owner.kind = SocketOwner::OtherUser;
    return owner;
}

} // namespace

SocketOwner peerSocketOwner(qintptr socket)
{
    sockaddr_in local {};
    sockaddr_in remote {};
    socklen_t localSize = sizeof local;
    socklen_t remoteSize = sizeof remote;
    if (::getsockname(int(socket), reinterpret_cast<sockaddr *>(&local), &localSize) != 0
        || ::getpeername(int(socket), reinterpret_cast<sockaddr *>(&remote), &remoteSize) != 0
        || local.sin_family != AF_INET || remote.sin_family != AF_INET)
        return SocketOwner();
    qint64 uid = SocketLookup::connectedBySocketDiagnostics(local, remote);
    if (uid == SocketLookup::unavailable)
        uid = SocketLookup::connectedByProcNetTcp(local, remote);
    return ownerOf(uid);
}

SocketOwner listeningPortOwner(quint16 port)
{
    qint64 uid = SocketLookup::listeningBySocketDiagnostics(port);
    if (uid == SocketLookup::unavailable)
        uid = SocketLookup::listeningByProcNetTcp(port);
    return ownerOf(uid);
}

PortReservation reserveIpv6LoopbackPort(quint16 port)
{
    PortReservation reservation;
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        reservation.result = errno == EAFNOSUPPORT ? PortReservation::NoIpv6 : PortReservation::Failed;
        reservation.error = QString::fromLocal8Bit(std::strerror(errno));
        return reservation;
    }
    // Without SO_REUSEADDR: no one else can bind the address then, with it or without.
    const int on = 1;
    sockaddr_in6 address {};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == 0
        && ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
        reservation.result = PortReservation::Reserved;
        reservation.socket = fd;
        return reservation;
    }
    const int error = errno;
    ::close(fd);
    if (error == EADDRINUSE)
        reservation.result = PortReservation::InUse;
    else if (error == EADDRNOTAVAIL || error == EAFNOSUPPORT)
        reservation.result = PortReservation::NoIpv6;
    reservation.error = QString::fromLocal8Bit(std::strerror(error));
    return reservation;
}

SocketOwner ipv6LoopbackPortOwner(quint16 port, bool *listening)
{
    qint64 uid = SocketLookup::ipv6LoopbackBySocketDiagnostics(port, listening);
    if (uid == SocketLookup::unavailable)
        uid = SocketLookup::ipv6LoopbackByProcNetTcp(port, listening);
    return ownerOf(uid);
}

SessionWatcher *createSessionWatcher(QObject *parent)
{
    return new LogindSessionWatcher(QDBusConnection::systemBus(), parent);
}

QString operatingSystemName()
{
    return QStringLiteral("Linux");
}

QString productType()
{
    // The kernel type rather than the distribution, so one package serves every distribution.
    return QStringLiteral("linux");
}

namespace {

// Without the trailing "/": with it, lstat would follow a link at the end of the path.
QByteArray nativeFolderPath(const QString &path)
{
    QString clean = path;
    while (clean.size() > 1 && clean.endsWith(QLatin1Char('/')))
        clean.chop(1);
    return QFile::encodeName(clean);
}

// Others cannot move or replace the folder's entries: it belongs to root or this user, and only its
// owner may write to it unless it is sticky.
bool isTrustedParent(const struct stat &info)
{
    return (info.st_uid == 0 || info.st_uid == ::geteuid())
        && ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (info.st_mode & S_ISVTX) != 0);
}

} // namespace

bool isPrivateFolder(const QString &path)
{
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    // A link anywhere on the way could be pointed elsewhere after this check.
    if (QFileInfo(absolute).canonicalFilePath() != absolute)
        return false;
    const QByteArray nativePath = QFile::encodeName(absolute);
    struct stat info
    {
    };
    if (::lstat(nativePath.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()
        || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return false;
    for (int slash = nativePath.lastIndexOf('/'); slash >= 0; slash = nativePath.lastIndexOf('/', slash - 1)) {
        const QByteArray parent = slash == 0 ? QByteArray("/") : nativePath.left(slash);
        if (::lstat(parent.constData(), &info) != 0 || !isTrustedParent(info))
            return false;
        if (slash == 0)
            break;
    }
    return true;
}

bool ensurePrivateFolder(const QString &path)
{
    const QByteArray nativePath = nativeFolderPath(path);
    if (::mkdir(nativePath.constData(), S_IRWXU) != 0 && errno != EEXIST)
        return false;
    struct stat info
    {
    };
    // lstat: a symbolic link planted under our name must not be followed.
    if (::lstat(nativePath.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return false;
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0 && ::chmod(nativePath.constData(), S_IRWXU) != 0)
        return false;
    return isPrivateFolder(path);
}

bool makeOwnerOnlyFolder(const QString &path, bool restrictExisting)
{
    const QByteArray nativePath = nativeFolderPath(path);
    if (::mkdir(nativePath.constData(), S_IRWXU) == 0)
        return true;
    if (errno == ENOENT && QDir().mkpath(QFileInfo(QFile::decodeName(nativePath)).path())
        && ::mkdir(nativePath.constData(), S_IRWXU) == 0)
        return true;
    struct stat info
    {
    };
    if (::stat(nativePath.constData(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    if (restrictExisting && info.st_uid == ::geteuid() && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        ::chmod(nativePath.constData(), S_IRWXU);
    return true;
}

bool makeOwnerOnlyFile(const QString &path)
{
    // Created with its final mode: it never exists readable by others, not even for a moment.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                          S_IRUSR | S_IWUSR);
    if (fd < 0)
        return false;
    struct stat info
    {
    };
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (ok && info.st_uid == ::geteuid() && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        ok = ::fchmod(fd, info.st_mode & S_IRWXU) == 0;
    ::close(fd);
    return ok;
}

void makeSettingsStorePrivate(const QString &storeFileName)
{
    // QSettings replaces the file through QSaveFile, which keeps the mode of the file it replaces.
    if (makeOwnerOnlyFolder(QFileInfo(storeFileName).path(), true))
        makeOwnerOnlyFile(storeFileName);
}

bool fitsFileNameComponent(const QString &name)
{
    const QByteArray encoded = QFile::encodeName(name);
    return !encoded.isEmpty() && encoded.size() <= NAME_MAX && !encoded.contains('\0');
}

QString userCacheFolder()
{
    // As the base-directory rules have it: a relative XDG_CACHE_HOME is ignored. Qt would make
    // "/.cache" of an empty HOME.
    const QString configured = qEnvironmentVariable("XDG_CACHE_HOME");
    if (QDir::isAbsolutePath(configured))
        return QDir::cleanPath(configured);
    const QString home = qEnvironmentVariable("HOME");
    if (!QDir::isAbsolutePath(home))
        return QString();
    return QDir::cleanPath(home + QLatin1String("/.cache"));
}

QString sessionRuntimeFolder()
{
    const QString folder = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!QDir::isAbsolutePath(folder) || !isPrivateFolder(folder))
        return QString();
    return QDir::cleanPath(folder);
}

namespace {

QString userName(uid_t uid)
{
    return QStringLiteral("user %1").arg(uid);
}

// What lets another user change the entries of a folder, or empty.
QString folderTrustProblem(const QByteArray &folder)
{
    struct stat info
    {
    };
    const QString name = QFile::decodeName(folder);
    if (::lstat(folder.constData(), &info) != 0)
        return QStringLiteral("the folder %1 cannot be examined: %2")
            .arg(name, QString::fromLocal8Bit(std::strerror(errno)));
    if (info.st_uid != 0 && info.st_uid != ::geteuid())
        return QStringLiteral("the folder %1 belongs to %2").arg(name, userName(info.st_uid));
    // Sticky or not: in a folder that everyone may write to, a name can be taken before its owner takes it.
    if (info.st_mode & S_IWOTH)
        return QStringLiteral("the folder %1 is writable by others").arg(name);
    if (info.st_mode & S_IWGRP)
        return QStringLiteral("the folder %1 is writable by its group").arg(name);
    return QString();
}

} // namespace

QString executableTrustProblem(const QString &path)
{
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const QByteArray nativePath = QFile::encodeName(absolute);
    struct stat info
    {
    };
    if (::lstat(nativePath.constData(), &info) != 0)
        return QStringLiteral("it cannot be examined: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    if (!S_ISREG(info.st_mode))
        return QStringLiteral("it is not a regular file");
    // A link on the way could be pointed elsewhere by whoever may write to its folder.
    if (QFileInfo(absolute).canonicalFilePath() != absolute)
        return QStringLiteral("its path goes through a symbolic link");
    // The folders first, from the file's own up: one that others may write to is where they would
    // have put their file.
    for (int slash = nativePath.lastIndexOf('/'); slash >= 0; slash = nativePath.lastIndexOf('/', slash - 1)) {
        const QString problem = folderTrustProblem(slash == 0 ? QByteArray("/") : nativePath.left(slash));
        if (!problem.isEmpty())
            return problem;
        if (slash == 0)
            break;
    }
    if (info.st_uid != 0 && info.st_uid != ::geteuid())
        return QStringLiteral("it belongs to %1").arg(userName(info.st_uid));
    if (info.st_mode & S_IWOTH)
        return QStringLiteral("it is writable by others");
    if (info.st_mode & S_IWGRP)
        return QStringLiteral("it is writable by its group");
    return QString();
}

QString userTempFolder()
{
    // The real path is checked and used: TMPDIR may name its folder through a link.
    const QString temp = QFileInfo(QDir::tempPath()).canonicalFilePath();
    if (!temp.isEmpty() && isPrivateFolder(temp))
        return QDir::toNativeSeparators(temp);
    // The usual case: a shared /tmp, where anyone can take a fixed name first.
    const QString cache = userCacheFolder();
    if (cache.isEmpty()) {
        logError() << "Cannot create a private temporary folder"
                   << "(no cache folder)";
        return QString();
    }
    // A cache folder made here is this user's only from the start; an existing one keeps its mode.
    makeOwnerOnlyFolder(cache, false);
    const QString realCache = QFileInfo(cache).canonicalFilePath();
    const QString own = (realCache.isEmpty() ? cache : realCache) + QLatin1String("/Kestrovia");
    if (!ensurePrivateFolder(own)) {
        logError() << "Cannot create a private temporary folder" << own;
        return QString();
    }
    return QDir::toNativeSeparators(own);
}

bool clearReadOnly(const QString &path)
{
    struct stat info
    {
    };
    const QByteArray nativePath = nativeFolderPath(path);
    if (::lstat(nativePath.constData(), &info) != 0)
        return false;
    if (S_ISLNK(info.st_mode) || (info.st_mode & S_IWUSR))
        return true;
    return ::chmod(nativePath.constData(), (info.st_mode & 07777) | S_IWUSR) == 0;
}

void prepareGuiEnvironment()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")
        && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

namespace {

int s_signalPipe[2] = {-1, -1};

void onTerminationSignal(int)
{
    // Only async-signal-safe work here: the event loop picks the byte up.
    const char byte = 1;
    const int savedErrno = errno;
    [[maybe_unused]] const ssize_t written = ::write(s_signalPipe[1], &byte, 1);
    errno = savedErrno;
}

} // namespace

void catchTerminationSignals()
{
    if (s_signalPipe[0] >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s_signalPipe) != 0)
        return;
    struct sigaction action
    {
    };
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

void quitOnTerminationSignals()
{
    catchTerminationSignals();
    if (s_signalPipe[0] < 0)
        return;
    // A byte written before the event loop runs is seen as soon as it does.
    auto *notifier = new QSocketNotifier(s_signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
        char byte = 0;
        [[maybe_unused]] const ssize_t got = ::read(s_signalPipe[0], &byte, 1);
        logInfo() << "Termination signal: ending";
        QCoreApplication::exit(0);
    });
}

namespace {

// The ids of the processes of the machine (the numeric entries of /proc).
QList<qint64> processIds()
{
    QList<qint64> ids;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool isProcess = false;
        const qint64 id = entry.toLongLong(&isProcess);
        if (isProcess)
            ids.append(id);
    }
    return ids;
}

} // namespace

QList<qint64> directChildProcesses(qint64 pid)
{
    QList<qint64> children;
    for (const qint64 candidate : processIds()) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(candidate));
        if (!stat.open(QIODevice::ReadOnly))
            continue; // ended meanwhile
        // "pid (name) state ppid ...": the name may hold spaces and parentheses, so parse after the last ')'.
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 1).simplified().split(' ');
        if (fields.size() > 1 && fields.at(1).toLongLong() == pid)
            children.append(candidate);
    }
    return children;
}

namespace {

// The target of a link in /proc; empty when it cannot be read (another user's process, or one that
// ended meanwhile).
QString procLinkTarget(const QByteArray &link)
{
    char target[PATH_MAX];
    const ssize_t length = ::readlink(link.constData(), target, sizeof target);
    if (length <= 0 || std::size_t(length) >= sizeof target || target[0] != '/')
        return QString();
    QByteArray path(target, int(length));
    // The file was removed or replaced since the process opened it; its folder is still in use.
    static const QByteArray deleted = " (deleted)";
    if (path.endsWith(deleted))
        path.chop(deleted.size());
    return QFile::decodeName(path);
}

} // namespace

QStringList runningProcessPaths()
{
    QStringList paths;
    for (const qint64 id : processIds()) {
        const QByteArray base = "/proc/" + QByteArray::number(id);
        for (const char *link : {"/cwd", "/exe"}) {
            const QString target = procLinkTarget(base + link);
            if (!target.isEmpty())
                paths.append(target);
        }
    }
    paths.removeDuplicates();
    return paths;
}

QString processExecutable(qint64 pid)
{
    if (pid <= 0)
        return QString();
    const QByteArray base = "/proc/" + QByteArray::number(pid);
    struct stat info
    {
    };
    // The process's own folder belongs to the process's user; root may read every link, but another
    // user's process is not this user's.
    if (::stat(base.constData(), &info) != 0 || info.st_uid != ::geteuid())
        return QString();
    return procLinkTarget(base + "/exe");
}

bool askProcessToEnd(qint64 pid)
{
    return pid > 0 && ::kill(pid_t(pid), SIGTERM) == 0;
}

bool killProcess(qint64 pid, int)
{
    return pid > 0 && ::kill(pid_t(pid), SIGKILL) == 0;
}

ProcessEnd processEnd(bool crashed, int exitCode)
{
    if (!crashed)
        return {exitCode, QString()};
    // The signals that end a process by default (the others stop it, or do nothing); realtime and
    // other signals go by their number.
    static const struct
    {
        int number;
        const char *name;
    } names[] = {
        {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"},     {SIGILL, "SIGILL"},
        {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},       {SIGFPE, "SIGFPE"},
        {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"}, {SIGSEGV, "SIGSEGV"},     {SIGUSR2, "SIGUSR2"},
        {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"}, {SIGTERM, "SIGTERM"},     {SIGSTKFLT, "SIGSTKFLT"},
        {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"}, {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},
        {SIGIO, "SIGIO"},     {SIGPWR, "SIGPWR"},   {SIGSYS, "SIGSYS"},
    };
    for (const auto &entry : names) {
        if (entry.number == exitCode)
            return {0, QString::fromLatin1(entry.name)};
    }
    return {0, QString::number(exitCode)};
}

namespace {

// Room for the crash handler's frames on top of what the kernel puts there (AVX-512 state alone is
// several KiB); its big buffers live elsewhere. As much as the crash handler gives the main thread.
constexpr std::size_t minimumSignalStackSize = 256 * 1024;

// The signal stack of one thread, with a guard page below it that catches an overflow of the
// handler itself. Disabled and unmapped when the thread ends.
class ThreadSignalStack final
{
public:
    ThreadSignalStack() = default;
    ~ThreadSignalStack()
    {
        if (!m_mapping)
            return;
        stack_t disable {};
        disable.ss_flags = SS_DISABLE;
        ::sigaltstack(&disable, nullptr);
        ::munmap(m_mapping, m_mappingSize);
    }
    ThreadSignalStack(const ThreadSignalStack &) = delete;
    ThreadSignalStack &operator=(const ThreadSignalStack &) = delete;

    void install()
    {
        const std::size_t stackSize = std::max<std::size_t>(minimumSignalStackSize,
                                                            4 * std::size_t(::sysconf(_SC_MINSIGSTKSZ)));
        stack_t current {};
        if (m_mapping || ::sigaltstack(nullptr, &current) != 0
            || (!(current.ss_flags & SS_DISABLE) && current.ss_size >= stackSize))
            return;
        const std::size_t pageSize = std::size_t(::sysconf(_SC_PAGESIZE));
        const std::size_t mappingSize = stackSize + pageSize;
        void *mapping = ::mmap(nullptr, mappingSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping == MAP_FAILED)
            return;
        stack_t stack {};
        stack.ss_sp = static_cast<char *>(mapping) + pageSize;
        stack.ss_size = stackSize;
        if (::mprotect(mapping, pageSize, PROT_NONE) != 0 || ::sigaltstack(&stack, nullptr) != 0) {
            ::munmap(mapping, mappingSize);
            return;
        }
        m_mapping = mapping;
        m_mappingSize = mappingSize;
    }

private:
    void *m_mapping = nullptr;
    std::size_t m_mappingSize = 0;
};

} // namespace

void ensureSignalStack()
{
    thread_local ThreadSignalStack stack;
    stack.install();
}

namespace {

// Deep enough to overflow any thread's stack long before the depth runs out.
[[gnu::noinline]] int recurseDeeply(int depth)
{
    volatile char frame[1024];
    frame[0] = char(depth);
    if (depth > 0)
        return recurseDeeply(depth - 1) + frame[0];
    return frame[0];
}

} // namespace

namespace {

QByteArray identityOf(const struct stat &info)
{
    return QByteArray::number(quint64(info.st_dev)) + ':' + QByteArray::number(quint64(info.st_ino));
}

} // namespace

QByteArray fileIdentity(const QString &path)
{
    struct stat info
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return QByteArray();
    return identityOf(info);
}

QByteArray openFileIdentity(int descriptor)
{
    struct stat info
    {
    };
    if (descriptor < 0 || ::fstat(descriptor, &info) != 0)
        return QByteArray();
    return identityOf(info);
}

namespace {

FileState stateOf(const struct stat &info)
{
    FileState state;
    constexpr qint64 second = 1000000000;
    state.device = quint64(info.st_dev);
    state.inode = quint64(info.st_ino);
    state.size = qint64(info.st_size);
    state.modifiedNs = qint64(info.st_mtim.tv_sec) * second + info.st_mtim.tv_nsec;
    state.changedNs = qint64(info.st_ctim.tv_sec) * second + info.st_ctim.tv_nsec;
    state.valid = true;
    return state;
}

} // namespace

FileState fileState(const QString &path)
{
    struct stat info
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return FileState();
    return stateOf(info);
}

FileState openFileState(int descriptor)
{
    struct stat info
    {
    };
    if (descriptor < 0 || ::fstat(descriptor, &info) != 0)
        return FileState();
    return stateOf(info);
}

QByteArray runningExecutableIdentity()
{
    // The link of the running image leads to its inode even when its name now holds another file.
    struct stat info
    {
    };
    if (::stat("/proc/self/exe", &info) != 0)
        return QByteArray();
    return identityOf(info);
}

void replaceProcess(const QString &program, const QStringList &arguments)
{
    const QByteArray path = QFile::encodeName(program);
    QList<QByteArray> encoded;
    for (const QString &argument : arguments)
        encoded << argument.toLocal8Bit();
    if (encoded.isEmpty())
        encoded << path;
    std::vector<char *> argv;
    for (QByteArray &argument : encoded)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    ::execv(path.constData(), argv.data());
}

QString msiexecProgram()
{
    return QStringLiteral("msiexec.exe");
}

bool nativeInstallerCommand(const QString &installerPath, bool silent, QString *program, QStringList *arguments)
{
    if (!installerPath.endsWith(QLatin1String(".run")))
        return false;
    *program = installerPath;
    *arguments = silent ? QStringList {QStringLiteral("-s")} : QStringList();
    return true;
}

void crashOnPurpose()
{
    // The hardest crash to report: the handler has to run without the stack of the thread.
    recurseDeeply(INT_MAX);
    ::raise(SIGSEGV);
    // Only reached if SIGSEGV was handled and returned: end the way an unhandled fault does.
    ::signal(SIGSEGV, SIG_DFL);
    ::raise(SIGSEGV);
    ::_exit(128 + SIGSEGV);
}

QString systemPolicyFile()
{
    return QStringLiteral("/etc/kestrovia/helper-policy.conf");
}

QString adminFileDistrust(const QString &path)
{
    const QString real = QFileInfo(path).canonicalFilePath();
    if (real.isEmpty())
        return QStringLiteral("it cannot be found");
    const QByteArray nativePath = QFile::encodeName(real);
    struct stat info
    {
    };
    if (::stat(nativePath.constData(), &info) != 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    if (!S_ISREG(info.st_mode))
        return QStringLiteral("it is not a regular file");
    if (info.st_uid != 0)
        return QStringLiteral("it belongs to uid %1, not root").arg(info.st_uid);
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return QStringLiteral("others than root may write to it (mode %1)")
            .arg(info.st_mode & 07777, 4, 8, QLatin1Char('0'));
    // The real path has no link left, so lstat sees the folders themselves.
    for (int slash = nativePath.lastIndexOf('/'); slash >= 0; slash = nativePath.lastIndexOf('/', slash - 1)) {
        const QByteArray folder = slash == 0 ? QByteArray("/") : nativePath.left(slash);
        const QString name = QFile::decodeName(folder);
        if (::lstat(folder.constData(), &info) != 0)
            return QStringLiteral("its folder %1 cannot be examined").arg(name);
        if (info.st_uid != 0)
            return QStringLiteral("its folder %1 belongs to uid %2, not root").arg(name).arg(info.st_uid);
        if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0)
            return QStringLiteral("others than root may change its folder %1 (mode %2)")
                .arg(name)
                .arg(info.st_mode & 07777, 4, 8, QLatin1Char('0'));
        if (slash == 0)
            break;
    }
    return QString();
}

bool openInBrowser(const QUrl &url)
{
    // What Qt's desktop services run under X11 and Wayland, here without a platform plugin that
    // supports them (offscreen, before the desktop session is there).
    return QProcess::startDetached(QStringLiteral("xdg-open"), {url.toString(QUrl::FullyEncoded)});
}

} // namespace KesHelper::Platform
