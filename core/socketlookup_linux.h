#pragma once

#include <QtGlobal>

#include <netinet/in.h>

// Which user holds a TCP socket of this machine, as the kernel tells it: through the socket
// diagnostics of netlink (what `ss -e` shows), else from /proc/net/tcp. Used by the platform layer
// (peerSocketOwner, listeningPortOwner); both ways are here so that each can be checked on its own.
namespace KesHelper::SocketLookup {

// What the socket diagnostics answer when the kernel cannot be asked (no netlink, no module).
constexpr qint64 unavailable = -2;

// The uid of the process that holds the socket whose own address is local and whose peer is
// remote (an IPv4 socket, or an IPv6 one connected through ::ffff:127.0.0.1); -1 when there is no such socket or it
// belongs to no process any more (closed by its program and only finishing in the kernel, where it soon reads as
// root's); the socket diagnostics may answer unavailable.
qint64 connectedBySocketDiagnostics(const sockaddr_in &local, const sockaddr_in &remote);
qint64 connectedByProcNetTcp(const sockaddr_in &local, const sockaddr_in &remote);

// The uid of a process that listens on the port of 127.0.0.1, or of every address (IPv4 or
// IPv6), so that no one else can listen there on 127.0.0.1; -1 when there is none (the socket
// diagnostics may answer unavailable).
qint64 listeningBySocketDiagnostics(quint16 port);
qint64 listeningByProcNetTcp(quint16 port);

// The uid of a process with a TCP socket on the port of ::1 or of every IPv6 address, which keeps
// others from binding [::1] there: listening, connected, or only bound (the socket diagnostics of
// kernels from 6.5 tell those; /proc/net/tcp6 never does). A listener is named before any other
// socket, and listening (when given) says whether the socket named listens. -1 when there is none
// (the socket diagnostics may answer unavailable).
qint64 ipv6LoopbackBySocketDiagnostics(quint16 port, bool *listening = nullptr);
qint64 ipv6LoopbackByProcNetTcp(quint16 port, bool *listening = nullptr);

} // namespace KesHelper::SocketLookup
