#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include "paths.h"
#include "platform.h"
#include "settings.h"
#include "timings.h"
#include "testenvironment.h"
#include "testfiles.h"

using namespace KesHelper;

namespace {

// Gives the account of the SDDL text (such as "WD", everyone) the rights on the path, beside what
// it has.
bool grant(const QString &path, const wchar_t *sddl)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr))
        return false;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL acl = nullptr;
    ::GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted);
    std::wstring native = QDir::toNativeSeparators(path).toStdWString();
    const bool ok = ::SetNamedSecurityInfoW(native.data(), SE_FILE_OBJECT,
                                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                            nullptr, acl, nullptr)
        == ERROR_SUCCESS;
    ::LocalFree(descriptor);
    return ok;
}

struct TreeProcess
{
    QString role;
    qint64 pid = 0;
    qint64 parent = 0;
};

QList<TreeProcess> treeProcesses()
{
    QList<TreeProcess> processes;
    const QByteArray text = HelperTest::readFile(QDir::tempPath() + QLatin1String("/tree-pids"));
    for (const QByteArray &line : text.split('\n')) {
        const QList<QByteArray> fields = line.trimmed().split(' ');
        if (fields.size() == 3)
            processes.append({QString::fromLatin1(fields.at(0)), fields.at(1).toLongLong(), fields.at(2).toLongLong()});
    }
    return processes;
}

// The exit code of a process, STILL_ACTIVE while it runs; -1 when it cannot be opened.
qint64 exitCodeOf(HANDLE process)
{
    DWORD code = 0;
    return ::GetExitCodeProcess(process, &code) ? qint64(code) : -1;
}

} // namespace

// The Windows side of the platform layer against the real system (under Wine on Linux): the
// folders of the profile, the registry hive, file attributes and access lists, the process
// snapshot with TerminateProcess, the TCP table of the peer check.
class TestWindowsPlatform : public QObject
{
    Q_OBJECT

private slots:
    void makerFolderIsBelowTheProfile();
    void settingsLiveInTheUsersRegistryHive();
    void clearReadOnlyKeepsTheOtherAttributes();
    void privateFoldersByOwnerAndAccessList();
    void fileNameComponents_data();
    void fileNameComponents();
    void fileStateFollowsContentAndIdentity();
    void treeKillEndsTheProcessAndItsDirectChildrenOnly();
    void peerOfALoopbackConnectionIsThisUser();
    void listenerOfAPortIsFound();
};

void TestWindowsPlatform::makerFolderIsBelowTheProfile()
{
    const QString profile = QStandardPaths::standardLocations(QStandardPaths::RuntimeLocation).first();
    QCOMPARE(Platform::makerFolder(), QDir::toNativeSeparators(profile + QLatin1String("/AppData/Roaming/Kestrovia")));
    QCOMPARE(logFilePath(), Platform::makerFolder() + QLatin1String("\\helper.log"));
    QCOMPARE(Platform::operatingSystemName(), QStringLiteral("Windows"));
    QCOMPARE(Platform::productType(), QStringLiteral("windows"));
    // The user's own temporary folder is the system's one of this user.
    QCOMPARE(Platform::userTempFolder(), QDir::toNativeSeparators(QDir::cleanPath(QDir::tempPath())));
    QCOMPARE(helperTempDirectory(), Platform::userTempFolder() + QLatin1String("\\com.kestrovia.helper"));
}

void TestWindowsPlatform::settingsLiveInTheUsersRegistryHive()
{
    Settings().setValue(QStringLiteral("config/updateInterval"), 1234);
    Settings().sync();
    HKEY key = nullptr;
    QCOMPARE(::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Kestrovia\\Helper\\config", 0, KEY_READ, &key),
             LONG(ERROR_SUCCESS));
    // QSettings' native format keeps a number as a DWORD value.
    DWORD value = 0;
    DWORD size = sizeof value;
    DWORD type = 0;
    const LONG read = ::RegQueryValueExW(key, L"updateInterval", nullptr, &type, reinterpret_cast<BYTE *>(&value),
                                         &size);
    ::RegCloseKey(key);
    QCOMPARE(read, LONG(ERROR_SUCCESS));
    QCOMPARE(type, DWORD(REG_DWORD));
    QCOMPARE(value, DWORD(1234));
    QCOMPARE(Settings().updateInterval(KesHelper::Timings().minimumUpdateIntervalSeconds()), 1234);
    QVERIFY(Settings().fileName().startsWith(QLatin1String("\\HKEY_CURRENT_USER\\Software\\Kestrovia\\Helper")));
}

void TestWindowsPlatform::clearReadOnlyKeepsTheOtherAttributes()
{
    const QString path = HelperTest::testRoot() + QLatin1String("/read-only.txt");
    QVERIFY(HelperTest::writeFile(path, "x"));
    const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
    QVERIFY(::SetFileAttributesW(native.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    QVERIFY(!QFile::remove(path));
    QVERIFY(Platform::clearReadOnly(path));
    QCOMPARE(::GetFileAttributesW(native.c_str()) & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN),
             DWORD(FILE_ATTRIBUTE_HIDDEN));
    QVERIFY(Platform::clearReadOnly(path));
    QVERIFY(QFile::remove(path));
    QVERIFY(!Platform::clearReadOnly(path));
}

void TestWindowsPlatform::privateFoldersByOwnerAndAccessList()
{
    const QString base = HelperTest::testRoot() + QLatin1String("/private");
    QVERIFY(Platform::ensurePrivateFolder(base));
    QVERIFY(Platform::isPrivateFolder(base));

    // Everyone may add files: not private, and not made private by taking the right away either
    // (someone may have put something there already).
    const QString open = base + QLatin1String("/open");
    QVERIFY(QDir().mkpath(open));
    QVERIFY(grant(open, L"D:P(A;OICI;FA;;;WD)"));
    QVERIFY(!Platform::isPrivateFolder(open));
    // A folder of ours that others may only read is made ours alone.
    const QString readable = base + QLatin1String("/readable");
    QVERIFY(QDir().mkpath(readable));
    QVERIFY(grant(readable, L"D:P(A;OICI;FA;;;OW)(A;OICI;FR;;;WD)"));
    QVERIFY(Platform::isPrivateFolder(readable));
    QVERIFY(Platform::ensurePrivateFolder(readable));
    // Below a folder whose entries everyone may delete or replace: not private.
    const QString below = open + QLatin1String("/inner");
    QVERIFY(Platform::ensurePrivateFolder(below) == false);
    QVERIFY(!Platform::isPrivateFolder(below));
    // The executable check names who could have put a file there.
    const QString program = open + QLatin1String("/program.exe");
    QVERIFY(HelperTest::writeFile(program, "MZ"));
    QVERIFY(Platform::executableTrustProblem(program).contains(QLatin1String("may be changed by S-1-1-0")));
    QVERIFY(Platform::executableTrustProblem(base + QLatin1String("/missing.exe"))
                .startsWith(QLatin1String("it cannot be examined")));
}

void TestWindowsPlatform::fileNameComponents_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("fits");
    QTest::newRow("plain") << QStringLiteral("task-1-stdout.txt") << true;
    QTest::newRow("unicode") << QStringLiteral("Aufgabe-\u00e4\u00f6\u00fc") << true;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("alternate data stream") << QStringLiteral("task:hidden") << false;
    QTest::newRow("separator") << QStringLiteral("a\\b") << false;
    QTest::newRow("wildcard") << QStringLiteral("a*b") << false;
    QTest::newRow("control") << QStringLiteral("a\tb") << false;
    QTest::newRow("trailing dot") << QStringLiteral("task.") << false;
    QTest::newRow("device") << QStringLiteral("CON") << false;
    QTest::newRow("device with extension") << QStringLiteral("nul.txt") << false;
    QTest::newRow("numbered device") << QStringLiteral("COM1") << false;
    QTest::newRow("255 characters") << QString(255, QLatin1Char('x')) << true;
    QTest::newRow("256 characters") << QString(256, QLatin1Char('x')) << false;
}

void TestWindowsPlatform::fileNameComponents()
{
    QFETCH(QString, name);
    QFETCH(bool, fits);
    QCOMPARE(Platform::fitsFileNameComponent(name), fits);
}

void TestWindowsPlatform::fileStateFollowsContentAndIdentity()
{
    const QString path = HelperTest::testRoot() + QLatin1String("/state.bin");
    QVERIFY(HelperTest::writeFile(path, "first"));
    const Platform::FileState first = Platform::fileState(path);
    QVERIFY(first.valid);
    QCOMPARE(first.size, qint64(5));
    QCOMPARE(Platform::fileState(path), first);
    const QByteArray identity = Platform::fileIdentity(path);
    QVERIFY(!identity.isEmpty());
    QFile open(path);
    QVERIFY(open.open(QIODevice::ReadOnly));
    QCOMPARE(Platform::openFileIdentity(open.handle()), identity);
    open.close();

    QVERIFY(HelperTest::writeFile(path, "second"));
    QVERIFY(Platform::fileState(path) != first);
    // Replaced by another file under the same name: another identity.
    const QString other = HelperTest::testRoot() + QLatin1String("/other.bin");
    QVERIFY(HelperTest::writeFile(other, "other"));
    QVERIFY(QFile::remove(path));
    QVERIFY(QFile::rename(other, path));
    QVERIFY(Platform::fileIdentity(path) != identity);
    QVERIFY(!Platform::fileState(HelperTest::testRoot() + QLatin1String("/missing")).valid);
    QVERIFY(!Platform::runningExecutableIdentity().isEmpty());
}

void TestWindowsPlatform::treeKillEndsTheProcessAndItsDirectChildrenOnly()
{
    QFile::remove(QDir::tempPath() + QLatin1String("/tree-pids"));
    QProcess tree;
    tree.start(QStringLiteral(HELPER_CHILD_PROGRAM), {QStringLiteral("tree")});
    QVERIFY(tree.waitForStarted());
    const qint64 root = tree.processId();
    // The tree, its two children and their two children.
    QTRY_COMPARE_WITH_TIMEOUT(treeProcesses().size(), 5, 20000);
    QList<qint64> children;
    QList<qint64> grandchildren;
    for (const TreeProcess &process : treeProcesses()) {
        if (process.role == QLatin1String("parent"))
            children << process.pid;
        else if (process.role == QLatin1String("sleep"))
            grandchildren << process.pid;
    }
    QCOMPARE(children.size(), 2);
    QCOMPARE(grandchildren.size(), 2);
    // Beside them the system may have given the console program a console host (conhost.exe), a
    // direct child as well.
    const QList<qint64> found = Platform::directChildProcesses(root);
    for (const qint64 child : children)
        QVERIFY(found.contains(child));
    for (const qint64 grandchild : grandchildren)
        QVERIFY(!found.contains(grandchild));

    QList<HANDLE> childHandles;
    for (const qint64 child : children)
        childHandles << ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(child));
    QList<HANDLE> grandchildHandles;
    for (const qint64 grandchild : grandchildren)
        grandchildHandles << ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE,
                                           DWORD(grandchild));

    // As the launcher kills a task's tree: the children with code 1, the task itself with 0.
    for (const qint64 child : Platform::directChildProcesses(root))
        QVERIFY(Platform::killProcess(child, 1));
    QVERIFY(Platform::killProcess(root, 0));
    QVERIFY(tree.waitForFinished(10000));
    QCOMPARE(tree.exitCode(), 0);
    for (HANDLE child : childHandles) {
        QCOMPARE(::WaitForSingleObject(child, 10000), DWORD(WAIT_OBJECT_0));
        QCOMPARE(exitCodeOf(child), qint64(1));
        ::CloseHandle(child);
    }
    // Grandchildren survive; this test ends them.
    for (HANDLE grandchild : grandchildHandles) {
        QCOMPARE(exitCodeOf(grandchild), qint64(STILL_ACTIVE));
        ::TerminateProcess(grandchild, 9);
        ::CloseHandle(grandchild);
    }
    QVERIFY(Platform::directChildProcesses(0).isEmpty());
}

void TestWindowsPlatform::peerOfALoopbackConnectionIsThisUser()
{
    // Under Wine the TCP table names no owning process (Wine's server holds every socket): the
    // platform layer asks the host kernel there, which this checks as well.
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    QVERIFY(server.waitForNewConnection(10000));
    QTcpSocket *accepted = server.nextPendingConnection();
    QVERIFY(accepted);
    const Platform::SocketOwner owner = Platform::peerSocketOwner(accepted->socketDescriptor());
    QCOMPARE(int(owner.kind), int(Platform::SocketOwner::ThisUser));
    QVERIFY(owner.userId >= 0);
    // Gone once the peer closed and the connection is dropped from the table.
    client.abort();
    QTRY_COMPARE(int(Platform::peerSocketOwner(accepted->socketDescriptor()).kind),
                 int(Platform::SocketOwner::Unknown));
}

void TestWindowsPlatform::listenerOfAPortIsFound()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, HelperTest::portRange().first));
    QCOMPARE(int(Platform::listeningPortOwner(server.serverPort()).kind), int(Platform::SocketOwner::ThisUser));
    server.close();
    QCOMPARE(int(Platform::listeningPortOwner(HelperTest::portRange().first).kind),
             int(Platform::SocketOwner::Unknown));

    const Platform::PortReservation reservation = Platform::reserveIpv6LoopbackPort(HelperTest::portRange().last);
    if (reservation.result == Platform::PortReservation::NoIpv6)
        QSKIP("No IPv6 loopback here");
    QCOMPARE(int(reservation.result), int(Platform::PortReservation::Reserved));
    QCOMPARE(int(Platform::reserveIpv6LoopbackPort(HelperTest::portRange().last).result),
             int(Platform::PortReservation::InUse));
    Platform::closeSocket(reservation.socket);
}

HELPER_TEST_MAIN(TestWindowsPlatform)
#include "tst_windowsplatform.moc"
