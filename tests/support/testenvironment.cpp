#include "testenvironment.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

#include "buildconfig.h"
#include "testfiles.h"

namespace HelperTest {

namespace {

constexpr int blockSize = 10;
// Blocks start here, above the helper's own range and the tests' fixed ports (18079), and leave out
// the ephemeral range.
constexpr int firstBlockPort = 20000;

QTemporaryDir &root()
{
    static QTemporaryDir dir(QDir::tempPath() + QLatin1String("/kestrovia-test-XXXXXX"));
    return dir;
}

// The ports the system hands out for outgoing connections and port 0: not to be relied on.
void ephemeralRange(int *low, int *high)
{
    *low = 32768;
    *high = 60999;
    QFile file(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QList<QByteArray> values = file.readAll().simplified().split(' ');
    if (values.size() == 2) {
        *low = values.at(0).toInt();
        *high = values.at(1).toInt();
    }
}

bool portIsFree(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // As the helper's listener binds: a port with connections in TIME_WAIT counts as free.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// A block is taken by binding a name in the abstract socket namespace: only one process can hold it,
// the kernel lets go of it when the process ends however it ends, and the namespace belongs to the
// network namespace just as the ports do. tests/browser/support.js takes blocks the same way.
int takeBlockName(int first)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray name = "kestrovia-test-ports-" + QByteArray::number(first);
    std::memcpy(address.sun_path + 1, name.constData(), size_t(name.size()));
    const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + size_t(name.size()));
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), length) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

PortBlock reserveBlock()
{
    int low = 0;
    int high = 0;
    ephemeralRange(&low, &high);
    QList<int> candidates;
    for (int first = firstBlockPort; first + blockSize - 1 <= 65535; first += blockSize) {
        if (first + blockSize - 1 < low || first > high)
            candidates << first;
    }
    // Processes that start together begin their search at different blocks.
    const int start = candidates.isEmpty() ? 0 : int((quint64(::getpid()) * 7919) % quint64(candidates.size()));
    for (int i = 0; i < candidates.size(); ++i) {
        const int first = candidates.at((start + i) % candidates.size());
        const int lock = takeBlockName(first);
        if (lock < 0)
            continue;
        bool free = true;
        for (int port = first; port < first + blockSize && free; ++port)
            free = portIsFree(port);
        if (free) {
            // Held open until the process ends.
            return PortBlock {quint16(first), quint16(first + blockSize - 1)};
        }
        ::close(lock);
    }
    qFatal("No block of %d free ports for the test", blockSize);
    return PortBlock();
}

} // namespace

PortBlock portRange()
{
    static const PortBlock block = reserveBlock();
    return block;
}

QByteArray TestTimings::text()
{
    return "endedTaskLifetime=" + QByteArray::number(endedTaskLifetime)
        + ",watcherPoll=" + QByteArray::number(watcherPoll) + ",watcherPause=" + QByteArray::number(watcherPause)
        + ",terminateGrace=" + QByteArray::number(terminateGrace);
}

void isolateEnvironment()
{
    const QString base = root().path();
    const auto setFolder = [&base](const char *variable, const char *name) {
        const QString path = base + QLatin1Char('/') + QLatin1String(name);
        QDir().mkpath(path);
        qputenv(variable, QFile::encodeName(path));
    };
    setFolder("HOME", "home");
    setFolder("XDG_CONFIG_HOME", "config");
    setFolder("XDG_DATA_HOME", "data");
    setFolder("XDG_CACHE_HOME", "cache");
    setFolder("XDG_RUNTIME_DIR", "runtime");
    QFile::setPermissions(base + QLatin1String("/runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Created before use: a TMPDIR naming a missing folder makes Qt's temporary path empty.
    setFolder("TMPDIR", "tmp");
    // The machine's settings defaults (/etc/xdg) are not the test's.
    setFolder("XDG_CONFIG_DIRS", "xdg");

    const QStringList names = QProcessEnvironment::systemEnvironment().keys();
    for (const QString &name : names) {
        if (name.startsWith(QLatin1String("KESTROVIA_HELPER_")))
            qunsetenv(name.toLocal8Bit().constData());
    }
    const PortBlock ports = portRange();
    qputenv("KESTROVIA_HELPER_PORT_RANGE", QByteArray::number(ports.first) + '-' + QByteArray::number(ports.last));
    qputenv("KESTROVIA_HELPER_TIMINGS", TestTimings::text());
    // Nor is its policy file: a missing one, unless a test writes it.
    qputenv("KESTROVIA_HELPER_POLICY_FILE", QFile::encodeName(base) + "/policy/helper-policy.conf");
    // The machine's login sessions are not the test's: no system bus unless a test starts one.
    qunsetenv("XDG_SESSION_ID");
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + QFile::encodeName(base) + "/no-system-bus");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

QString testRoot()
{
    return root().path();
}

QString programRoot()
{
    static const QString path = [] {
        const QFile::Permissions open = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
            | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
        QDir().mkpath(QStringLiteral(HELPER_TEST_PROGRAMS_DIR));
        QFile::setPermissions(QStringLiteral(HELPER_TEST_PROGRAMS_DIR), open);
        static QTemporaryDir dir(QStringLiteral(HELPER_TEST_PROGRAMS_DIR "/run-XXXXXX"));
        QFile::setPermissions(dir.path(), open);
        return dir.path();
    }();
    return path;
}

void setHelperIdentity()
{
    QCoreApplication::setOrganizationName(QStringLiteral(HELPER_ORGANIZATION_NAME));
    QCoreApplication::setOrganizationDomain(QStringLiteral(HELPER_ORG_DOMAIN));
    QCoreApplication::setApplicationName(QStringLiteral(HELPER_APPLICATION_NAME));
    QCoreApplication::setApplicationVersion(QStringLiteral(HELPER_BUILD_NUMBER_TEXT));
}

NoPrivateTempFolder::NoPrivateTempFolder(const QString &base)
    : m_savedTmpdir(qgetenv("TMPDIR"))
    , m_savedCacheHome(qgetenv("XDG_CACHE_HOME"))
    , m_shared(base + QLatin1String("/shared"))
    , m_cacheHome(base + QLatin1String("/open/cache"))
{
    m_valid = makeFolders(base, {QStringLiteral("shared:0777"), QStringLiteral("open:0777")});
    qputenv("TMPDIR", QFile::encodeName(m_shared));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(m_cacheHome));
}

NoPrivateTempFolder::~NoPrivateTempFolder()
{
    qputenv("TMPDIR", m_savedTmpdir);
    qputenv("XDG_CACHE_HOME", m_savedCacheHome);
}

bool runsUnderWine()
{
    return false;
}

} // namespace HelperTest
