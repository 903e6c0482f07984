#include "platform.h"

// winsock2.h before windows.h, which would otherwise bring the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <aclapi.h>
#include <iphlpapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QSysInfo>
#include <QUrl>
#include <QtCore/private/qeventdispatcher_win_p.h>

#include <io.h>

#include <atomic>
#include <climits>
#include <functional>
#include <memory>
#include <vector>

#include "logger.h"
#include "sessionwatcher_windows.h"

namespace KesHelper::Platform {

namespace {

std::wstring wide(const QString &text)
{
    return QDir::toNativeSeparators(text).toStdWString();
}

QString systemErrorText(DWORD error)
{
    wchar_t *buffer = nullptr;
    const DWORD length = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                              | FORMAT_MESSAGE_IGNORE_INSERTS,
                                          nullptr, error, 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    QString text = length ? QString::fromWCharArray(buffer, int(length)).trimmed()
                          : QStringLiteral("error %1").arg(error);
    ::LocalFree(buffer);
    return text;
}

struct HandleCloser
{
    void operator()(HANDLE handle) const
    {
        if (handle && handle != INVALID_HANDLE_VALUE)
            ::CloseHandle(handle);
    }
};
using UniqueHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

struct LocalFreer
{
    void operator()(void *memory) const { ::LocalFree(memory); }
};
using LocalMemory = std::unique_ptr<void, LocalFreer>;

// The SID of a token's user, copied.
std::vector<unsigned char> tokenUserSid(HANDLE token)
{
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
        return {};
    const PSID sid = reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid;
    std::vector<unsigned char> copy(::GetLengthSid(sid));
    if (!::CopySid(DWORD(copy.size()), copy.data(), sid))
        return {};
    return copy;
}

// The user this process runs as.
PSID currentUserSid()
{
    static const std::vector<unsigned char> sid = [] {
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
            return std::vector<unsigned char>();
        UniqueHandle closer(token);
        return tokenUserSid(token);
    }();
    return sid.empty() ? nullptr : PSID(const_cast<unsigned char *>(sid.data()));
}

// The user a process runs as; empty when it cannot be told (the process ended, or it is another
// user's that this user may not examine).
std::vector<unsigned char> processUserSid(DWORD pid)
{
    UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process)
        return {};
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &token))
        return {};
    UniqueHandle closer(token);
    return tokenUserSid(token);
}

bool isCurrentUser(PSID sid)
{
    const PSID own = currentUserSid();
    return sid && own && ::EqualSid(sid, own);
}

// The accounts of the system itself, which stand where root stands on Linux.
bool isSystemAccount(PSID sid)
{
    return ::IsWellKnownSid(sid, WinLocalSystemSid) || ::IsWellKnownSid(sid, WinLocalServiceSid)
        || ::IsWellKnownSid(sid, WinNetworkServiceSid);
}

// Who may change the machine's own files: the system, the machine's administrators and the
// installer service (as root on Linux).
bool isMachineAccount(PSID sid)
{
    if (isSystemAccount(sid) || ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid))
        return true;
    wchar_t *text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text))
        return false;
    LocalMemory closer(text);
    // NT SERVICE\TrustedInstaller, owner of the system's own folders.
    return QString::fromWCharArray(text)
        == QLatin1String("S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464");
}

bool isTrustedAccount(PSID sid)
{
    return isCurrentUser(sid) || isMachineAccount(sid);
}

// The last part of a SID (the relative id), which tells users of one machine apart in the log.
qint64 relativeId(PSID sid)
{
    const UCHAR count = *::GetSidSubAuthorityCount(sid);
    return count == 0 ? -1 : qint64(*::GetSidSubAuthority(sid, DWORD(count - 1)));
}

SocketOwner ownerOfProcess(DWORD pid)
{
    SocketOwner owner;
    if (pid == 0)
        return owner;
    std::vector<unsigned char> sid = processUserSid(pid);
    if (sid.empty()) {
        // This user may examine every process of its own: one it may not is someone else's.
        const DWORD error = ::GetLastError();
        if (error == ERROR_ACCESS_DENIED)
            owner.kind = SocketOwner::OtherUser;
        return owner;
    }
    const PSID processSid = PSID(sid.data());
    owner.userId = relativeId(processSid);
    if (isCurrentUser(processSid))
        owner.kind = SocketOwner::ThisUser;
    else if (isSystemAccount(processSid))
        owner.kind = SocketOwner::Root;
    else
        owner.kind = SocketOwner::OtherUser;
    return owner;
}

// The system's table of TCP sockets with the process that holds each one.
template <typename Table>
std::vector<unsigned char> tcpTable(ULONG family, TCP_TABLE_CLASS tableClass)
{
    std::vector<unsigned char> buffer(sizeof(Table) + 64 * 1024);
    for (int attempt = 0; attempt < 8; ++attempt) {
        DWORD size = DWORD(buffer.size());
        const DWORD result = ::GetExtendedTcpTable(buffer.data(), &size, FALSE, family, tableClass, 0);
        if (result == NO_ERROR)
            return buffer;
        if (result != ERROR_INSUFFICIENT_BUFFER)
            return {};
        buffer.resize(size + 16 * 1024);
    }
    return {};
}

quint16 tablePort(DWORD port)
{
    return ::ntohs(u_short(port));
}

// Wine keeps every socket in its server process, so its TCP table names no owning process (0).
// There the host kernel tells the socket's user instead, through Wine's drive of the host's root
// (Z:): the Linux peer check, with the host user that runs this process as "this user".
bool runsOnWine()
{
    static const bool wine = [] {
        const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
    }();
    return wine;
}

qint64 wineHostUserId()
{
    static const qint64 uid = [] {
        QFile status(QStringLiteral("Z:/proc/self/status"));
        if (!status.open(QIODevice::ReadOnly))
            return qint64(-1);
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("Uid:")) {
                const QList<QByteArray> fields = line.simplified().split(' ');
                return fields.size() > 2 ? fields.at(2).toLongLong() : qint64(-1);
            }
        }
        return qint64(-1);
    }();
    return uid;
}

QByteArray hostTableAddress(ULONG networkAddress, quint16 port)
{
    // /proc/net/tcp prints the address as the kernel keeps it, in the host's (little-endian) order.
    return QByteArray::number(quint32(networkAddress), 16).rightJustified(8, '0').toUpper() + ':'
        + QByteArray::number(port, 16).rightJustified(4, '0').toUpper();
}

// The uid of the first row of the host's /proc/net/tcp that matches; -1 when none does.
qint64 wineHostSocketUser(const std::function<bool(const QList<QByteArray> &)> &matches)
{
    QFile table(QStringLiteral("Z:/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> lines = table.readAll().split('\n');
    for (int i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines.at(i).simplified().split(' ');
        if (fields.size() > 7 && matches(fields))
            return fields.at(7).toLongLong();
    }
    return -1;
}

SocketOwner ownerOfHostUser(qint64 uid)
{
    SocketOwner owner;
    owner.userId = uid;
    const qint64 own = wineHostUserId();
    if (uid < 0 || own < 0)
        owner.kind = SocketOwner::Unknown;
    else if (uid == own)
        owner.kind = SocketOwner::ThisUser;
    else if (uid == 0)
        owner.kind = SocketOwner::Root;
    else
        owner.kind = SocketOwner::OtherUser;
    return owner;
}

} // namespace

QString makerFolder()
{
    // Below the user's profile, where the EXE installations of older versions kept their files too.
    const QStringList runtime = QStandardPaths::standardLocations(QStandardPaths::RuntimeLocation);
    const QString base = runtime.isEmpty() ? QDir::homePath() : runtime.first();
    return QDir::toNativeSeparators(base + QDir::separator() + QLatin1String("AppData") + QDir::separator()
                                    + QLatin1String("Roaming") + QDir::separator() + QLatin1String("Kestrovia"));
}

QString operatingSystemName()
{
    return QStringLiteral("Windows");
}

QString productType()
{
    return QSysInfo::productType();
}

void startWriteback(int, qint64, qint64)
{
    // Windows writes cached file data behind by itself; there is no call that only starts it.
}

qintptr duplicateSocket(qintptr socket)
{
    if (socket < 0)
        return -1;
    WSAPROTOCOL_INFOW info {};
    if (::WSADuplicateSocketW(SOCKET(socket), ::GetCurrentProcessId(), &info) != 0)
        return -1;
    const SOCKET copy = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (copy == INVALID_SOCKET)
        return -1;
    u_long nonBlocking = 1;
    ::ioctlsocket(copy, FIONBIO, &nonBlocking);
    return qintptr(copy);
}

bool socketCanSend(qintptr socket)
{
    // A reset connection reports its error; a peer that only ended its sending still has an address.
    int error = 0;
    int size = sizeof error;
    if (::getsockopt(SOCKET(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error), &size) != 0 || error != 0)
        return false;
    sockaddr_storage peer {};
    int peerSize = sizeof peer;
    return ::getpeername(SOCKET(socket), reinterpret_cast<sockaddr *>(&peer), &peerSize) == 0;
}

qint64 sendOnSocket(qintptr socket, const char *data, qint64 size)
{
    // The socket is non-blocking (Qt's, or made so by duplicateSocket); Windows raises no signal.
    const int chunk = int(qMin<qint64>(size, INT_MAX));
    const int sent = ::send(SOCKET(socket), data, chunk, 0);
    if (sent >= 0)
        return sent;
    return ::WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
}

void closeSocket(qintptr socket)
{
    if (socket >= 0)
        ::closesocket(SOCKET(socket));
}

QAbstractEventDispatcher *createSocketEventDispatcher()
{
    // Qt's own dispatcher of Windows threads, which waits on the sockets' events.
    return new QEventDispatcherWin32;
}

SocketOwner peerSocketOwner(qintptr socket)
{
    sockaddr_in local {};
    sockaddr_in remote {};
    int localSize = sizeof local;
    int remoteSize = sizeof remote;
    if (::getsockname(SOCKET(socket), reinterpret_cast<sockaddr *>(&local), &localSize) != 0
        || ::getpeername(SOCKET(socket), reinterpret_cast<sockaddr *>(&remote), &remoteSize) != 0
        || local.sin_family != AF_INET || remote.sin_family != AF_INET)
        return SocketOwner();
    if (runsOnWine()) {
        const QByteArray peer = hostTableAddress(remote.sin_addr.s_addr, ::ntohs(remote.sin_port));
        const QByteArray us = hostTableAddress(local.sin_addr.s_addr, ::ntohs(local.sin_port));
        return ownerOfHostUser(wineHostSocketUser([&](const QList<QByteArray> &fields) {
            return fields.at(1) == peer && fields.at(2) == us;
        }));
    }
    // The other end is the row whose own address is our peer's and whose peer is us.
    const std::vector<unsigned char> buffer = tcpTable<MIB_TCPTABLE_OWNER_PID>(AF_INET,
                                                                               TCP_TABLE_OWNER_PID_CONNECTIONS);
    if (buffer.empty())
        return SocketOwner();
    const auto *table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID *>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID &row = table->table[i];
        if (row.dwLocalAddr == remote.sin_addr.s_addr && tablePort(row.dwLocalPort) == ::ntohs(remote.sin_port)
            && row.dwRemoteAddr == local.sin_addr.s_addr && tablePort(row.dwRemotePort) == ::ntohs(local.sin_port))
            return ownerOfProcess(row.dwOwningPid);
    }
    return SocketOwner();
}

SocketOwner listeningPortOwner(quint16 port)
{
    if (runsOnWine()) {
        const QByteArray loopback = hostTableAddress(::htonl(INADDR_LOOPBACK), port);
        const QByteArray any = hostTableAddress(INADDR_ANY, port);
        const qint64 uid = wineHostSocketUser([&](const QList<QByteArray> &fields) {
            return fields.at(3) == "0A" && (fields.at(1) == loopback || fields.at(1) == any);
        });
        return uid < 0 ? SocketOwner() : ownerOfHostUser(uid);
    }
    const std::vector<unsigned char> buffer = tcpTable<MIB_TCPTABLE_OWNER_PID>(AF_INET, TCP_TABLE_OWNER_PID_LISTENER);
    if (!buffer.empty()) {
        const auto *table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID *>(buffer.data());
        const DWORD loopback = ::htonl(INADDR_LOOPBACK);
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const MIB_TCPROW_OWNER_PID &row = table->table[i];
            if (tablePort(row.dwLocalPort) == port && (row.dwLocalAddr == loopback || row.dwLocalAddr == INADDR_ANY))
                return ownerOfProcess(row.dwOwningPid);
        }
    }
    // A dual-stack listener on every IPv6 address holds the IPv4 port too.
    const std::vector<unsigned char> buffer6 = tcpTable<MIB_TCP6TABLE_OWNER_PID>(AF_INET6,
                                                                                 TCP_TABLE_OWNER_PID_LISTENER);
    if (!buffer6.empty()) {
        const auto *table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID *>(buffer6.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const MIB_TCP6ROW_OWNER_PID &row = table->table[i];
            if (tablePort(row.dwLocalPort) == port
                && IN6_IS_ADDR_UNSPECIFIED(reinterpret_cast<const in6_addr *>(row.ucLocalAddr)))
                return ownerOfProcess(row.dwOwningPid);
        }
    }
    return SocketOwner();
}

PortReservation reserveIpv6LoopbackPort(quint16 port)
{
    PortReservation reservation;
    const SOCKET fd = ::WSASocketW(AF_INET6, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (fd == INVALID_SOCKET) {
        const int error = ::WSAGetLastError();
        reservation.result = error == WSAEAFNOSUPPORT ? PortReservation::NoIpv6 : PortReservation::Failed;
        reservation.error = systemErrorText(DWORD(error));
        return reservation;
    }
    // Exclusive: on Windows a socket with SO_REUSEADDR could otherwise bind the same address.
    const BOOL on = TRUE;
    sockaddr_in6 address {};
    address.sin6_family = AF_INET6;
    address.sin6_port = ::htons(port);
    address.sin6_addr = in6addr_loopback;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char *>(&on), sizeof on) == 0
        && ::setsockopt(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&on), sizeof on) == 0
        && ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
        reservation.result = PortReservation::Reserved;
        reservation.socket = qintptr(fd);
        return reservation;
    }
    const int error = ::WSAGetLastError();
    ::closesocket(fd);
    if (error == WSAEADDRINUSE || error == WSAEACCES)
        reservation.result = PortReservation::InUse;
    else if (error == WSAEADDRNOTAVAIL || error == WSAEAFNOSUPPORT)
        reservation.result = PortReservation::NoIpv6;
    reservation.error = systemErrorText(DWORD(error));
    return reservation;
}

SocketOwner ipv6LoopbackPortOwner(quint16 port, bool *listening)
{
    if (listening)
        *listening = false;
    const std::vector<unsigned char> buffer = tcpTable<MIB_TCP6TABLE_OWNER_PID>(AF_INET6, TCP_TABLE_OWNER_PID_ALL);
    if (buffer.empty())
        return SocketOwner();
    const auto *table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID *>(buffer.data());
    const MIB_TCP6ROW_OWNER_PID *found = nullptr;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCP6ROW_OWNER_PID &row = table->table[i];
        const auto *address = reinterpret_cast<const in6_addr *>(row.ucLocalAddr);
        if (tablePort(row.dwLocalPort) != port || !(IN6_IS_ADDR_LOOPBACK(address) || IN6_IS_ADDR_UNSPECIFIED(address)))
            continue;
        // A listener first: it is what clients trying ::1 reach.
        if (row.dwState == MIB_TCP_STATE_LISTEN) {
            found = &row;
            break;
        }
        if (!found)
            found = &row;
    }
    if (!found)
        return SocketOwner();
    if (listening)
        *listening = found->dwState == MIB_TCP_STATE_LISTEN;
    return ownerOfProcess(found->dwOwningPid);
}

SessionWatcher *createSessionWatcher(QObject *parent)
{
    return new WtsSessionWatcher(parent);
}

namespace {

// What lets another account change a folder's entries or the file itself: writing, adding,
// deleting, renaming, or changing who may do so.
constexpr ACCESS_MASK changeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC
    | WRITE_OWNER | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES | GENERIC_WRITE | GENERIC_ALL;
// What lets another account move or replace the entries of a folder on the way to ours (adding an
// entry of its own does not: it cannot take a name that is there).
constexpr ACCESS_MASK parentChangeRights = FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL;

// Owner and access list of a file or folder, as the system keeps them.
struct Security
{
    LocalMemory descriptor;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    bool valid = false;
};

Security securityOf(const QString &path)
{
    Security security;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::wstring native = wide(path);
    const DWORD result = ::GetNamedSecurityInfoW(native.data(), SE_FILE_OBJECT,
                                                 OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                                 &security.owner, nullptr, &security.dacl, nullptr, &descriptor);
    if (result != ERROR_SUCCESS)
        return security;
    security.descriptor.reset(descriptor);
    security.valid = security.owner != nullptr;
    return security;
}

// The first account other than the trusted ones (this user, the system, the administrators) that
// the access list allows any of the rights; a missing list allows everyone everything. Empty when none.
QString untrustedGrantee(const Security &security, ACCESS_MASK rights, bool (*trusted)(PSID) = isTrustedAccount)
{
    if (!security.dacl)
        return QStringLiteral("everyone (no access list)");
    for (DWORD i = 0; i < security.dacl->AceCount; ++i) {
        void *entry = nullptr;
        if (!::GetAce(security.dacl, i, &entry))
            return QStringLiteral("an unreadable access list");
        const auto *header = static_cast<const ACE_HEADER *>(entry);
        // Entries that only pass on to what is created inside do not apply to the folder itself.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE))
            continue;
        const auto *allowed = static_cast<const ACCESS_ALLOWED_ACE *>(entry);
        const PSID sid = PSID(const_cast<DWORD *>(&allowed->SidStart));
        if ((allowed->Mask & rights) == 0 || trusted(sid))
            continue;
        wchar_t *text = nullptr;
        if (!::ConvertSidToStringSidW(sid, &text))
            return QStringLiteral("an account");
        LocalMemory closer(text);
        return QString::fromWCharArray(text);
    }
    return QString();
}

// True when the path is a link or a junction, whose target whoever made it chooses.
bool isReparsePoint(const QString &path)
{
    const DWORD attributes = ::GetFileAttributesW(wide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The folders above the path, nearest first, up to the root of its drive.
QStringList parentFolders(const QString &absolute)
{
    QStringList parents;
    QString current = QDir::cleanPath(absolute);
    for (;;) {
        const QString parent = QFileInfo(current).path();
        if (parent == current || parent.isEmpty())
            break;
        parents << parent;
        current = parent;
    }
    return parents;
}

// What lets another account move or replace the entries of the folder, or empty.
QString parentTrustProblem(const QString &folder)
{
    if (isReparsePoint(folder))
        return QStringLiteral("the folder %1 is a link").arg(QDir::toNativeSeparators(folder));
    const Security security = securityOf(folder);
    if (!security.valid)
        return QStringLiteral("the folder %1 cannot be examined").arg(QDir::toNativeSeparators(folder));
    if (!isTrustedAccount(security.owner))
        return QStringLiteral("the folder %1 belongs to another user").arg(QDir::toNativeSeparators(folder));
    const QString grantee = untrustedGrantee(security, parentChangeRights);
    if (!grantee.isEmpty())
        return QStringLiteral("the folder %1 may be changed by %2").arg(QDir::toNativeSeparators(folder), grantee);
    return QString();
}

// A protected access list that gives this user (and the system) full control and no one else any
// right; what is made inside inherits it.
bool setOwnerOnlyAccess(const QString &path, bool container)
{
    const PSID own = currentUserSid();
    if (!own)
        return false;
    EXPLICIT_ACCESS_W entries[2] {};
    PSID system = nullptr;
    SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
    if (!::AllocateAndInitializeSid(&ntAuthority, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system))
        return false;
    const DWORD inheritance = container ? DWORD(SUB_CONTAINERS_AND_OBJECTS_INHERIT) : DWORD(NO_INHERITANCE);
    PSID sids[2] = {own, system};
    for (int i = 0; i < 2; ++i) {
        entries[i].grfAccessPermissions = GENERIC_ALL;
        entries[i].grfAccessMode = SET_ACCESS;
        entries[i].grfInheritance = inheritance;
        entries[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
        entries[i].Trustee.TrusteeType = i == 0 ? TRUSTEE_IS_USER : TRUSTEE_IS_WELL_KNOWN_GROUP;
        entries[i].Trustee.ptstrName = static_cast<LPWSTR>(sids[i]);
    }
    PACL acl = nullptr;
    const DWORD made = ::SetEntriesInAclW(2, entries, nullptr, &acl);
    bool ok = false;
    if (made == ERROR_SUCCESS) {
        LocalMemory closer(acl);
        std::wstring native = wide(path);
        ok = ::SetNamedSecurityInfoW(native.data(), SE_FILE_OBJECT,
                                     DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                     acl, nullptr)
            == ERROR_SUCCESS;
    }
    ::FreeSid(system);
    return ok;
}

// Anyone but the trusted accounts may read or change it.
bool othersHaveAccess(const QString &path)
{
    const Security security = securityOf(path);
    return !security.valid || !untrustedGrantee(security, ~ACCESS_MASK(0)).isEmpty();
}

bool isOwnedByCurrentUser(const QString &path)
{
    const Security security = securityOf(path);
    return security.valid && isCurrentUser(security.owner);
}

} // namespace

bool isPrivateFolder(const QString &path)
{
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const DWORD attributes = ::GetFileAttributesW(wide(absolute).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)
        || (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return false;
    const Security security = securityOf(absolute);
    if (!security.valid || !isCurrentUser(security.owner) || !untrustedGrantee(security, changeRights).isEmpty())
        return false;
    const QStringList parents = parentFolders(absolute);
    for (const QString &parent : parents) {
        if (!parentTrustProblem(parent).isEmpty())
            return false;
    }
    return true;
}

bool ensurePrivateFolder(const QString &path)
{
    const QString native = QDir::toNativeSeparators(QDir::cleanPath(path));
    if (!::CreateDirectoryW(wide(native).c_str(), nullptr)) {
        if (::GetLastError() != ERROR_ALREADY_EXISTS)
            return false;
    } else {
        setOwnerOnlyAccess(native, true);
    }
    if (isReparsePoint(native) || !isOwnedByCurrentUser(native))
        return false;
    if (othersHaveAccess(native) && !setOwnerOnlyAccess(native, true))
        return false;
    return isPrivateFolder(native);
}

bool makeOwnerOnlyFolder(const QString &path, bool restrictExisting)
{
    const QString native = QDir::toNativeSeparators(QDir::cleanPath(path));
    const std::wstring widePath = wide(native);
    bool made = ::CreateDirectoryW(widePath.c_str(), nullptr);
    if (!made && ::GetLastError() == ERROR_PATH_NOT_FOUND && QDir().mkpath(QFileInfo(path).path()))
        made = ::CreateDirectoryW(widePath.c_str(), nullptr);
    if (made) {
        setOwnerOnlyAccess(native, true);
        return true;
    }
    const DWORD attributes = ::GetFileAttributesW(widePath.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return false;
    if (restrictExisting && isOwnedByCurrentUser(native) && othersHaveAccess(native))
        setOwnerOnlyAccess(native, true);
    return true;
}

bool makeOwnerOnlyFile(const QString &path)
{
    const QString native = QDir::toNativeSeparators(path);
    HANDLE file = ::CreateFileW(wide(native).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    UniqueHandle closer(file);
    BY_HANDLE_FILE_INFORMATION info {};
    if (!::GetFileInformationByHandle(file, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return false;
    if (isOwnedByCurrentUser(native) && othersHaveAccess(native))
        return setOwnerOnlyAccess(native, false);
    return true;
}

void makeSettingsStorePrivate(const QString &)
{
    // The settings live in the user's own registry hive, which other users cannot open.
}

bool fitsFileNameComponent(const QString &name)
{
    // What Windows takes as one name: no separators, no stream (":") or wildcard characters, no
    // controls, no trailing dot or space (which the system drops), and no device name.
    static const QString forbidden = QStringLiteral("<>:\"/\\|?*");
    if (name.isEmpty() || name.size() > 255 || name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' ')))
        return false;
    for (const QChar c : name) {
        if (c.unicode() < 32 || forbidden.contains(c))
            return false;
    }
    static const QStringList devices = {QStringLiteral("CON"), QStringLiteral("PRN"), QStringLiteral("AUX"),
                                        QStringLiteral("NUL")};
    const QString stem = name.section(QLatin1Char('.'), 0, 0).trimmed().toUpper();
    if (devices.contains(stem))
        return false;
    if (stem.size() == 4 && (stem.startsWith(QLatin1String("COM")) || stem.startsWith(QLatin1String("LPT")))
        && stem.at(3).isDigit())
        return false;
    return true;
}

QString userCacheFolder()
{
    // The user's local application data (AppData\Local), which is not carried between machines.
    const QString local = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return QDir::isAbsolutePath(local) ? QDir::cleanPath(local) : QString();
}

QString sessionRuntimeFolder()
{
    // Windows has no folder of a login session; the lock lives in the user's cache folder.
    return QString();
}

QString processExecutable(qint64 pid)
{
    if (pid <= 0 || pid > qint64(ULONG_MAX))
        return QString();
    std::vector<unsigned char> sid = processUserSid(DWORD(pid));
    if (sid.empty() || !isCurrentUser(PSID(sid.data())))
        return QString();
    UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid)));
    if (!process)
        return QString();
    wchar_t buffer[32768];
    DWORD size = DWORD(sizeof buffer / sizeof buffer[0]);
    if (!::QueryFullProcessImageNameW(process.get(), 0, buffer, &size))
        return QString();
    return QDir::fromNativeSeparators(QString::fromWCharArray(buffer, int(size)));
}

QString executableTrustProblem(const QString &path)
{
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const DWORD attributes = ::GetFileAttributesW(wide(absolute).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return QStringLiteral("it cannot be examined: %1").arg(systemErrorText(::GetLastError()));
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return QStringLiteral("it is not a regular file");
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return QStringLiteral("its path goes through a symbolic link");
    const QStringList parents = parentFolders(absolute);
    for (const QString &parent : parents) {
        const QString problem = parentTrustProblem(parent);
        if (!problem.isEmpty())
            return problem;
    }
    const Security security = securityOf(absolute);
    if (!security.valid)
        return QStringLiteral("it cannot be examined");
    if (!isTrustedAccount(security.owner))
        return QStringLiteral("it belongs to another user");
    const QString grantee = untrustedGrantee(security, changeRights);
    if (!grantee.isEmpty())
        return QStringLiteral("it may be changed by %1").arg(grantee);
    return QString();
}

QString userTempFolder()
{
    // The user's temporary folder (AppData\Local\Temp) is the user's own on Windows; a TEMP that
    // names a shared folder (C:\Windows\Temp) is not used.
    const QString temp = QDir::cleanPath(QDir::tempPath());
    if (!temp.isEmpty() && isPrivateFolder(temp))
        return QDir::toNativeSeparators(temp);
    const QString cache = userCacheFolder();
    if (cache.isEmpty()) {
        logError() << "Cannot create a private temporary folder"
                   << "(no local application data folder)";
        return QString();
    }
    makeOwnerOnlyFolder(cache, false);
    const QString own = cache + QLatin1String("/Kestrovia");
    if (!ensurePrivateFolder(own)) {
        logError() << "Cannot create a private temporary folder" << QDir::toNativeSeparators(own);
        return QString();
    }
    return QDir::toNativeSeparators(own);
}

bool clearReadOnly(const QString &path)
{
    const std::wstring native = wide(path);
    const DWORD attributes = ::GetFileAttributesW(native.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return false;
    // A link or junction is left alone, as its target is not ours to change.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) || !(attributes & FILE_ATTRIBUTE_READONLY))
        return true;
    return ::SetFileAttributesW(native.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
}

void prepareGuiEnvironment()
{
    // A Windows session always has a desktop; QT_QPA_PLATFORM still chooses another platform.
}

namespace {

std::atomic<bool> s_terminationRequested {false};
HWND s_terminationWindow = nullptr;

void requestQuit()
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [] {
            logInfo() << "Termination signal: ending";
            QCoreApplication::exit(0);
        },
        Qt::QueuedConnection);
}

BOOL WINAPI onConsoleControl(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    // Another thread of the system calls this: the event loop does the rest.
    s_terminationRequested = true;
    if (QCoreApplication::instance() && s_terminationWindow)
        ::PostMessageW(s_terminationWindow, WM_CLOSE, 0, 0);
    return TRUE;
}

LRESULT CALLBACK terminationWindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // WM_CLOSE: what "taskkill" without /F and QProcess::terminate send to a program's windows.
    if (message == WM_CLOSE || (message == WM_ENDSESSION && wParam)) {
        requestQuit();
        return 0;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

// WM_CLOSE sent to the main thread itself (QProcess::terminate does that beside the windows):
// a thread message, which reaches no window procedure.
class ThreadCloseFilter final : public QAbstractNativeEventFilter
{
public:
    bool nativeEventFilter(const QByteArray &eventType, void *message, long *) override
    {
        const MSG *msg = static_cast<const MSG *>(message);
        if (eventType != "windows_generic_MSG" || msg->hwnd != nullptr || msg->message != WM_CLOSE)
            return false;
        requestQuit();
        return true;
    }
};

} // namespace

void catchTerminationSignals()
{
    ::SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

void quitOnTerminationSignals()
{
    catchTerminationSignals();
    if (s_terminationWindow)
        return;
    // A hidden top-level window (message-only windows get no WM_CLOSE from others): a program
    // without windows could only be ended by force.
    WNDCLASSW windowClass {};
    windowClass.lpfnWndProc = terminationWindowProcedure;
    windowClass.hInstance = ::GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"KestroviaHelperTermination";
    ::RegisterClassW(&windowClass);
    s_terminationWindow = ::CreateWindowExW(0, windowClass.lpszClassName, L"Kestrovia Helper", WS_OVERLAPPED, 0, 0, 0,
                                            0, nullptr, nullptr, windowClass.hInstance, nullptr);
    QCoreApplication::instance()->installNativeEventFilter(new ThreadCloseFilter);
    if (s_terminationRequested)
        requestQuit();
}

namespace {

// When the process began, in the system's 100-ns units; 0 when it cannot be told.
quint64 processStartTime(HANDLE process)
{
    FILETIME created {}, exited {}, kernel {}, user {};
    if (!::GetProcessTimes(process, &created, &exited, &kernel, &user))
        return 0;
    return (quint64(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

quint64 processStartTime(DWORD pid)
{
    UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    return process ? processStartTime(process.get()) : 0;
}

template <typename Visit>
void forEachProcess(Visit visit)
{
    UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot || snapshot.get() == INVALID_HANDLE_VALUE)
        return;
    PROCESSENTRY32W entry {};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry))
        visit(entry);
}

} // namespace

QList<qint64> directChildProcesses(qint64 pid)
{
    QList<qint64> children;
    if (pid <= 0)
        return children;
    // Process ids are reused and a snapshot keeps the parent's id after the parent ended: a process
    // started before the parent is not its child.
    const quint64 parentStart = processStartTime(DWORD(pid));
    forEachProcess([&](const PROCESSENTRY32W &entry) {
        if (entry.th32ParentProcessID != DWORD(pid) || entry.th32ProcessID == DWORD(pid))
            return;
        const quint64 childStart = processStartTime(entry.th32ProcessID);
        if (parentStart != 0 && childStart != 0 && childStart < parentStart)
            return;
        children.append(qint64(entry.th32ProcessID));
    });
    return children;
}

QStringList runningProcessPaths()
{
    // The executables of this user's processes. Their working folders cannot be read from outside
    // the process, but Windows keeps a process's working folder from being removed while it runs.
    QStringList paths;
    forEachProcess([&](const PROCESSENTRY32W &entry) {
        const QString executable = processExecutable(qint64(entry.th32ProcessID));
        if (!executable.isEmpty())
            paths.append(executable);
    });
    paths.removeDuplicates();
    return paths;
}

bool askProcessToEnd(qint64 pid)
{
    if (pid <= 0 || pid > qint64(ULONG_MAX))
        return false;
    // The helper's hidden top-level window takes WM_CLOSE (quitOnTerminationSignals); so do the
    // windows of other programs.
    struct Search
    {
        DWORD pid;
        bool sent;
    } search {DWORD(pid), false};
    ::EnumWindows(
        [](HWND window, LPARAM parameter) -> BOOL {
            auto *search = reinterpret_cast<Search *>(parameter);
            DWORD owner = 0;
            ::GetWindowThreadProcessId(window, &owner);
            if (owner == search->pid && ::PostMessageW(window, WM_CLOSE, 0, 0))
                search->sent = true;
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    // And to its threads, as QProcess::terminate does: the helper's main thread takes a WM_CLOSE
    // of its own (Wine's window list does not show the windows of other processes without a
    // display); threads without a message queue refuse it.
    UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (snapshot && snapshot.get() != INVALID_HANDLE_VALUE) {
        THREADENTRY32 entry {};
        entry.dwSize = sizeof entry;
        for (BOOL more = ::Thread32First(snapshot.get(), &entry); more; more = ::Thread32Next(snapshot.get(), &entry)) {
            if (entry.th32OwnerProcessID == DWORD(pid) && ::PostThreadMessageW(entry.th32ThreadID, WM_CLOSE, 0, 0))
                search.sent = true;
        }
    }
    return search.sent;
}

bool killProcess(qint64 pid, int exitCode)
{
    if (pid <= 0 || pid > qint64(ULONG_MAX))
        return false;
    UniqueHandle process(::OpenProcess(PROCESS_TERMINATE, FALSE, DWORD(pid)));
    return process && ::TerminateProcess(process.get(), UINT(exitCode));
}

void ensureSignalStack()
{
    // Room for the crash handler after a stack overflow, which leaves the thread only its guard.
    ULONG guarantee = 64 * 1024;
    ::SetThreadStackGuarantee(&guarantee);
}

namespace {

UniqueHandle openForAttributes(const QString &path)
{
    HANDLE handle = ::CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    return UniqueHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

QByteArray identityOf(HANDLE file)
{
    BY_HANDLE_FILE_INFORMATION info {};
    if (!::GetFileInformationByHandle(file, &info))
        return QByteArray();
    const quint64 index = (quint64(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return QByteArray::number(quint64(info.dwVolumeSerialNumber)) + ':' + QByteArray::number(index);
}

FileState stateOfHandle(HANDLE file)
{
    FileState state;
    BY_HANDLE_FILE_INFORMATION info {};
    FILE_BASIC_INFO basic {};
    if (!::GetFileInformationByHandle(file, &info)
        || !::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic))
        return state;
    // The system's times count 100 ns.
    state.device = info.dwVolumeSerialNumber;
    state.inode = (quint64(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    state.size = qint64((quint64(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    state.modifiedNs = basic.LastWriteTime.QuadPart * 100;
    state.changedNs = basic.ChangeTime.QuadPart * 100;
    state.valid = true;
    return state;
}

} // namespace

QByteArray fileIdentity(const QString &path)
{
    const UniqueHandle file = openForAttributes(path);
    return file ? identityOf(file.get()) : QByteArray();
}

QByteArray openFileIdentity(int descriptor)
{
    if (descriptor < 0)
        return QByteArray();
    const auto handle = HANDLE(::_get_osfhandle(descriptor));
    return handle == INVALID_HANDLE_VALUE ? QByteArray() : identityOf(handle);
}

FileState fileState(const QString &path)
{
    const UniqueHandle file = openForAttributes(path);
    return file ? stateOfHandle(file.get()) : FileState();
}

FileState openFileState(int descriptor)
{
    if (descriptor < 0)
        return FileState();
    const auto handle = HANDLE(::_get_osfhandle(descriptor));
    return handle == INVALID_HANDLE_VALUE ? FileState() : stateOfHandle(handle);
}

QByteArray runningExecutableIdentity()
{
    // Windows keeps a running executable from being replaced under its name.
    wchar_t buffer[32768];
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer, DWORD(sizeof buffer / sizeof buffer[0]));
    if (length == 0 || length >= sizeof buffer / sizeof buffer[0])
        return QByteArray();
    return fileIdentity(QString::fromWCharArray(buffer, int(length)));
}

void replaceProcess(const QString &program, const QStringList &arguments)
{
    // Windows cannot replace a process's program: the new one starts as a process of its own, with
    // the same environment and working folder, and this one ends.
    if (QProcess::startDetached(program, arguments.mid(1), QDir::currentPath()))
        ::ExitProcess(0);
}

ProcessEnd processEnd(bool, int exitCode)
{
    // No signals here: a process that an exception ended (Qt's CrashExit) has the exception's code
    // (0xC0000005 and the like) as its exit code, and TerminateProcess gives the code it was passed.
    return {exitCode, QString()};
}

QString msiexecProgram()
{
    wchar_t folder[MAX_PATH];
    const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return QStringLiteral("C:/Windows/System32/msiexec.exe");
    return QDir::fromNativeSeparators(QString::fromWCharArray(folder, int(length))) + QLatin1String("/msiexec.exe");
}

bool nativeInstallerCommand(const QString &, bool, QString *, QStringList *)
{
    // The Windows installers (".exe" and ".msi") are the commander's own kinds.
    return false;
}

namespace {

[[gnu::noinline]] int recurseDeeply(int depth)
{
    volatile char frame[1024];
    frame[0] = char(depth);
    if (depth > 0)
        return recurseDeeply(depth - 1) + frame[0];
    return frame[0];
}

} // namespace

void crashOnPurpose()
{
    // The hardest crash to report: the handler runs in what the stack guarantee left.
    recurseDeeply(INT_MAX);
    ::RaiseException(EXCEPTION_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
    ::TerminateProcess(::GetCurrentProcess(), EXCEPTION_ACCESS_VIOLATION);
    for (;;)
        ::Sleep(INFINITE);
}

QString systemPolicyFile()
{
    // The machine's shared application data (C:\ProgramData), which only administrators can write.
    const QString programData = qEnvironmentVariable("ProgramData", QStringLiteral("C:/ProgramData"));
    return QDir::fromNativeSeparators(programData) + QLatin1String("/Kestrovia/helper-policy.conf");
}

QString adminFileDistrust(const QString &path)
{
    const QString real = QFileInfo(path).canonicalFilePath();
    if (real.isEmpty())
        return QStringLiteral("it cannot be found");
    const DWORD attributes = ::GetFileAttributesW(wide(real).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return QStringLiteral("it cannot be examined: %1").arg(systemErrorText(::GetLastError()));
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
        return QStringLiteral("it is not a regular file");
    // This user is no machine account here: the policy is there to bind the user.
    const Security security = securityOf(real);
    if (!security.valid)
        return QStringLiteral("it cannot be examined");
    if (!isMachineAccount(security.owner))
        return QStringLiteral("it belongs to a user, not to the administrators or the system");
    QString grantee = untrustedGrantee(security, changeRights, isMachineAccount);
    if (!grantee.isEmpty())
        return QStringLiteral("others than the administrators may write to it (%1)").arg(grantee);
    const QStringList parents = parentFolders(real);
    for (const QString &parent : parents) {
        const QString name = QDir::toNativeSeparators(parent);
        if (isReparsePoint(parent))
            return QStringLiteral("its folder %1 is a link").arg(name);
        const Security folder = securityOf(parent);
        if (!folder.valid)
            return QStringLiteral("its folder %1 cannot be examined").arg(name);
        if (!isMachineAccount(folder.owner))
            return QStringLiteral("its folder %1 belongs to a user").arg(name);
        grantee = untrustedGrantee(folder, parentChangeRights, isMachineAccount);
        if (!grantee.isEmpty())
            return QStringLiteral("others than the administrators may change its folder %1 (%2)").arg(name, grantee);
    }
    return QString();
}

bool openInBrowser(const QUrl &url)
{
    // The shell's handler for web addresses, without waiting for the browser.
    const auto result = reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, L"open",
                                                                  wide(url.toString(QUrl::FullyEncoded)).c_str(),
                                                                  nullptr, nullptr, SW_SHOWNORMAL));
    return result > 32;
}

} // namespace KesHelper::Platform
