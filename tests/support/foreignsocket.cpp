#include "foreignsocket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace HelperTest {

namespace {

// In the child: system calls only (the parent has threads).
quint16 makeSocket(bool listening, bool connecting, const sockaddr_storage &address, socklen_t size, bool closeAtOnce)
{
    const int fd = ::socket(address.ss_family, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    if (!connecting) {
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), size) != 0 || (listening && ::listen(fd, 16) != 0))
            return 0;
    } else if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), size) != 0) {
        return 0;
    }
    sockaddr_storage own {};
    socklen_t ownSize = sizeof own;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&own), &ownSize) != 0)
        return 0;
    if (closeAtOnce)
        ::close(fd);
    return own.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6 &>(own).sin6_port)
                                     : ntohs(reinterpret_cast<const sockaddr_in &>(own).sin_port);
}

} // namespace

std::unique_ptr<ForeignSocket> ForeignSocket::listen(uint uid, uint gid, const QHostAddress &address, quint16 port)
{
    return start(uid, gid, Kind::Listening, address, port, false);
}

std::unique_ptr<ForeignSocket> ForeignSocket::bind(uint uid, uint gid, const QHostAddress &address, quint16 port)
{
    return start(uid, gid, Kind::Bound, address, port, false);
}

std::unique_ptr<ForeignSocket> ForeignSocket::connectTo(uint uid, uint gid, quint16 port, bool closeAtOnce)
{
    return start(uid, gid, Kind::Connected, QHostAddress(QHostAddress::LocalHost), port, closeAtOnce);
}

std::unique_ptr<ForeignSocket> ForeignSocket::start(uint uid, uint gid, Kind kind, const QHostAddress &address,
                                                    quint16 port, bool closeAtOnce)
{
    std::unique_ptr<ForeignSocket> socket(new ForeignSocket);
    sockaddr_storage target {};
    socklen_t size = 0;
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        auto &in6 = reinterpret_cast<sockaddr_in6 &>(target);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::copy(bytes.c, bytes.c + 16, in6.sin6_addr.s6_addr);
        size = sizeof in6;
    } else {
        auto &in = reinterpret_cast<sockaddr_in &>(target);
        in.sin_family = AF_INET;
        in.sin_port = htons(port);
        in.sin_addr.s_addr = htonl(address.toIPv4Address());
        size = sizeof in;
    }
    int control[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0)
        return socket;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(control[0]);
        quint16 made = 0;
        if (::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0)
            made = makeSocket(kind == Kind::Listening, kind == Kind::Connected, target, size, closeAtOnce);
        [[maybe_unused]] const ssize_t written = ::write(control[1], &made, sizeof made);
        // Holds the socket until the parent closes its end.
        char byte = 0;
        while (::read(control[1], &byte, 1) < 0 && errno == EINTR) {}
        ::_exit(0);
    }
    ::close(control[1]);
    if (pid < 0) {
        ::close(control[0]);
        return socket;
    }
    socket->m_pid = pid;
    socket->m_control = control[0];
    quint16 made = 0;
    ssize_t got = -1;
    do {
        got = ::read(control[0], &made, sizeof made);
    } while (got < 0 && errno == EINTR);
    socket->m_port = got == ssize_t(sizeof made) ? made : 0;
    return socket;
}

ForeignSocket::~ForeignSocket()
{
    if (m_control >= 0)
        ::close(m_control);
    if (m_pid > 0) {
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {}
    }
}

} // namespace HelperTest
