#pragma once

#include <QApplication>
#include <QString>
#include <QtTest>

// Every test process runs against private folders: its own HOME, XDG folders and TMPDIR below one
// temporary folder that is removed at exit, none of the KESTROVIA_HELPER_* variables of the
// caller's environment, neither the machine's settings defaults (XDG_CONFIG_DIRS) nor its policy
// file (KESTROVIA_HELPER_POLICY_FILE names a missing file below the test's folder), and no system
// bus (so no login session of the machine's). The helper's waits are short (TestTimings) and its
// ports private (portRange()), in the process and in every helper it starts.
namespace HelperTest {

void isolateEnvironment();
// The private folder of this test process.
QString testRoot();
// A folder of this test process for programs that must be safe to run: not below the shared
// temporary folder (a sticky folder that everyone may write to does not count as safe) but in the
// build folder, open for other users to pass through (mode 0755), removed at exit. The folders
// above it must be writable by their owners only.
QString programRoot();

// The ports of this test process (KESTROVIA_HELPER_PORT_RANGE): a block of ten ports outside the
// ephemeral range that were free when it started, kept from every other test process of the
// machine's network namespace until it ends. No test meets another one's helper, nor a helper the
// user runs on 17210..17219.
struct PortBlock
{
    quint16 first = 0;
    quint16 last = 0;
};
PortBlock portRange();

// The waits of the helper in every test process and in the helpers it starts
// (KESTROVIA_HELPER_TIMINGS), in milliseconds; every other wait and limit keeps its default. An
// ended task stays listed long enough for a test to look at it. A test that needs the defaults
// removes the variable from the environment of the helper it starts.
struct TestTimings
{
    static constexpr int endedTaskLifetime = 3000;
    static constexpr int watcherPoll = 50;
    static constexpr int watcherPause = 50;
    static constexpr int terminateGrace = 2000;
    // The variable's value.
    static QByteArray text();
};
// Whether this Windows program runs under Wine (ntdll's wine_get_version), for the cases where Wine
// does not behave as Windows: they skip there, naming the case. False elsewhere.
bool runsUnderWine();

// Sets the organization and application names the helper's settings store depends on.
void setHelperIdentity();

// Runs the test object as QTest::qExec does; every test process runs its tests through it.
// QtTest's message handler looks the running data row up twice to name a message, and the test
// thread ends rows without a lock: a message of another thread (a line the helper's API thread
// logs) that comes as a row ends finds no row the second time and crashes the process. Messages
// of the test thread go to QtTest; those of other threads to Qt's own output (standard error) at
// once, without a row's name and uncounted by -maxwarnings.
int runTests(QObject *testObject, int argc, char **argv);

// While it exists, the process has no private temporary folder: TMPDIR is a folder that everyone
// may write to (like /tmp) and the cache folder lies below another such folder. Both variables are
// restored at its end.
class NoPrivateTempFolder final
{
public:
    // The folders are made below base.
    explicit NoPrivateTempFolder(const QString &base);
    ~NoPrivateTempFolder();
    Q_DISABLE_COPY(NoPrivateTempFolder)

    bool isValid() const { return m_valid; }
    QString sharedFolder() const { return m_shared; }
    // The folder the helper would have taken in the cache folder.
    QString refusedCacheFolder() const { return m_cacheHome + QLatin1String("/Kestrovia"); }

private:
    QByteArray m_savedTmpdir;
    QByteArray m_savedCacheHome;
    QString m_shared;
    QString m_cacheHome;
    bool m_valid = false;
};

} // namespace HelperTest

#define HELPER_TEST_MAIN_IMPL(TestObject, ApplicationType)                                                             \
    int main(int argc, char *argv[])                                                                                   \
    {                                                                                                                  \
        HelperTest::isolateEnvironment();                                                                              \
        HelperTest::setHelperIdentity();                                                                               \
        ApplicationType app(argc, argv);                                                                               \
        TestObject tc;                                                                                                 \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                     \
        return HelperTest::runTests(&tc, argc, argv);                                                                  \
    }

#define HELPER_TEST_MAIN(TestObject) HELPER_TEST_MAIN_IMPL(TestObject, QCoreApplication)
#define HELPER_TEST_GUI_MAIN(TestObject) HELPER_TEST_MAIN_IMPL(TestObject, QApplication)
