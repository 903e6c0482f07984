#include "platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QStandardPaths>

#include <cerrno>
#include <fcntl.h>
#include <csignal>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "epolleventdispatcher_linux.h"
#include "logger.h"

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
    return new EpollEventDispatcher;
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
    struct stat info {};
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
    struct stat info {};
    // lstat: a symbolic link planted under our name must not be followed.
    if (::lstat(nativePath.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return false;
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0 && ::chmod(nativePath.constData(), S_IRWXU) != 0)
        return false;
    return isPrivateFolder(path);
}

QString userTempFolder()
{
    // The real path is checked and used: TMPDIR may name its folder through a link.
    const QString temp = QFileInfo(QDir::tempPath()).canonicalFilePath();
    if (!temp.isEmpty() && isPrivateFolder(temp))
        return QDir::toNativeSeparators(temp);
    // The usual case: a shared /tmp, where anyone can take a fixed name first.
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (cache.isEmpty()) {
        logError() << "Cannot create a private temporary folder" << "(no cache folder)";
        return QString();
    }
    if (!QFileInfo::exists(cache) && QDir().mkpath(cache))
        QFile::setPermissions(cache, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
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
    struct stat info {};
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
    struct sigaction action {};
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
        QCoreApplication::exit(0);
    });
}

QList<qint64> directChildProcesses(qint64 pid)
{
    QList<qint64> children;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool isProcess = false;
        const qint64 candidate = entry.toLongLong(&isProcess);
        if (!isProcess)
            continue;
        QFile stat(QLatin1String("/proc/") + entry + QLatin1String("/stat"));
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

bool killProcess(qint64 pid)
{
    return pid > 0 && ::kill(pid_t(pid), SIGKILL) == 0;
}

void crashOnPurpose()
{
    ::raise(SIGSEGV);
    // Only reached if SIGSEGV was handled and returned: end the way an unhandled fault does.
    ::signal(SIGSEGV, SIG_DFL);
    ::raise(SIGSEGV);
    ::_exit(128 + SIGSEGV);
}

} // namespace KesHelper::Platform
