#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform.h"
#include "socketlookup_linux.h"
#include "foreignsocket.h"
#include "testenvironment.h"

using HelperTest::ForeignSocket;
namespace SocketLookup = KesHelper::SocketLookup;
using KesHelper::Platform::SocketOwner;

namespace {

// Not a user of this machine: the kernel tells the number all the same.
constexpr uint otherUid = 54321;

enum class Lookup { Diagnostics, ProcNet };

// A listener on 127.0.0.1 with an ephemeral port.
class Listener
{
public:
    Listener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&address), size) == 0 && ::listen(m_fd, 16) == 0
            && ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &size) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~Listener() { ::close(m_fd); }
    Q_DISABLE_COPY(Listener)

    quint16 port() const { return m_port; }
    int accept() const { return ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC); }

private:
    int m_fd = -1;
    quint16 m_port = 0;
};

qint64 connectedOwner(Lookup lookup, const sockaddr_in &local, const sockaddr_in &remote)
{
    return lookup == Lookup::Diagnostics ? SocketLookup::connectedBySocketDiagnostics(local, remote)
                                         : SocketLookup::connectedByProcNetTcp(local, remote);
}

} // namespace

Q_DECLARE_METATYPE(Lookup)

// Who holds the other end of a loopback connection, and who holds a port: both ways of asking the
// kernel, with sockets of this process and of a process of another user.
class TestSocketLookup : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void connectionPeer_data();
    void connectionPeer();
    void peerSocketOwner();
    void portHolder_data();
    void portHolder();
};

void TestSocketLookup::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("Sockets of another user need root to make");
}

void TestSocketLookup::connectionPeer_data()
{
    QTest::addColumn<Lookup>("lookup");
    QTest::addColumn<QString>("peer");
    QTest::addColumn<qint64>("expected");
    for (const auto &[name, lookup] :
         {std::pair("diagnostics", Lookup::Diagnostics), std::pair("proc", Lookup::ProcNet)}) {
        QTest::addRow("%s: this user", name) << lookup << QStringLiteral("this user") << qint64(::geteuid());
        // An IPv6 socket connected to ::ffff:127.0.0.1 (Java's default, dual-stack clients).
        QTest::addRow("%s: this user, v4-mapped", name)
            << lookup << QStringLiteral("this user, mapped") << qint64(::geteuid());
        QTest::addRow("%s: another user", name) << lookup << QStringLiteral("another user") << qint64(otherUid);
        // No program owns it: once only the kernel finishes it, its uid reads as root's.
        QTest::addRow("%s: closed by its program", name) << lookup << QStringLiteral("closed") << qint64(-1);
        // Gone from the kernel, our end of it too: no one's, and the diagnostics still count as there.
        QTest::addRow("%s: reset by its program", name) << lookup << QStringLiteral("reset") << qint64(-1);
    }
}

void TestSocketLookup::connectionPeer()
{
    QFETCH(Lookup, lookup);
    QFETCH(QString, peer);
    QFETCH(qint64, expected);

    Listener listener;
    QVERIFY(listener.port() != 0);
    std::unique_ptr<ForeignSocket> foreign;
    int own = -1;
    if (peer == QLatin1String("this user") || peer == QLatin1String("reset")) {
        own = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(listener.port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(::connect(own, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    } else if (peer == QLatin1String("this user, mapped")) {
        own = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 address {};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(listener.port());
        QCOMPARE(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &address.sin6_addr), 1);
        QCOMPARE(::connect(own, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    } else {
        foreign = ForeignSocket::connectTo(otherUid, otherUid, listener.port(), peer == QLatin1String("closed"));
        QVERIFY(foreign->port() != 0);
    }
    const int accepted = listener.accept();
    QVERIFY(accepted >= 0);
    sockaddr_in local {};
    sockaddr_in remote {};
    socklen_t localSize = sizeof local;
    socklen_t remoteSize = sizeof remote;
    QCOMPARE(::getsockname(accepted, reinterpret_cast<sockaddr *>(&local), &localSize), 0);
    QCOMPARE(::getpeername(accepted, reinterpret_cast<sockaddr *>(&remote), &remoteSize), 0);
    if (peer == QLatin1String("reset")) {
        // Closed with a reset: both ends leave the kernel's tables at once.
        const linger abort {1, 0};
        QCOMPARE(::setsockopt(own, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
        ::close(own);
        own = -1;
    }
    const qint64 owner = connectedOwner(lookup, local, remote);
    ::close(accepted);
    if (own >= 0)
        ::close(own);
    QVERIFY2(owner != SocketLookup::unavailable, "the kernel's socket diagnostics are not available");
    QCOMPARE(owner, expected);
}

void TestSocketLookup::peerSocketOwner()
{
    Listener listener;
    const auto foreign = ForeignSocket::connectTo(otherUid, otherUid, listener.port());
    QVERIFY(foreign->port() != 0);
    const int accepted = listener.accept();
    const SocketOwner owner = KesHelper::Platform::peerSocketOwner(accepted);
    ::close(accepted);
    QCOMPARE(owner.kind, SocketOwner::OtherUser);
    QCOMPARE(owner.userId, qint64(otherUid));
}

void TestSocketLookup::portHolder_data()
{
    QTest::addColumn<Lookup>("lookup");
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("listens");
    QTest::addColumn<bool>("holdsLoopback");
    QTest::addColumn<bool>("holdsIpv6Loopback");
    for (const auto &[name, lookup] :
         {std::pair("diagnostics", Lookup::Diagnostics), std::pair("proc", Lookup::ProcNet)}) {
        QTest::addRow("%s: 127.0.0.1", name) << lookup << QStringLiteral("127.0.0.1") << true << true << false;
        QTest::addRow("%s: every IPv4 address", name) << lookup << QStringLiteral("0.0.0.0") << true << true << false;
        QTest::addRow("%s: every address", name) << lookup << QStringLiteral("::") << true << true << true;
        QTest::addRow("%s: mapped 127.0.0.1", name)
            << lookup << QStringLiteral("::ffff:127.0.0.1") << true << true << false;
        QTest::addRow("%s: another loopback address", name)
            << lookup << QStringLiteral("127.0.0.2") << true << false << false;
        QTest::addRow("%s: IPv6 loopback", name) << lookup << QStringLiteral("::1") << true << false << true;
        // Holds [::1] against others' binds too, but answers no one there.
        QTest::addRow("%s: IPv6 loopback, only bound", name)
            << lookup << QStringLiteral("::1") << false << false << true;
    }
}

void TestSocketLookup::portHolder()
{
    QFETCH(Lookup, lookup);
    QFETCH(QString, address);
    QFETCH(bool, listens);
    QFETCH(bool, holdsLoopback);
    QFETCH(bool, holdsIpv6Loopback);

    const auto foreign = listens ? ForeignSocket::listen(otherUid, otherUid, QHostAddress(address))
                                 : ForeignSocket::bind(otherUid, otherUid, QHostAddress(address));
    QVERIFY(foreign->port() != 0);
    const qint64 owner = lookup == Lookup::Diagnostics ? SocketLookup::listeningBySocketDiagnostics(foreign->port())
                                                       : SocketLookup::listeningByProcNetTcp(foreign->port());
    QVERIFY2(owner != SocketLookup::unavailable, "the kernel's socket diagnostics are not available");
    QCOMPARE(owner, holdsLoopback ? qint64(otherUid) : qint64(-1));
    bool listening = !listens;
    const qint64 ipv6Owner = lookup == Lookup::Diagnostics
        ? SocketLookup::ipv6LoopbackBySocketDiagnostics(foreign->port(), &listening)
        : SocketLookup::ipv6LoopbackByProcNetTcp(foreign->port(), &listening);
    // /proc/net/tcp6 lists no socket that is only bound.
    const bool told = holdsIpv6Loopback && (listens || lookup == Lookup::Diagnostics);
    QCOMPARE(ipv6Owner, told ? qint64(otherUid) : qint64(-1));
    QCOMPARE(listening, told && listens);
    if (lookup == Lookup::Diagnostics) {
        const SocketOwner held = KesHelper::Platform::listeningPortOwner(foreign->port());
        QCOMPARE(held.kind, holdsLoopback ? SocketOwner::OtherUser : SocketOwner::Unknown);
        // The reservation of [::1] fails exactly where the other user's socket holds it.
        const KesHelper::Platform::PortReservation reservation = KesHelper::Platform::reserveIpv6LoopbackPort(
            foreign->port());
        KesHelper::Platform::closeSocket(reservation.socket);
        QCOMPARE(reservation.result,
                 holdsIpv6Loopback ? KesHelper::Platform::PortReservation::InUse
                                   : KesHelper::Platform::PortReservation::Reserved);
    }
}

HELPER_TEST_MAIN(TestSocketLookup)

#include "tst_socketlookup.moc"
