#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <utime.h>

#include "logger.h"
#include "paths.h"
#include "platform.h"
#include "appfolders.h"
#include "logcapture.h"
#include "testenvironment.h"
#include "testfiles.h"

using HelperTest::makeFolders;

namespace {

// Makes missing parent folders as well, so a test can name a file deep in a tree that does not
// exist yet.
bool makeFile(const QString &path, const QByteArray &content = "x")
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// A package folder as a finished launch leaves it: the package file, and its completion record.
bool makeCompleteCopy(const QString &folder, const QStringList &files = {})
{
    return makeFile(folder + QLatin1String("/pkg.zip"))
        && KesHelper::markPackageComplete(folder + QLatin1String("/pkg.zip"), files);
}

// Sets the time in whole seconds and follows a link to its target. Adding or removing an entry in
// a folder renews the folder's time, so a copy must be aged after its content is in place.
void setModified(const QString &path, qint64 secondsAgo)
{
    const time_t when = time(nullptr) - secondsAgo;
    utimbuf times {when, when};
    ::utime(QFile::encodeName(path).constData(), &times);
}

// A missing application folder counts as 0.
int copyCount(const QString &appFolder)
{
    return int(QDir(appFolder).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

KesHelper::PackageFolder prepareViewer()
{
    return KesHelper::preparePackageFolder(1, QStringLiteral("Viewer"), QStringLiteral("ab"),
                                           QStringLiteral("viewer.zip"), QStringLiteral("00"));
}

} // namespace

class TestAppFolders : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void pathComponents_data();
    void pathComponents();
    void relativePaths_data();
    void relativePaths();
    void cleanupKeepsTwoNewestCopies();
    void cleanupUsesExistingAlternateFolderOnly();
    void cleanupNeverFollowsLinks();
    void cleanupKeepsFoldersInUse();
    void cleanupKeepsPackageCacheWithinLimit_data();
    void cleanupKeepsPackageCacheWithinLimit();
    void onlyCompleteCopiesAreReused();
    void packageExecutable_data();
    void packageExecutable();
    void sharedTempFolderIsNotTheBase();
    void alternateFolderOnlyWhenPrivate_data();
    void alternateFolderOnlyWhenPrivate();

private:
    // Qt reads TMPDIR at each call, so the result follows a test that changes the variable.
    QString tempBase() const { return QDir::tempPath(); }
    // A folder of its own for each case.
    QString caseFolder()
    {
        // Counts up before use, giving case1, case2 and so on. The folders are not cleared between
        // data rows, so a reused name would bring along the modes and links of an earlier row.
        const QString path = HelperTest::testRoot() + QStringLiteral("/case%1").arg(++m_cases);
        QDir().mkpath(path);
        return path;
    }

    // Read when the test object is made, before any test can point TMPDIR elsewhere; init() puts
    // this value back.
    QByteArray m_tmpdir = qgetenv("TMPDIR");
    int m_cases = 0;
};

void TestAppFolders::init()
{
    qunsetenv("KESTROVIA_HELPER_ALTERNATE_TEMP_PATH_WIN");
    qunsetenv("KESTROVIA_HELPER_CACHE_LIMIT_MIB");
    qputenv("TMPDIR", m_tmpdir);
    const QStringList apps = QDir(tempBase())
                                 .entryList({QStringLiteral("KestroviaHelper_*")}, QDir::AllEntries | QDir::System);
    for (const QString &app : apps) {
        const QString path = tempBase() + QLatin1Char('/') + app;
        if (QFileInfo(path).isSymLink())
            QFile::remove(path);
        else {
            KesHelper::RemoveReadOnlyAttributeRecursive(path);
            QDir(path).removeRecursively();
        }
    }
}

void TestAppFolders::pathComponents_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("safe");
    QTest::newRow("plain") << QStringLiteral("Viewer 2.1") << true;
    QTest::newRow("hex checksum") << QStringLiteral("9e107d9d372bb6826bd81d3542a419d6") << true;
    // The check accepts an empty name, so it does not tell a caller that a name is present.
    QTest::newRow("empty") << QString() << true;
    QTest::newRow("dot") << QStringLiteral(".") << false;
    QTest::newRow("dot dot") << QStringLiteral("..") << false;
    QTest::newRow("slash") << QStringLiteral("a/b") << false;
    // Backslash and colon are refused on every platform, though Linux allows both in file names.
    QTest::newRow("backslash") << QStringLiteral("a\\b") << false;
    QTest::newRow("colon") << QStringLiteral("C:x") << false;
    // Two dots lead upwards only when they are the whole component.
    QTest::newRow("dots inside") << QStringLiteral("app..v2") << true;
}

void TestAppFolders::pathComponents()
{
    QFETCH(QString, name);
    QFETCH(bool, safe);
    QCOMPARE(KesHelper::isSafePathComponent(name), safe);
}

// Unlike a single component, a relative path may contain separators. A backslash counts as one on
// Linux too, so the absolute and climbing forms are refused in either spelling.
void TestAppFolders::relativePaths_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("safe");
    QTest::newRow("file") << QStringLiteral("viewer") << true;
    QTest::newRow("sub-folder") << QStringLiteral("bin/viewer") << true;
    QTest::newRow("absolute") << QStringLiteral("/usr/bin/env") << false;
    QTest::newRow("backslash absolute") << QStringLiteral("\\windows\\x.exe") << false;
    QTest::newRow("drive letter") << QStringLiteral("C:\\x.exe") << false;
    QTest::newRow("dot dot") << QStringLiteral("../../bin/sh") << false;
    // One folder down and two up ends above the starting folder.
    QTest::newRow("inner dot dot") << QStringLiteral("bin/../../x") << false;
    QTest::newRow("backslash dot dot") << QStringLiteral("bin\\..\\..\\x") << false;
    QTest::newRow("dots in a name") << QStringLiteral("bin/..x") << true;
}

void TestAppFolders::relativePaths()
{
    QFETCH(QString, path);
    QFETCH(bool, safe);
    QCOMPARE(KesHelper::isSafeRelativePath(path), safe);
}

void TestAppFolders::cleanupKeepsTwoNewestCopies()
{
    const QString app = tempBase() + QLatin1String("/KestroviaHelper_Viewer");
    for (int i = 0; i < 5; ++i) {
        const QString copy = app + QStringLiteral("/checksum_ab_%1").arg(i);
        QVERIFY(makeFile(copy + QLatin1String("/bin/viewer")));
        QVERIFY(makeCompleteCopy(copy));
        // A read-only file in a read-only folder cannot be removed without clearing both.
        QVERIFY(QFile::setPermissions(copy + QLatin1String("/bin/viewer"), QFile::ReadOwner | QFile::ExeOwner));
        QVERIFY(QFile::setPermissions(copy + QLatin1String("/bin"), QFile::ReadOwner | QFile::ExeOwner));
        // Copies 0 to 4 become 5000, 4000, 3000, 2000 and 1000 seconds old, so 3 and 4 are the
        // ones to stay. This comes last for each copy, as creating files in it would renew its
        // time.
        setModified(copy, 1000 * (5 - i)); // copy 4 is the newest
    }
    // Newer still, but never finished: it is no copy to keep.
    QVERIFY(makeFile(app + QLatin1String("/checksum_ab_5/pkg.zip")));
    // Three subfolders under another prefix, more than the two that cleaning keeps, so a clean-up
    // that ignored the prefix would find something to remove.
    const QString unrelated = tempBase() + QLatin1String("/OtherTool_1/a/b");
    QVERIFY(makeFile(unrelated + QLatin1String("/file")));
    QVERIFY(QDir().mkpath(tempBase() + QLatin1String("/OtherTool_1/c")));
    QVERIFY(QDir().mkpath(tempBase() + QLatin1String("/OtherTool_1/d")));

    KesHelper::cleanupOldAppFolders();

    // entryList() sorts by name by default, so the expected order does not depend on the file
    // system.
    QCOMPARE(QDir(app).entryList(QDir::Dirs | QDir::NoDotAndDotDot),
             QStringList({QStringLiteral("checksum_ab_3"), QStringLiteral("checksum_ab_4")}));
    QVERIFY(QFileInfo::exists(unrelated + QLatin1String("/file")));
}

void TestAppFolders::cleanupUsesExistingAlternateFolderOnly()
{
    const QString alternate = HelperTest::testRoot() + QLatin1String("/alternate-temp");
    qputenv("KESTROVIA_HELPER_ALTERNATE_TEMP_PATH_WIN", QFile::encodeName(alternate));
    KesHelper::cleanupOldAppFolders();
    QVERIFY(!QFileInfo::exists(alternate));

    for (int i = 0; i < 3; ++i) {
        QVERIFY(makeCompleteCopy(alternate + QStringLiteral("/KestroviaHelper_Tool/checksum_c_%1").arg(i)));
        setModified(alternate + QStringLiteral("/KestroviaHelper_Tool/checksum_c_%1").arg(i), 100 * (3 - i));
    }
    KesHelper::cleanupOldAppFolders();
    QCOMPARE(
        QDir(alternate + QLatin1String("/KestroviaHelper_Tool")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(),
        2);
}

void TestAppFolders::cleanupNeverFollowsLinks()
{
    // Someone else's link under an application folder name, pointing at folders of this user.
    const QString precious = HelperTest::testRoot() + QLatin1String("/precious");
    // Four folders, more than the two copies that cleaning keeps, so following the link would cost
    // at least one of them.
    for (int i = 0; i < 4; ++i)
        QVERIFY(makeFile(precious + QStringLiteral("/folder%1/data").arg(i)));
    QVERIFY(QFile::link(precious, tempBase() + QLatin1String("/KestroviaHelper_Planted")));
    // And a link among the copies of a real application folder.
    const QString app = tempBase() + QLatin1String("/KestroviaHelper_Real");
    for (int i = 0; i < 2; ++i)
        QVERIFY(QDir().mkpath(app + QStringLiteral("/checksum_d_%1").arg(i)));
    QVERIFY(QFile::link(precious + QLatin1String("/folder0"), app + QLatin1String("/checksum_d_9")));
    setModified(app + QLatin1String("/checksum_d_0"), 5000);
    setModified(app + QLatin1String("/checksum_d_1"), 4000);
    // The age is set on the link's target, because that is the time seen through the link: 9000
    // seconds against 5000 and 4000 for the real folders.
    setModified(precious + QLatin1String("/folder0"), 9000); // the link would be the oldest copy

    KesHelper::cleanupOldAppFolders();

    // Only the targets are checked; whether the links themselves stay is left open.
    QCOMPARE(QDir(precious).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 4);
    QVERIFY(QFileInfo::exists(precious + QLatin1String("/folder0/data")));
}

void TestAppFolders::cleanupKeepsFoldersInUse()
{
    // Applications launched by an earlier run of the helper outlive it, and run from their copies.
    const QString app = tempBase() + QLatin1String("/KestroviaHelper_Running");
    const auto copy = [&app](int number) -> QString { return app + QStringLiteral("/checksum_r_%1").arg(number); };
    for (int i = 0; i < 5; ++i)
        QVERIFY(makeCompleteCopy(copy(i)));
    QVERIFY(QDir().mkpath(copy(0) + QLatin1String("/bin")));
    const QString ownSleep = copy(1) + QLatin1String("/bin/sleep");
    QVERIFY(QDir().mkpath(copy(1) + QLatin1String("/bin")));
    QVERIFY(QFile::copy(QStandardPaths::findExecutable(QStringLiteral("sleep")), ownSleep));
    QVERIFY(QFile::setPermissions(ownSleep, QFile::ReadOwner | QFile::ExeOwner));
    const QString unfinished = app + QLatin1String("/checksum_r_9");
    QVERIFY(makeFile(unfinished + QLatin1String("/pkg.zip")));
    for (int i = 0; i < 5; ++i)
        setModified(copy(i), 1000 * (10 - i)); // copies 3 and 4 are the newest

    // One works in a folder of copy 0, one runs copy 1's executable, one works in the unfinished copy.
    QProcess inFolder;
    inFolder.setWorkingDirectory(copy(0) + QLatin1String("/bin"));
    inFolder.start(QStringLiteral("sleep"), {QStringLiteral("60")});
    QProcess fromFolder;
    fromFolder.setWorkingDirectory(HelperTest::testRoot());
    fromFolder.start(ownSleep, {QStringLiteral("60")});
    QProcess inUnfinished;
    inUnfinished.setWorkingDirectory(unfinished);
    inUnfinished.start(QStringLiteral("sleep"), {QStringLiteral("60")});
    for (QProcess *process : {&inFolder, &fromFolder, &inUnfinished})
        QVERIFY(process->waitForStarted(10000));
    KesHelper::cleanupOldAppFolders();

    // The folders in use stay.
    QCOMPARE(QDir(app).entryList(QDir::Dirs | QDir::NoDotAndDotDot),
             QStringList({QStringLiteral("checksum_r_0"), QStringLiteral("checksum_r_1"),
                          QStringLiteral("checksum_r_3"), QStringLiteral("checksum_r_4"),
                          QStringLiteral("checksum_r_9")}));
    QVERIFY(QFileInfo::exists(ownSleep));

    // Once they have ended, the next start removes what is left over.
    for (QProcess *process : {&inFolder, &fromFolder, &inUnfinished}) {
        process->kill();
        QVERIFY(process->waitForFinished(10000));
    }
    KesHelper::cleanupOldAppFolders();
    QCOMPARE(QDir(app).entryList(QDir::Dirs | QDir::NoDotAndDotDot),
             QStringList({QStringLiteral("checksum_r_3"), QStringLiteral("checksum_r_4")}));
}

void TestAppFolders::cleanupKeepsPackageCacheWithinLimit_data()
{
    QTest::addColumn<QByteArray>("limit");
    QTest::addColumn<QStringList>("kept");
    const QStringList all {"Editor", "Player", "Reader", "Viewer"};
    QTest::newRow("over 1 MiB") << QByteArray("1") << QStringList {"Editor", "Player", "Reader"};
    QTest::newRow("no limit") << QByteArray("0") << all;
    QTest::newRow("4096 MiB by default") << QByteArray() << all;
}

void TestAppFolders::cleanupKeepsPackageCacheWithinLimit()
{
    QFETCH(QByteArray, limit);
    QFETCH(QStringList, kept);
    // Four applications' copies of 300 KiB each, the least recently used first; the folders' own
    // times are the other way round, and Player's copy is in use by a process an earlier run left.
    const QStringList apps {"Player", "Viewer", "Reader", "Editor"};
    for (int i = 0; i < apps.size(); ++i) {
        const QString copy = tempBase() + QStringLiteral("/KestroviaHelper_%1/checksum_f").arg(apps.at(i));
        QVERIFY(makeFile(copy + QLatin1String("/payload"), QByteArray(150 * 1024, 'p')));
        QVERIFY(makeFile(copy + QLatin1String("/pkg.zip"), QByteArray(150 * 1024, 'z')));
        QVERIFY(KesHelper::markPackageComplete(copy + QLatin1String("/pkg.zip"), {QStringLiteral("payload")}));
        setModified(copy + QLatin1Char('/') + QLatin1String(KesHelper::packageCompleteRecord), 1000 * (4 - i));
        setModified(copy, 1000 * (i + 1));
    }
    QProcess inUse;
    inUse.setWorkingDirectory(tempBase() + QLatin1String("/KestroviaHelper_Player/checksum_f"));
    inUse.start(QStringLiteral("sleep"), {QStringLiteral("60")});
    QVERIFY(inUse.waitForStarted(10000));
    const auto stop = qScopeGuard([&inUse] {
        inUse.kill();
        inUse.waitForFinished(10000);
    });
    if (!limit.isNull())
        qputenv("KESTROVIA_HELPER_CACHE_LIMIT_MIB", limit);
    HelperTest::LogCapture log(KesHelper::logFilePath());

    KesHelper::cleanupOldAppFolders();

    QStringList left;
    for (const QString &app : apps) {
        if (QFileInfo::exists(tempBase() + QStringLiteral("/KestroviaHelper_%1/checksum_f").arg(app)))
            left.append(app);
    }
    left.sort();
    QCOMPARE(left, kept);
    QCOMPARE(log.contains(QStringLiteral("bytes to keep the package cache within 1 MiB; last used")),
             kept.size() < apps.size());
}

void TestAppFolders::onlyCompleteCopiesAreReused()
{
    // Signature checks fail here (the package is no signed one), so a copy that is looked at is
    // logged as not verifying; one without its record is not even looked at.
    const QString app = tempBase() + QLatin1String("/KestroviaHelper_Reuse");
    QVERIFY(makeFile(app + QLatin1String("/checksum_ab/pkg.zip")));
    QVERIFY(makeCompleteCopy(app + QLatin1String("/checksum_ab_1")));
    // Complete, but for another package file of the same checksum.
    QVERIFY(makeFile(app + QLatin1String("/checksum_ab_2/other.zip"))
            && KesHelper::markPackageComplete(app + QLatin1String("/checksum_ab_2/other.zip"), {}));

    const KesHelper::PackageFolder folder = KesHelper::preparePackageFolder(7, QStringLiteral("Reuse"),
                                                                            QStringLiteral("ab"),
                                                                            QStringLiteral("pkg.zip"),
                                                                            QStringLiteral("00"));
    QCOMPARE(folder.outcome, KesHelper::PackageFolder::Fresh);
    QCOMPARE(folder.packagePath, app + QLatin1String("/checksum_ab_3/pkg.zip"));
    QVERIFY(QFileInfo(app + QLatin1String("/checksum_ab_3")).isDir());
    // Nothing of the unfinished copy was changed or removed: a launch may still be at work on it.
    QVERIFY(QFileInfo::exists(app + QLatin1String("/checksum_ab/pkg.zip")));
}

void TestAppFolders::packageExecutable_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");
    // An empty name stands for the package file, for packages that are run as they are.
    QTest::newRow("the package file itself") << QString() << QStringLiteral("pkg.zip");
    QTest::newRow("the package file by name") << QStringLiteral("pkg.zip") << QStringLiteral("pkg.zip");
    QTest::newRow("an unpacked file") << QStringLiteral("bin/run") << QStringLiteral("bin/run");
    // The name is brought into its plain form before it is compared with the file list, and the
    // plain form is what comes back.
    QTest::newRow("written another way") << QStringLiteral("./bin//run") << QStringLiteral("bin/run");
    QTest::newRow("with a backslash") << QStringLiteral("bin\\run") << QStringLiteral("bin/run");
    QTest::newRow("a folder") << QStringLiteral("bin") << QString();
    QTest::newRow("the package folder") << QStringLiteral(".") << QString();
    QTest::newRow("a file the package did not bring") << QStringLiteral("bin/extra") << QString();
    QTest::newRow("a listed file that is gone") << QStringLiteral("bin/gone") << QString();
    QTest::newRow("a listed file that is now a link") << QStringLiteral("bin/link") << QString();
    // The record does exist in the folder, but it is not one of the package's files.
    QTest::newRow("the completion record") << QStringLiteral(".kestrovia-package") << QString();
}

void TestAppFolders::packageExecutable()
{
    QFETCH(QString, name);
    QFETCH(QString, expected);
    const QString copy = tempBase() + QLatin1String("/KestroviaHelper_Exe/checksum_e");
    QVERIFY(makeFile(copy + QLatin1String("/bin/run")));
    QVERIFY(makeFile(copy + QLatin1String("/bin/extra")));
    // QFile::link() fails when the name exists; it works for each row because init() has removed
    // the tree of the row before.
    QVERIFY(QFile::link(copy + QLatin1String("/bin/run"), copy + QLatin1String("/bin/link")));
    // The list and the disk differ on purpose: bin/extra exists but is not listed, bin/gone is
    // listed but does not exist, and bin/link is listed but is a link. A name must pass both tests
    // to be returned.
    const QStringList files {QStringLiteral("bin/run"), QStringLiteral("bin/gone"), QStringLiteral("bin/link")};
    QVERIFY(makeCompleteCopy(copy, files));

    QCOMPARE(KesHelper::packageExecutable(copy + QLatin1String("/pkg.zip"), files, name),
             expected.isEmpty() ? QString() : copy + QLatin1Char('/') + expected);
}

void TestAppFolders::sharedTempFolderIsNotTheBase()
{
    // A TMPDIR that every user may write to, like /tmp: copies live in the user's cache folder instead.
    const QString shared = caseFolder() + QLatin1String("/shared");
    QVERIFY(makeFolders(shared, {QStringLiteral("KestroviaHelper_Viewer/checksum_ab:0777")}));
    // Octal 01777 gives everyone write access and adds the sticky bit, for which
    // QFile::setPermissions() has no flag.
    QVERIFY(::chmod(QFile::encodeName(shared).constData(), 01777) == 0);
    qputenv("TMPDIR", QFile::encodeName(shared));
    const QString base = HelperTest::testRoot() + QLatin1String("/cache/Kestrovia");

    const KesHelper::PackageFolder folder = prepareViewer();
    QCOMPARE(folder.outcome, KesHelper::PackageFolder::Fresh);
    // The shared folder already holds a checksum_ab, yet the new copy gets that name without a
    // number: copies are looked for in the cache folder only.
    QCOMPARE(folder.packagePath, base + QLatin1String("/KestroviaHelper_Viewer/checksum_ab/viewer.zip"));

    // Start-up cleans the copies there (the unfinished one just made among them) and leaves the
    // shared folder alone.
    for (int i = 0; i < 3; ++i) {
        QVERIFY(makeCompleteCopy(base + QStringLiteral("/KestroviaHelper_Viewer/checksum_cd_%1").arg(i)));
        QVERIFY(QDir().mkpath(shared + QStringLiteral("/KestroviaHelper_Viewer/checksum_cd_%1").arg(i)));
    }
    KesHelper::cleanupOldAppFolders();
    // Here the unfinished checksum_ab and three complete copies shrink to two. The shared folder
    // also holds four and must keep them all. The ages are not set, so only the number is checked.
    QCOMPARE(copyCount(base + QLatin1String("/KestroviaHelper_Viewer")), 2);
    QCOMPARE(copyCount(shared + QLatin1String("/KestroviaHelper_Viewer")), 4);
}

// Each folder is written as a relative path, a colon and its octal mode, with parents before
// children. The last column says whether the package lands in the alternate folder or in the
// normal temporary one.
void TestAppFolders::alternateFolderOnlyWhenPrivate_data()
{
    QTest::addColumn<QStringList>("folders");
    QTest::addColumn<QString>("alternate");
    QTest::addColumn<bool>("planted"); // the application folder's name is a link to a folder elsewhere
    QTest::addColumn<bool>("used");

    QTest::newRow("private") << QStringList {"alt:0700"} << "alt" << false << true;
    QTest::newRow("made when missing") << QStringList() << "new/alt" << false << true;
    // In a sticky folder other users cannot rename or delete an entry that is not theirs, so a
    // private folder inside stays in place.
    QTest::newRow("shared and sticky, our own folder in it") << QStringList {"alt:1777"} << "alt" << false << true;
    QTest::newRow("anyone may write") << QStringList {"alt:0777"} << "alt" << false << false;
    // The mode of the last folder is not enough: whoever may write to its parent can rename it and
    // put another in its place.
    QTest::newRow("below a folder anyone may write")
        << QStringList {"open:0777", "open/alt:0755"} << "open/alt" << false << false;
    QTest::newRow("name taken by a link") << QStringList {"alt:1777", "elsewhere:0700"} << "alt" << true << false;
}

void TestAppFolders::alternateFolderOnlyWhenPrivate()
{
    QFETCH(QStringList, folders);
    QFETCH(QString, alternate);
    QFETCH(bool, planted);
    QFETCH(bool, used);

    const QString caseBase = caseFolder();
    QVERIFY(makeFolders(caseBase, folders));
    const QString alternatePath = caseBase + QLatin1Char('/') + alternate;
    if (planted)
        QVERIFY(QFile::link(caseBase + QLatin1String("/elsewhere"),
                            alternatePath + QLatin1String("/KestroviaHelper_Viewer")));
    qputenv("KESTROVIA_HELPER_ALTERNATE_TEMP_PATH_WIN", QFile::encodeName(alternatePath));

    // Set up before the call whose message it has to catch.
    const HelperTest::LogCapture log(KesHelper::logFilePath());
    const KesHelper::PackageFolder folder = prepareViewer();
    QCOMPARE(folder.outcome, KesHelper::PackageFolder::Fresh);
    // A refused alternate folder is no failure: the package still gets a fresh folder, only below
    // the normal base.
    const QString base = used ? alternatePath : KesHelper::Platform::userTempFolder();
    QCOMPARE(folder.packagePath, base + QLatin1String("/KestroviaHelper_Viewer/checksum_ab/viewer.zip"));
    QCOMPARE(log.contains(QStringLiteral("INFO: Retrying with normal temp directory ")), !used);
    // Nothing may have been written through the planted link.
    if (planted)
        QCOMPARE(QDir(caseBase + QLatin1String("/elsewhere")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList());
}

HELPER_TEST_MAIN(TestAppFolders)

#include "tst_appfolders.moc"
