#include "socketlookup_linux.h"

#include <QByteArray>
#include <QFile>
#include <QList>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace KesHelper::SocketLookup {

namespace {

struct DiagnosticsRequest
{
    nlmsghdr header;
    inet_diag_req_v2 request;
};

using DiagnosticsVisitor = std::function<bool(const inet_diag_msg &)>;

enum class Answer { Answered, NoSuchSocket, Unavailable };

// Asks the kernel and hands each socket it names to visit, until visit returns false or the answer
// ends. Unavailable when the kernel could not be asked or has no diagnostics of the protocol. An
// exact request for a socket that does not exist gives NoSuchSocket, but so does one where the
// kernel lacks the TCP diagnostics (both are -ENOENT): tcpDiagnosticsAvailable() tells them apart.
Answer askSocketDiagnostics(const inet_diag_req_v2 &request, bool dump, const DiagnosticsVisitor &visit)
{
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return Answer::Unavailable;
    DiagnosticsRequest message {};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
    message.header.nlmsg_seq = 1;
    message.request = request;
    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    Answer answer = Answer::Unavailable;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr *>(&kernel), sizeof kernel)
        == ssize_t(sizeof message)) {
        alignas(nlmsghdr) char buffer[32768];
        bool more = true;
        while (more) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            std::size_t offset = 0;
            while (more && offset + sizeof(nlmsghdr) <= std::size_t(got)) {
                const auto *header = reinterpret_cast<const nlmsghdr *>(buffer + offset);
                if (header->nlmsg_len < sizeof(nlmsghdr) || offset + header->nlmsg_len > std::size_t(got)) {
                    more = false;
                    break;
                }
                if (header->nlmsg_type == NLMSG_DONE) {
                    // A dump that failed (no handler of the protocol) ends with its error code.
                    const bool failed = header->nlmsg_len >= NLMSG_LENGTH(sizeof(int))
                        && *static_cast<const int *>(NLMSG_DATA(header)) < 0;
                    if (!failed)
                        answer = Answer::Answered;
                    more = false;
                } else if (header->nlmsg_type == NLMSG_ERROR) {
                    const auto *error = static_cast<const nlmsgerr *>(NLMSG_DATA(header));
                    if (!dump && header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && error->error == -ENOENT)
                        answer = Answer::NoSuchSocket;
                    more = false;
                } else if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY
                           && header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                    answer = Answer::Answered;
                    more = visit(*static_cast<const inet_diag_msg *>(NLMSG_DATA(header))) && dump;
                }
                offset += NLMSG_ALIGN(header->nlmsg_len);
            }
        }
    }
    ::close(fd);
    return answer;
}

// Whether the kernel has the TCP socket diagnostics, asked once per process with a dump that names
// no socket (no state asked for): without them it fails, with them it is answered, empty. Unlike a
// second exact request (for our own end of the connection), it does not depend on a socket that a
// reset may have taken away meanwhile.
bool tcpDiagnosticsAvailable()
{
    enum { Unknown, Available, Missing };
    static std::atomic<int> known {Unknown};
    if (known == Unknown) {
        inet_diag_req_v2 request {};
        request.sdiag_family = AF_INET;
        request.sdiag_protocol = IPPROTO_TCP;
        request.idiag_states = 0;
        const Answer answer = askSocketDiagnostics(request, true, [](const inet_diag_msg &) { return false; });
        known = answer == Answer::Answered ? Available : Missing;
    }
    return known == Available;
}

bool isLoopbackOrAny(quint32 networkOrderAddress)
{
    return networkOrderAddress == htonl(INADDR_LOOPBACK) || networkOrderAddress == htonl(INADDR_ANY);
}

// An IPv6 listener that takes 127.0.0.1 too: one on every address, or on the mapped loopback.
bool isLoopbackOrAny(const quint32 (&words)[4])
{
    if (words[0] != 0 || words[1] != 0)
        return false;
    if (words[2] == 0 && words[3] == 0)
        return true;
    return words[2] == htonl(0xffff) && isLoopbackOrAny(words[3]);
}

bool isIpv6LoopbackOrAny(const quint32 (&words)[4])
{
    return words[0] == 0 && words[1] == 0 && words[2] == 0 && (words[3] == 0 || words[3] == htonl(1));
}

// "0100007F:D6F2": the address as the kernel's 32-bit words in hexadecimal, the port in host order.
bool parseProcAddress(const QByteArray &field, quint32 *words, int wordCount, quint16 *port)
{
    const int colon = field.indexOf(':');
    if (colon != 8 * wordCount)
        return false;
    bool ok = false;
    for (int i = 0; i < wordCount; ++i) {
        words[i] = field.mid(8 * i, 8).toUInt(&ok, 16);
        if (!ok)
            return false;
    }
    *port = quint16(field.mid(colon + 1).toUInt(&ok, 16));
    return ok;
}

// The IPv4 address as the diagnostics tell it for a socket of the family: an IPv6 socket connected
// to 127.0.0.1 (through ::ffff:127.0.0.1) has the mapped form.
bool isIpv4Address(quint8 family, const quint32 (&words)[4], quint32 networkOrderAddress)
{
    if (family == AF_INET)
        return words[0] == networkOrderAddress;
    return family == AF_INET6 && words[0] == 0 && words[1] == 0 && words[2] == htonl(0xffff)
        && words[3] == networkOrderAddress;
}

// How /proc/net/tcp ("0100007F:D6F2") or, mapped, /proc/net/tcp6 writes the address: its 32-bit
// words in hexadecimal as the kernel holds them, then the port in host order.
QByteArray procAddress(const sockaddr_in &address, bool mapped)
{
    const auto word = [](quint32 value) { return QByteArray::number(value, 16).rightJustified(8, '0').toUpper(); };
    const QByteArray prefix = mapped ? word(0) + word(0) + word(htonl(0xffff)) : QByteArray();
    return prefix + word(address.sin_addr.s_addr) + ':'
        + QByteArray::number(ntohs(address.sin_port), 16).rightJustified(4, '0').toUpper();
}

constexpr int procLocalAddress = 1;
constexpr int procRemoteAddress = 2;
constexpr int procState = 3;
constexpr int procUid = 7;
constexpr int procInode = 9;

// One socket line of /proc/net/tcp or /proc/net/tcp6, as far as a lookup needs it.
struct ProcSocket
{
    bool ipv6 = false;
    // The own address as the kernel's 32-bit words (one of them for IPv4), and the port.
    quint32 local[4] = {0, 0, 0, 0};
    quint16 localPort = 0;
    // The address fields as written, "0100007F:D6F2".
    QByteArray localField;
    QByteArray remoteField;
    bool listening = false;
    qint64 uid = -1;
};

bool parseProcSocket(const QByteArray &line, bool ipv6, ProcSocket *socket)
{
    const QList<QByteArray> fields = line.simplified().split(' ');
    if (fields.size() < 10)
        return false;
    // Sockets only finishing in the kernel (no inode) belong to no process: their uid reads as root's.
    if (fields.at(procInode) == "0")
        return false;
    socket->ipv6 = ipv6;
    socket->localField = fields.at(procLocalAddress);
    socket->remoteField = fields.at(procRemoteAddress);
    if (!parseProcAddress(socket->localField, socket->local, ipv6 ? 4 : 1, &socket->localPort))
        return false;
    // State 0A is TCP_LISTEN.
    socket->listening = fields.at(procState) == "0A";
    bool ok = false;
    socket->uid = fields.at(procUid).toLongLong(&ok);
    return ok;
}

using ProcSocketPredicate = std::function<bool(const ProcSocket &)>;

// The uid of a process that holds a socket of the files (read in their order) which the predicate
// accepts: of the first one accepted that listens, else of the first one accepted; -1 when there
// is none. listening, when given, says whether the socket named listens. Only the lines holding
// needle are split into fields and handed to the predicate: with thousands of connections,
// splitting every line costs milliseconds.
qint64 procNetOwner(std::initializer_list<const char *> paths, const QByteArray &needle,
                    const ProcSocketPredicate &accepts, bool *listening = nullptr)
{
    qint64 uid = -1;
    bool listener = false;
    for (const char *path : paths) {
        QFile file(QString::fromLatin1(path));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const bool ipv6 = QByteArray(path).endsWith('6');
        // The file is made as it is read: read it whole, in one go as far as possible. Its first
        // line names the columns.
        const QByteArray content = file.readAll();
        int from = content.indexOf('\n') + 1;
        int found = 0;
        while (!listener && from > 0 && (found = content.indexOf(needle, from)) >= 0) {
            const int lineStart = content.lastIndexOf('\n', found) + 1;
            const int lineEnd = content.indexOf('\n', found);
            from = lineEnd + 1;
            ProcSocket socket;
            if (!parseProcSocket(content.mid(lineStart, lineEnd < 0 ? -1 : lineEnd - lineStart), ipv6, &socket)
                || !accepts(socket))
                continue;
            if (uid < 0 || socket.listening) {
                uid = socket.uid;
                listener = socket.listening;
            }
        }
        if (listener)
            break;
    }
    if (listening)
        *listening = listener;
    return uid;
}

// ":D6F2 ", how the files end an address of the port.
QByteArray procPortNeedle(quint16 port)
{
    return ':' + QByteArray::number(port, 16).rightJustified(4, '0').toUpper() + ' ';
}

} // namespace

qint64 connectedBySocketDiagnostics(const sockaddr_in &local, const sockaddr_in &remote)
{
    // The peer's socket: its own address is our peer's, its peer is us.
    inet_diag_req_v2 request {};
    request.sdiag_family = AF_INET;
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = ~0U;
    request.id.idiag_sport = remote.sin_port;
    request.id.idiag_dport = local.sin_port;
    request.id.idiag_src[0] = remote.sin_addr.s_addr;
    request.id.idiag_dst[0] = local.sin_addr.s_addr;
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    qint64 uid = -1;
    const Answer answer = askSocketDiagnostics(request, false, [&](const inet_diag_msg &socket) {
        // An IPv6 peer socket connected to ::ffff:127.0.0.1 is found too, and named as IPv6.
        if (socket.id.idiag_sport == remote.sin_port && socket.id.idiag_dport == local.sin_port
            && isIpv4Address(socket.idiag_family, socket.id.idiag_src, remote.sin_addr.s_addr)
            && isIpv4Address(socket.idiag_family, socket.id.idiag_dst, local.sin_addr.s_addr)
            && socket.idiag_inode != 0)
            uid = socket.idiag_uid;
        return false;
    });
    if (answer == Answer::NoSuchSocket)
        return tcpDiagnosticsAvailable() ? -1 : unavailable;
    return answer == Answer::Answered ? uid : unavailable;
}

qint64 connectedByProcNetTcp(const sockaddr_in &local, const sockaddr_in &remote)
{
    // The peer's socket: its own address is our peer's, its peer is us. An IPv6 peer socket
    // connected to ::ffff:127.0.0.1 is listed in tcp6 only, in the mapped form.
    return procNetOwner({"/proc/net/tcp", "/proc/net/tcp6"}, procAddress(remote, false) + ' ',
                        [&](const ProcSocket &socket) {
                            return socket.localField == procAddress(remote, socket.ipv6)
                                && socket.remoteField == procAddress(local, socket.ipv6);
                        });
}

qint64 listeningBySocketDiagnostics(quint16 port)
{
    qint64 uid = -1;
    bool answered = false;
    for (const quint8 family : {quint8(AF_INET), quint8(AF_INET6)}) {
        inet_diag_req_v2 request {};
        request.sdiag_family = family;
        request.sdiag_protocol = IPPROTO_TCP;
        request.idiag_states = 1U << TCP_LISTEN;
        const Answer answer = askSocketDiagnostics(request, true, [&](const inet_diag_msg &socket) {
            if (socket.id.idiag_sport != htons(port))
                return true;
            const bool conflicts = family == AF_INET ? isLoopbackOrAny(socket.id.idiag_src[0])
                                                     : isLoopbackOrAny(socket.id.idiag_src);
            if (!conflicts)
                return true;
            uid = socket.idiag_uid;
            return false;
        });
        answered = answered || answer == Answer::Answered;
        if (uid >= 0)
            return uid;
    }
    return answered ? uid : unavailable;
}

qint64 listeningByProcNetTcp(quint16 port)
{
    return procNetOwner({"/proc/net/tcp", "/proc/net/tcp6"}, procPortNeedle(port), [&](const ProcSocket &socket) {
        return socket.listening && socket.localPort == port
            && (socket.ipv6 ? isLoopbackOrAny(socket.local) : isLoopbackOrAny(socket.local[0]));
    });
}

qint64 ipv6LoopbackBySocketDiagnostics(quint16 port, bool *listening)
{
    inet_diag_req_v2 request {};
    request.sdiag_family = AF_INET6;
    request.sdiag_protocol = IPPROTO_TCP;
    // Every state: listeners, connections and (kernels from 6.5) sockets that are only bound.
    request.idiag_states = ~0U;
    request.id.idiag_sport = htons(port);
    qint64 uid = -1;
    bool listener = false;
    const Answer answer = askSocketDiagnostics(request, true, [&](const inet_diag_msg &socket) {
        // Sockets only finishing in the kernel (time-wait) belong to no process: their uid reads as root's.
        if (socket.id.idiag_sport != htons(port) || !isIpv6LoopbackOrAny(socket.id.idiag_src)
            || socket.idiag_inode == 0)
            return true;
        if (uid < 0 || socket.idiag_state == TCP_LISTEN) {
            uid = socket.idiag_uid;
            listener = socket.idiag_state == TCP_LISTEN;
        }
        return !listener;
    });
    if (listening)
        *listening = answer == Answer::Answered && listener;
    return answer == Answer::Answered ? uid : unavailable;
}

qint64 ipv6LoopbackByProcNetTcp(quint16 port, bool *listening)
{
    return procNetOwner(
        {"/proc/net/tcp6"}, procPortNeedle(port),
        [&](const ProcSocket &socket) { return socket.localPort == port && isIpv6LoopbackOrAny(socket.local); },
        listening);
}

} // namespace KesHelper::SocketLookup
