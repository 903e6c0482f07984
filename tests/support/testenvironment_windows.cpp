#include "testenvironment.h"

#include <winsock2.h>
#include <windows.h>

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "buildconfig.h"

// The Windows side of the test environment. Windows takes the user's profile, application data and
// registry hive from the account, not from variables: the tests run one at a time in a Wine prefix
// made for the run (scripts/wine-run, the test suite's fixture), whose user is theirs alone, and
// each test process starts from an empty state of the helper in it.
namespace HelperTest {

namespace {

constexpr int blockSize = 10;
constexpr int firstBlockPort = 20000;
// Below both the Linux kernel's ephemeral ports (Wine's sockets are the host's) and Windows' own.
constexpr int lastBlockPort = 32767;

QTemporaryDir &root()
{
    static QTemporaryDir dir(QDir::tempPath() + QLatin1String("/kestrovia-test-XXXXXX"));
    return dir;
}

bool portIsFree(int port)
{
    const SOCKET fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd == INVALID_SOCKET)
        return false;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = ::htons(u_short(port));
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    ::closesocket(fd);
    return bound;
}

// A block is taken by a named mutex of the session: only one process holds it, and the system lets
// go of it when the process ends however it ends.
bool takeBlockName(int first)
{
    const std::wstring name = QStringLiteral("Local\\kestrovia-test-ports-%1").arg(first).toStdWString();
    HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name.c_str());
    if (!mutex)
        return false;
    if (::GetLastError() == ERROR_ALREADY_EXISTS) {
        ::CloseHandle(mutex);
        return false;
    }
    return true; // held until the process ends
}

PortBlock reserveBlock()
{
    WSADATA data {};
    ::WSAStartup(MAKEWORD(2, 2), &data);
    const int count = (lastBlockPort - firstBlockPort + 1) / blockSize;
    const int start = int((quint64(::GetCurrentProcessId()) * 7919) % quint64(count));
    for (int i = 0; i < count; ++i) {
        const int first = firstBlockPort + ((start + i) % count) * blockSize;
        if (!takeBlockName(first))
            continue;
        bool free = true;
        for (int port = first; port < first + blockSize && free; ++port)
            free = portIsFree(port);
        if (free)
            return PortBlock {quint16(first), quint16(first + blockSize - 1)};
    }
    qFatal("No block of %d free ports for the test", blockSize);
    return PortBlock();
}

// What earlier tests of the run left of the helper in this user's profile and registry.
void clearHelperState()
{
    if (qEnvironmentVariable("KESTROVIA_TEST_PRIVATE_PROFILE") != QLatin1String("1"))
        qFatal("The Windows tests change the helper's settings, log and files of the user: they run only "
               "in a Wine prefix made for the test run (scripts/wine-run from CTest)");
    // The machine's defaults too: a test of them writes the prefix's machine hive.
    for (const char *hive : {"HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE"})
        QSettings(QLatin1String(hive) + QLatin1String("\\Software\\" HELPER_ORGANIZATION_NAME), QSettings::NativeFormat)
            .clear();
    const QString profile = QDir::homePath();
    const QStringList folders = {profile + QLatin1String("/AppData/Roaming/Kestrovia"),
                                 QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
                                     + QLatin1String("/Kestrovia")};
    for (const QString &folder : folders)
        QDir(folder).removeRecursively();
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
    clearHelperState();
    const QString base = root().path();
    QDir().mkpath(base + QLatin1String("/tmp"));
    // The temporary folder is the one thing of the profile that variables choose.
    const QByteArray temp = QFile::encodeName(QDir::toNativeSeparators(base + QLatin1String("/tmp")));
    qputenv("TMP", temp);
    qputenv("TEMP", temp);
    const QStringList names = QProcessEnvironment::systemEnvironment().keys();
    for (const QString &name : names) {
        if (name.startsWith(QLatin1String("KESTROVIA_HELPER_")))
            qunsetenv(name.toLocal8Bit().constData());
    }
    const PortBlock ports = portRange();
    qputenv("KESTROVIA_HELPER_PORT_RANGE", QByteArray::number(ports.first) + '-' + QByteArray::number(ports.last));
    qputenv("KESTROVIA_HELPER_TIMINGS", TestTimings::text());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

QString testRoot()
{
    return root().path();
}

QString programRoot()
{
    static QTemporaryDir dir(QStringLiteral(HELPER_TEST_PROGRAMS_DIR "/run-XXXXXX"));
    return dir.path();
}

void setHelperIdentity()
{
    QCoreApplication::setOrganizationName(QStringLiteral(HELPER_ORGANIZATION_NAME));
    QCoreApplication::setOrganizationDomain(QStringLiteral(HELPER_ORG_DOMAIN));
    QCoreApplication::setApplicationName(QStringLiteral(HELPER_APPLICATION_NAME));
    QCoreApplication::setApplicationVersion(QStringLiteral(HELPER_BUILD_NUMBER_TEXT));
}

NoPrivateTempFolder::NoPrivateTempFolder(const QString &base)
    : m_savedTmpdir(qgetenv("TEMP"))
    , m_shared(base + QLatin1String("/shared"))
{
    m_valid = false;
    qFatal("NoPrivateTempFolder is not available on Windows");
}

NoPrivateTempFolder::~NoPrivateTempFolder() = default;

bool runsUnderWine()
{
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

} // namespace HelperTest
