#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <unistd.h>

#include "app/paths.h"
#include "testenvironment.h"

class TestPaths : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void logPaths();
    void tempPaths();
    void tempFolderIsMadePrivate();
    void plantedTempFolderIsNotUsed();

private:
    QString sharedTempFolder() const { return QDir::tempPath() + QLatin1String("/com.kestrovia.helper"); }
};

void TestPaths::init()
{
    QDir(sharedTempFolder()).removeRecursively();
    QFile::remove(sharedTempFolder());
    qunsetenv("KESTROVIA_HELPER_ALTERNATE_LOG_PATH_WIN");
}

void TestPaths::logPaths()
{
    QCOMPARE(KesHelper::logDirectory(), HelperTest::testRoot() + QLatin1String("/data/Kestrovia"));
    QCOMPARE(KesHelper::logFilePath(), HelperTest::testRoot() + QLatin1String("/data/Kestrovia/helper.log"));

    // The variable replaces the folder only; helper.log is still appended.
    qputenv("KESTROVIA_HELPER_ALTERNATE_LOG_PATH_WIN", "/var/log/kestrovia");
    QCOMPARE(KesHelper::logFilePath(), QStringLiteral("/var/log/kestrovia/helper.log"));
}

void TestPaths::tempPaths()
{
    const QString folder = KesHelper::helperTempDirectory();
    QCOMPARE(folder, sharedTempFolder());
    QVERIFY(QFileInfo(folder).isDir());
    QCOMPARE(KesHelper::helperCacheDirectory(), folder + QLatin1String("/cache"));
    QCOMPARE(KesHelper::helperTempFilePath(QStringLiteral("https://updates.example/win/Helper%20Setup.msi")),
             folder + QLatin1String("/Helper%20Setup.msi"));
    QCOMPARE(KesHelper::helperTempFilePath(QStringLiteral("/elsewhere/installer.exe")),
             folder + QLatin1String("/installer.exe"));
}

void TestPaths::tempFolderIsMadePrivate()
{
    QVERIFY(QDir().mkdir(sharedTempFolder()));
    QVERIFY(QFile::setPermissions(sharedTempFolder(), QFile::Permissions(0x7777)));
    QCOMPARE(KesHelper::helperTempDirectory(), sharedTempFolder());
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther
        | QFile::WriteOther | QFile::ExeOther;
    QCOMPARE(QFileInfo(sharedTempFolder()).permissions() & others, QFile::Permissions());
}

void TestPaths::plantedTempFolderIsNotUsed()
{
    // Someone made the shared name a link to a folder of their choice.
    const QString target = HelperTest::testRoot() + QLatin1String("/planted");
    QVERIFY(QDir().mkpath(target));
    QVERIFY(QFile::link(target, sharedTempFolder()));

    const QString folder = KesHelper::helperTempDirectory();
    QCOMPARE(folder, sharedTempFolder() + QLatin1Char('-') + QString::number(::geteuid()));
    QVERIFY(QFileInfo(folder).isDir());
    QVERIFY(!QFileInfo(folder).isSymLink());
}

HELPER_TEST_MAIN(TestPaths)

#include "tst_paths.moc"
