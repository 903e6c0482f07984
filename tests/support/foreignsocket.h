#pragma once

#include <QHostAddress>

#include <memory>
#include <sys/types.h>

namespace HelperTest {

// A TCP socket held by a child process that runs as another user (the test runs as root): a
// listener, a socket only bound, or a connection to a port of 127.0.0.1. The process holds it until
// this object ends.
class ForeignSocket final
{
public:
    // Listens on the address and port (0: a free one).
    static std::unique_ptr<ForeignSocket> listen(uint uid, uint gid, const QHostAddress &address, quint16 port = 0);
    // Binds the address and port (0: a free one) and never listens: connections to it are refused.
    static std::unique_ptr<ForeignSocket> bind(uint uid, uint gid, const QHostAddress &address, quint16 port = 0);
    // Connects to 127.0.0.1:port. With closeAtOnce the program closes its socket right after, so
    // that the connection goes on in the kernel only, without an owner.
    static std::unique_ptr<ForeignSocket> connectTo(uint uid, uint gid, quint16 port, bool closeAtOnce = false);
    ~ForeignSocket();
    Q_DISABLE_COPY(ForeignSocket)

    // The socket's own port; 0 when the process could not make it.
    quint16 port() const { return m_port; }

private:
    ForeignSocket() = default;
    enum class Kind { Listening, Bound, Connected };
    static std::unique_ptr<ForeignSocket> start(uint uid, uint gid, Kind kind, const QHostAddress &address,
                                                quint16 port, bool closeAtOnce);

    pid_t m_pid = -1;
    int m_control = -1;
    quint16 m_port = 0;
};

} // namespace HelperTest
