#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <unistd.h>

#include "logger.h"
#include "paths.h"
#include "platform.h"
#include "logcapture.h"
#include "testenvironment.h"
#include "testfiles.h"

using HelperTest::makeFolders;

namespace {

// Another local user: Debian's "nobody".
constexpr uid_t otherUser = 65534;

QFile::Permissions groupAndOthers()
{
    return QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther
        | QFile::ExeOther;
}

} // namespace

class TestPaths : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void logPaths();
    void tempPaths();
    void tempFolderIsMadePrivate();
    void linkUnderTheFolderNameIsNotFollowed();
    void userTempFolder_data();
    void userTempFolder();
    void cacheFolderIsMadeWhenMissing();
    void noPrivateFolderMeansNoPaths();
    void foldersOfOtherUsersAreRefused();
    void instanceLockFile_data();
    void instanceLockFile();

private:
    QString sharedTempFolder() const { return QDir::tempPath() + QLatin1String("/com.kestrovia.helper"); }
    QString cacheTempFolder() const { return HelperTest::testRoot() + QLatin1String("/cache/Kestrovia"); }
    // A folder of its own for each case.
    QString caseFolder()
    {
        const QString path = HelperTest::testRoot() + QStringLiteral("/case%1").arg(++m_cases);
        QDir().mkpath(path);
        return path;
    }

    QByteArray m_tmpdir;
    QByteArray m_cacheHome;
    QByteArray m_runtime;
    QByteArray m_home;
    int m_cases = 0;
};

void TestPaths::initTestCase()
{
    m_tmpdir = qgetenv("TMPDIR");
    m_cacheHome = qgetenv("XDG_CACHE_HOME");
    m_runtime = qgetenv("XDG_RUNTIME_DIR");
    m_home = qgetenv("HOME");
}

void TestPaths::init()
{
    QDir(sharedTempFolder()).removeRecursively();
    QFile::remove(sharedTempFolder());
    QDir(cacheTempFolder()).removeRecursively();
    qunsetenv("KESTROVIA_HELPER_ALTERNATE_LOG_PATH_WIN");
}

void TestPaths::cleanup()
{
    qputenv("TMPDIR", m_tmpdir);
    qputenv("XDG_CACHE_HOME", m_cacheHome);
    qputenv("XDG_RUNTIME_DIR", m_runtime);
    qputenv("HOME", m_home);
}

void TestPaths::logPaths()
{
    QCOMPARE(KesHelper::logDirectory(), HelperTest::testRoot() + QLatin1String("/data/Kestrovia"));
    QCOMPARE(KesHelper::logFilePath(), HelperTest::testRoot() + QLatin1String("/data/Kestrovia/helper.log"));

    qputenv("KESTROVIA_HELPER_ALTERNATE_LOG_PATH_WIN", "/var/log/kestrovia");
    QCOMPARE(KesHelper::logFilePath(), QStringLiteral("/var/log/kestrovia/helper.log"));
}

void TestPaths::tempPaths()
{
    // The test's TMPDIR is private to this user, like /run/user/<uid>: it is used as it is.
    const QString folder = KesHelper::helperTempDirectory();
    QCOMPARE(folder, sharedTempFolder());
    QVERIFY(QFileInfo(folder).isDir());
    QCOMPARE(KesHelper::helperCacheDirectory(), folder + QLatin1String("/cache"));
    QCOMPARE(KesHelper::helperTempFilePath(QStringLiteral("https://updates.example/win/Helper%20Setup.msi")),
             folder + QLatin1String("/Helper%20Setup.msi"));
    QCOMPARE(KesHelper::helperTempFilePath(QStringLiteral("/elsewhere/installer.exe")),
             folder + QLatin1String("/installer.exe"));
    // Names of the folder itself or of its parent are no file in it.
    for (const QString &url :
         {QStringLiteral("https://updates.example/linux/"), QStringLiteral("https://updates.example/a/."),
          QUrl(QStringLiteral("https://updates.example/a/%2E%2E")).toString(QUrl::FullyEncoded)})
        QVERIFY2(KesHelper::helperTempFilePath(url).isEmpty(), qPrintable(url));
}

void TestPaths::tempFolderIsMadePrivate()
{
    QVERIFY(QDir().mkdir(sharedTempFolder()));
    QVERIFY(QFile::setPermissions(sharedTempFolder(), QFile::Permissions(0x7777)));
    QCOMPARE(KesHelper::helperTempDirectory(), sharedTempFolder());
    QCOMPARE(QFileInfo(sharedTempFolder()).permissions() & groupAndOthers(), QFile::Permissions());
}

void TestPaths::linkUnderTheFolderNameIsNotFollowed()
{
    const QString target = HelperTest::testRoot() + QLatin1String("/planted");
    QVERIFY(QDir().mkpath(target));
    QVERIFY(QFile::link(target, sharedTempFolder()));
    const QFile::Permissions targetPermissions = QFileInfo(target).permissions();

    const HelperTest::LogCapture log(KesHelper::logFilePath());
    QCOMPARE(KesHelper::helperTempDirectory(), QString());
    QCOMPARE(KesHelper::helperTempFilePath(QStringLiteral("installer.exe")), QString());
    QVERIFY(log.contains(QLatin1String("ERROR: Cannot create a private temporary folder ") + sharedTempFolder()));
    QVERIFY(QFileInfo(sharedTempFolder()).isSymLink());
    QCOMPARE(QFileInfo(target).permissions(), targetPermissions);
}

void TestPaths::userTempFolder_data()
{
    QTest::addColumn<QStringList>("folders");
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("tmpdir");
    // The folder the helper takes, relative to the case folder; empty for the cache folder.
    QTest::addColumn<QString>("expected");

    QTest::newRow("private") << QStringList {"t:0700"} << QString() << "t"
                             << "t";
    QTest::newRow("others may read") << QStringList {"t:0755"} << QString() << "t"
                                     << "t";
    QTest::newRow("group may write") << QStringList {"t:0770"} << QString() << "t" << QString();
    QTest::newRow("anyone may write") << QStringList {"t:0777"} << QString() << "t" << QString();
    QTest::newRow("shared like /tmp") << QStringList {"t:1777"} << QString() << "t" << QString();
    QTest::newRow("own folder in a sticky shared folder") << QStringList {"s:1777", "s/t:0700"} << QString() << "s/t"
                                                          << "s/t";
    QTest::newRow("own folder in a folder anyone may write")
        << QStringList {"s:0777", "s/t:0700"} << QString() << "s/t" << QString();
    QTest::newRow("own folder further below a folder its group may write")
        << QStringList {"s:0770", "s/u:0755", "s/u/t:0700"} << QString() << "s/u/t" << QString();
    QTest::newRow("link to a private folder") << QStringList {"t:0700"} << "l"
                                              << "l"
                                              << "t";
    QTest::newRow("link to a shared folder") << QStringList {"t:0777"} << "l"
                                             << "l" << QString();
    QTest::newRow("missing") << QStringList() << QString() << "t" << QString();
    QTest::newRow("system temporary folder") << QStringList() << QString() << "/tmp" << QString();
}

void TestPaths::userTempFolder()
{
    QFETCH(QStringList, folders);
    QFETCH(QString, link);
    QFETCH(QString, tmpdir);
    QFETCH(QString, expected);

    const QString base = caseFolder();
    QVERIFY(makeFolders(base, folders));
    if (!link.isEmpty())
        QVERIFY(QFile::link(base + QLatin1Char('/') + folders.first().section(QLatin1Char(':'), 0, 0),
                            base + QLatin1Char('/') + link));
    const QString tmpdirPath = tmpdir.startsWith(QLatin1Char('/')) ? tmpdir : base + QLatin1Char('/') + tmpdir;
    qputenv("TMPDIR", QFile::encodeName(tmpdirPath));

    const QString chosen = expected.isEmpty() ? cacheTempFolder() : base + QLatin1Char('/') + expected;
    QCOMPARE(KesHelper::Platform::userTempFolder(), chosen);
    QCOMPARE(KesHelper::helperTempDirectory(), chosen + QLatin1String("/com.kestrovia.helper"));
    QCOMPARE(QFileInfo(chosen + QLatin1String("/com.kestrovia.helper")).permissions() & groupAndOthers(),
             QFile::Permissions());
    if (expected.isEmpty())
        QCOMPARE(QFileInfo(cacheTempFolder()).permissions() & groupAndOthers(), QFile::Permissions());
}

void TestPaths::cacheFolderIsMadeWhenMissing()
{
    const QString cacheHome = caseFolder() + QLatin1String("/new/cache");
    qputenv("XDG_CACHE_HOME", QFile::encodeName(cacheHome));
    qputenv("TMPDIR", "/tmp");
    QCOMPARE(KesHelper::helperTempDirectory(), cacheHome + QLatin1String("/Kestrovia/com.kestrovia.helper"));
    QCOMPARE(QFileInfo(cacheHome).permissions() & groupAndOthers(), QFile::Permissions());
}

void TestPaths::noPrivateFolderMeansNoPaths()
{
    const HelperTest::NoPrivateTempFolder shared(caseFolder());
    QVERIFY(shared.isValid());
    const HelperTest::LogCapture log(KesHelper::logFilePath());
    QCOMPARE(KesHelper::Platform::userTempFolder(), QString());
    QCOMPARE(KesHelper::helperTempDirectory(), QString());
    QCOMPARE(KesHelper::helperCacheDirectory(), QString());
    QCOMPARE(KesHelper::helperTempFilePath(QStringLiteral("https://updates.example/helper.msi")), QString());
    QVERIFY(log.contains(QLatin1String("ERROR: Cannot create a private temporary folder ")
                         + shared.refusedCacheFolder()));
    QCOMPARE(QDir(shared.sharedFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList());
}

void TestPaths::foldersOfOtherUsersAreRefused()
{
    if (::geteuid() != 0)
        QSKIP("Giving folders to another user needs root");
    const QString base = caseFolder();
    QVERIFY(makeFolders(base,
                        {QStringLiteral("theirs:0700"), QStringLiteral("above:0755"),
                         QStringLiteral("above/mine:0700")}));
    QCOMPARE(::chown(QFile::encodeName(base + QLatin1String("/theirs")).constData(), otherUser, otherUser), 0);
    QCOMPARE(::chown(QFile::encodeName(base + QLatin1String("/above")).constData(), otherUser, otherUser), 0);

    // Their own folder, or one below a folder of theirs (they could move ours away and put theirs).
    qputenv("TMPDIR", QFile::encodeName(base + QLatin1String("/theirs")));
    QCOMPARE(KesHelper::Platform::userTempFolder(), cacheTempFolder());
    qputenv("TMPDIR", QFile::encodeName(base + QLatin1String("/above/mine")));
    QCOMPARE(KesHelper::Platform::userTempFolder(), cacheTempFolder());

    // Their folder under the helper's name in the cache folder is not taken either.
    QDir(cacheTempFolder()).removeRecursively();
    QVERIFY(makeFolders(HelperTest::testRoot(), {QStringLiteral("cache/Kestrovia:0700")}));
    QCOMPARE(::chown(QFile::encodeName(cacheTempFolder()).constData(), otherUser, otherUser), 0);
    QCOMPARE(KesHelper::Platform::userTempFolder(), QString());
    QCOMPARE(KesHelper::helperTempDirectory(), QString());
}

void TestPaths::instanceLockFile_data()
{
    // Folders of the case ("path:mode"), then the environment: XDG_RUNTIME_DIR (null: unset; a
    // relative name is taken below the case folder only when it starts with "case/"), HOME and
    // XDG_CACHE_HOME (null: unset). The lock's folder, relative to the case folder; "cache" for the
    // helper's folder in the cache folder, empty for none at all.
    QTest::addColumn<QStringList>("folders");
    QTest::addColumn<QString>("runtime");
    QTest::addColumn<QString>("home");
    QTest::addColumn<QString>("cacheHome");
    QTest::addColumn<QString>("expected");

    const QString set = QStringLiteral("set");
    QTest::newRow("private session folder") << QStringList {"r:0700"} << "case/r" << set << set << "r";
    QTest::newRow("session folder others may read") << QStringList {"r:0755"} << "case/r" << set << set << "r";
    QTest::newRow("session folder its group may write") << QStringList {"r:0770"} << "case/r" << set << set << "cache";
    QTest::newRow("session folder anyone may write") << QStringList {"r:1777"} << "case/r" << set << set << "cache";
    QTest::newRow("own session folder below a folder anyone may write")
        << QStringList {"s:0777", "s/r:0700"} << "case/s/r" << set << set << "cache";
    QTest::newRow("missing session folder") << QStringList() << "case/r" << set << set << "cache";
    QTest::newRow("no session folder") << QStringList() << QString() << set << set << "cache";
    QTest::newRow("empty session folder name") << QStringList() << "" << set << set << "cache";
    QTest::newRow("relative session folder name") << QStringList {"r:0700"} << "r" << set << set << "cache";
    QTest::newRow("no session folder, cache folder from the home folder")
        << QStringList() << QString() << set << QString() << "home/.cache/Kestrovia";
    QTest::newRow("no session folder, relative cache folder name") << QStringList() << QString() << set << "cache"
                                                                   << "home/.cache/Kestrovia";
    QTest::newRow("no session folder, no home folder")
        << QStringList() << QString() << QString() << QString() << QString();
    QTest::newRow("no session folder, empty home folder name")
        << QStringList() << QString() << "" << QString() << QString();
}

void TestPaths::instanceLockFile()
{
    QFETCH(QStringList, folders);
    QFETCH(QString, runtime);
    QFETCH(QString, home);
    QFETCH(QString, cacheHome);
    QFETCH(QString, expected);

    const QString base = caseFolder();
    QVERIFY(makeFolders(base, folders));
    const auto setVariable = [&](const char *name, const QString &value, const QString &whenSet) {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, QFile::encodeName(value == QLatin1String("set") ? whenSet : value));
    };
    setVariable("XDG_RUNTIME_DIR", runtime.startsWith(QLatin1String("case/")) ? base + runtime.mid(4) : runtime,
                QString());
    setVariable("HOME", home, base + QLatin1String("/home"));
    setVariable("XDG_CACHE_HOME", cacheHome, base + QLatin1String("/cache"));

    QString folder;
    if (expected == QLatin1String("cache"))
        folder = base + QLatin1String("/cache/Kestrovia");
    else if (!expected.isEmpty())
        folder = base + QLatin1Char('/') + expected;
    QCOMPARE(KesHelper::instanceLockFilePath(),
             folder.isEmpty() ? QString() : folder + QLatin1String("/kestrovia-helper.lock"));
    // Asking creates nothing.
    QVERIFY(!QFileInfo::exists(base + QLatin1String("/cache")));
    QVERIFY(!QFileInfo::exists(base + QLatin1String("/home")));
}

HELPER_TEST_MAIN(TestPaths)

#include "tst_paths.moc"
