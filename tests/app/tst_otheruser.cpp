#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <sys/stat.h>
#include <unistd.h>

#include "helperapp.h"
#include "logger.h"
#include "paths.h"
#include "platform.h"
#include "settings.h"
#include "testenvironment.h"
#include "testfiles.h"
#include "testhttpserver.h"
#include "testpki.h"
#include "testzip.h"
#include "unixuser.h"

using namespace HelperTest;
using KesHelper::HelperApp;

namespace {

// The package launched for each application and the installer of the update: shell scripts that
// record the path they were started from, their arguments and their user in a marker file.
const QStringList applications {QStringLiteral("Demo"), QStringLiteral("Tool")};
const QString installerName = QStringLiteral("HelperSetup-1.2.2.exe");

// The victim run passes QDir::homePath() and the root side victimHome(); both name the same file
// because HOME is set to victimHome() for the run.
QString launchMarker(const QString &home, const QString &application)
{
    return home + QLatin1String("/launched-") + application;
}

QString installMarker(const QString &home)
{
    return home + QLatin1String("/installed");
}

// The marker is written under another name and then renamed, so a test that polls for its
// existence never reads half of it. Its lines are the script's path, one line for each argument
// and the user id: started with -s, the installer leaves three lines, a package started without
// arguments two. The path is put in single quotes, so it must not contain one itself.
QByteArray recordingScript(const QString &marker)
{
    const QByteArray quoted = "'" + QFile::encodeName(marker) + "'";
    return "#!/bin/sh\n{ printf '%s\\n' \"$0\" \"$@\"; id -u; } > " + quoted + ".part && mv " + quoted + ".part "
        + quoted + "\n";
}

QStringList readLines(const QString &path)
{
    return QString::fromUtf8(readFile(path)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QByteArray hexSignature(const QByteArray &data)
{
    return signSha256(readFile(QStringLiteral(HELPER_TEST_PRIVATE_KEY)), data).toHex();
}

// Every entry of the folder with its owner, mode, modification time and, for folders, their entries:
// what another user's planted names look like, compared before and after the victim's run.
QStringList snapshot(const QString &folder)
{
    QStringList lines;
    const QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System
                                                     | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &name : names) {
        const QString path = folder + QLatin1Char('/') + name;
        struct stat info {};
        // lstat describes a link itself rather than its target, so a planted link appears as a
        // link and, not being a folder by S_ISDIR, is not followed.
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
            continue;
        // The mode is octal and includes the file type, so a folder open to everyone reads 40777
        // and a link 120777. A folder's modification time changes when an entry in it is made or
        // removed, so even a file that was deleted again leaves a difference.
        QString line = QStringLiteral("%1 uid %2 mode %3 mtime %4.%5")
                           .arg(name)
                           .arg(info.st_uid)
                           .arg(info.st_mode, 0, 8)
                           .arg(info.st_mtim.tv_sec)
                           .arg(info.st_mtim.tv_nsec);
        if (S_ISDIR(info.st_mode))
            line += QLatin1String(" holds [") + snapshot(path).join(QLatin1String(", ")) + QLatin1Char(']');
        lines << line;
    }
    return lines;
}

} // namespace

// Run as the victim user by the test below, in the environment it was given (its own HOME and XDG
// folders, the shared folder as TMPDIR): a started helper launches the two applications and installs
// the silent update the feed offers.
class VictimRun : public QObject
{
    Q_OBJECT

public:
    // app stays owned by main and must outlive this object. The URLs belong to applications by
    // position, so the first is Demo's manifest and the second Tool's, the order in which
    // victimUsesOwnFoldersOnly puts them on the command line.
    VictimRun(HelperApp *app, const QStringList &manifestUrls)
        : m_app(app)
        , m_manifestUrls(manifestUrls)
    {
    }

private slots:
    void launches_data()
    {
        QTest::addColumn<QString>("application");
        QTest::addColumn<QString>("manifestUrl");
        for (int i = 0; i < applications.size(); ++i)
            QTest::newRow(qPrintable(applications.at(i))) << applications.at(i) << m_manifestUrls.value(i);
    }

    void launches()
    {
        QFETCH(QString, application);
        QFETCH(QString, manifestUrl);
        const auto codes = std::make_shared<QList<int>>();
        m_app->launches()->launch({1, manifestUrl, application, QStringList(), QLatin1String("task-") + application, 0,
                                   QString()},
                                  [codes](int code, const QString &) { codes->append(code); });
        QTRY_VERIFY_WITH_TIMEOUT(!codes->isEmpty(), 30000);
        QCOMPARE(codes->first(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(launchMarker(QDir::homePath(), application)), 20000);
    }

    void installsUpdate()
    {
        // A per-user installation: it takes updates itself. The check starts now rather than after
        // the service timer's shortest interval (30 s).
        KesHelper::Settings().setValue(QStringLiteral("InstallScope"), QStringLiteral("perUser"));
        // serviceTimer() hands out a const reference, hence the cast. The timer is stopped so that
        // it does not start a second check, and timeout is called by name because it is a private
        // signal that code outside QTimer cannot emit directly; the connected slots run as for a
        // real timeout.
        auto &timer = const_cast<QTimer &>(m_app->serviceTimer());
        timer.stop();
        QVERIFY(QMetaObject::invokeMethod(&timer, "timeout"));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(installMarker(QDir::homePath())), 30000);
    }

private:
    HelperApp *m_app;
    QStringList m_manifestUrls;
};

// Another local user cannot make the helper use folders it prepared in a shared temporary folder.
// As root, the test makes two users; the attacker plants every name the helper uses in a sticky,
// world-writable folder (like /tmp) that is the victim's TMPDIR; this program then runs again as the
// victim, whose helper must launch and update from its own private folders and leave the planted
// names alone.
class TestOtherUser : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void victimUsesOwnFoldersOnly();
    void plantedNamesStayUntouched();

private:
    QString sharedPath(const QString &name) const { return m_shared + QLatin1Char('/') + name; }
    QString victimHome() const { return m_base.path() + QLatin1String("/victim"); }
    QString victimTempFolder() const { return victimHome() + QLatin1String("/cache/Kestrovia"); }

    QTemporaryDir m_base {QStringLiteral("/tmp/kestrovia-otheruser-XXXXXX")};
    QString m_shared;
    UnixUser m_victim;
    UnixUser m_attacker;
    QStringList m_planted;
};

void TestOtherUser::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("Making users and acting as them needs root");
    qRegisterMetaType<QProcess::ExitStatus>();
    QVERIFY(m_base.isValid());
    // QTemporaryDir makes its folder for the owner alone, here root; without search permission for
    // others neither user could reach the folders below.
    QCOMPARE(::chmod(QFile::encodeName(m_base.path()).constData(), 0755), 0);
    const QString suffix = QString::number(QCoreApplication::applicationPid());
    QVERIFY(UnixUser::add(QStringLiteral("kesvictim") + suffix, &m_victim));
    QVERIFY(UnixUser::add(QStringLiteral("kesattack") + suffix, &m_attacker));

    // The shared folder, sticky and writable by everyone, below root's folders only.
    m_shared = m_base.path() + QLatin1String("/shared");
    QVERIFY(QDir().mkdir(m_shared));
    // The mode is set separately because mkdir is subject to the umask. With the sticky bit anyone
    // may add entries, but only an entry's owner, the folder's owner or root may remove or rename
    // one, so the victim cannot clear the planted names away.
    QCOMPARE(::chmod(QFile::encodeName(m_shared).constData(), 01777), 0);

    // The victim's own folders; its cache folder is left for the helper to make.
    QVERIFY(QDir().mkdir(victimHome()));
    QCOMPARE(::chown(QFile::encodeName(victimHome()).constData(), m_victim.uid, m_victim.gid), 0);
    QCOMPARE(::chmod(QFile::encodeName(victimHome()).constData(), 0700), 0);
    QVERIFY(m_victim.run({QStringLiteral("mkdir"), QStringLiteral("-m"), QStringLiteral("0700"),
                             victimHome() + QLatin1String("/config"), victimHome() + QLatin1String("/data"),
                             victimHome() + QLatin1String("/runtime")}));

    // Every name the helper has used there, as folders anyone may write to and as links to one.
    const QString attackerFolder = sharedPath(QStringLiteral("attacker"));
    QVERIFY(m_attacker.run({QStringLiteral("mkdir"), QStringLiteral("-m"), QStringLiteral("0777"), attackerFolder,
                               sharedPath(QStringLiteral("com.kestrovia.helper")),
                               sharedPath(QStringLiteral("KestroviaHelper_Demo"))}));
    // Needs the victim's uid, so it comes after the users are made: for uid 1001 the link is
    // com.kestrovia.helper-1001.
    QVERIFY(m_attacker.run({QStringLiteral("ln"), QStringLiteral("-s"), attackerFolder,
                               sharedPath(QStringLiteral("com.kestrovia.helper-%1").arg(m_victim.uid))}));
    QVERIFY(m_attacker.run({QStringLiteral("ln"), QStringLiteral("-s"), attackerFolder,
                               sharedPath(QStringLiteral("KestroviaHelper_Tool"))}));
    m_planted = snapshot(m_shared);
    // Three folders and two links; fewer would mean that part of the set-up is missing and the
    // later comparison proves less.
    QCOMPARE(m_planted.size(), 5);
}

void TestOtherUser::cleanupTestCase()
{
    // initTestCase may have been skipped or have stopped before both users existed, so only those
    // with a name are removed.
    for (const UnixUser *user : {&m_victim, &m_attacker}) {
        if (!user->name.isEmpty())
            QVERIFY(user->remove());
    }
}

void TestOtherUser::victimUsesOwnFoldersOnly()
{
    QMap<QByteArray, QByteArray> files;
    for (const QString &application : applications) {
        const QString packagePath = testRoot() + QLatin1Char('/') + application + QLatin1String(".zip");
        const QByteArray script = recordingScript(launchMarker(victimHome(), application));
        QVERIFY(writeZip(packagePath, {ZipEntry::folder("bin/"), ZipEntry {"bin/run.sh", script}}));
        const QByteArray package = readFile(packagePath);
        // Demo becomes demo: its manifest is served at /demo.xml, and the relative pkg/demo.zip in
        // it leads to /pkg/demo.zip.
        const QByteArray name = application.toLower().toUtf8();
        files.insert("/pkg/" + name + ".zip", package);
        files.insert("/" + name + ".xml",
                     "<?xml version=\"1.0\"?>\n<helper version=\"1.0\"><app name=\"" + application.toUtf8()
                         + "\"><target os=\"" + KesHelper::Platform::productType().toUtf8() + "\"><url>pkg/" + name
                         + ".zip</url><md5>" + name + "sum</md5><signature>" + hexSignature(package)
                         + "</signature><archiveType>ZIP</archiveType><executableName>bin/run.sh</executableName>"
                           "</target></app></helper>\n");
    }
    const QByteArray installer = recordingScript(installMarker(victimHome()));
    files.insert("/downloads/" + installerName.toUtf8(), installer);
    HttpServer server([&files](const HttpRequest &request) {
        const QByteArray path = request.url().path().toUtf8();
        return files.contains(path) ? HttpResponse::ok(files.value(path))
                                    : HttpResponse::error(404, "Not Found", "missing\n");
    });
    QVERIFY(server.start());
    // Added after the server has started because the enclosure needs its URL. The handler holds
    // files by reference and so serves this entry as well.
    files.insert("/release.xml",
                 "<rss version='2.0' xmlns:sparkle='urn:sparkle' xmlns:ks='urn:ks'><channel>"
                 "<item ks:type='update'><title>Kestrovia Helper 1.2.2</title>"
                 "<sparkle:tags><ks:silentUpdate/></sparkle:tags><enclosure url='"
                     + server.url(QLatin1String("/downloads/") + installerName).toEncoded()
                     + "' sparkle:os='linux' sparkle:version='363' length='" + QByteArray::number(installer.size())
                     + "' sparkle:dsaSignature='" + hexSignature(installer) + "'/></item></channel></rss>");

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), victimHome());
    environment.insert(QStringLiteral("USER"), m_victim.name);
    environment.insert(QStringLiteral("LOGNAME"), m_victim.name);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), victimHome() + QLatin1String("/config"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), victimHome() + QLatin1String("/data"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), victimHome() + QLatin1String("/cache"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), victimHome() + QLatin1String("/runtime"));
    // QDir::tempPath() follows TMPDIR, so code that uses the plain temporary folder ends up among
    // the planted names.
    environment.insert(QStringLiteral("TMPDIR"), m_shared);
    environment.insert(QStringLiteral("KESTROVIA_HELPER_UPDATE_URL"),
                       server.url(QStringLiteral("/release.xml")).toString());
    QProcess victim;
    victim.setProcessEnvironment(environment);
    victim.setWorkingDirectory(victimHome());
    victim.setProcessChannelMode(QProcess::MergedChannels);
    QStringList command = m_victim.asUser({QCoreApplication::applicationFilePath(), QStringLiteral("victim"),
                                           server.url(QStringLiteral("/demo.xml")).toString(),
                                           server.url(QStringLiteral("/tool.xml")).toString()});
    // start() takes the arguments by reference, so it sees the list after takeFirst() has removed
    // the program, in whichever order the two are evaluated.
    victim.start(command.takeFirst(), command);
    QSignalSpy finished(&victim, qOverload<int, QProcess::ExitStatus>(&QProcess::finished));
    // The victim's own waits come to at most 130 s: 30 s and 20 s for each of two applications and
    // 30 s for the update. The rest is for starting up and shutting down.
    QVERIFY(finished.wait(180000));
    const QByteArray log = readFile(victimHome() + QLatin1String("/data/Kestrovia/helper.log"));
    if (victim.exitStatus() != QProcess::NormalExit || victim.exitCode() != 0)
        qInfo().noquote() << victim.readAll() << "\nThe victim's log:\n" << log;
    QCOMPARE(victim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(victim.exitCode(), 0);
    QVERIFY(!log.contains("Cannot create a private temporary folder"));

    // Launched and installed from the victim's own folder, as the victim.
    const QString uid = QString::number(m_victim.uid);
    for (const QString &application : applications) {
        const QStringList launched = readLines(launchMarker(victimHome(), application));
        QCOMPARE(launched.size(), 2);
        QVERIFY2(launched.first().startsWith(victimTempFolder() + QLatin1String("/KestroviaHelper_") + application
                                             + QLatin1String("/checksum_")),
                 qPrintable(launched.first()));
        QCOMPARE(launched.last(), uid);
    }
    QCOMPARE(readLines(installMarker(victimHome())),
             (QStringList {victimTempFolder() + QLatin1String("/com.kestrovia.helper/") + installerName,
                           QStringLiteral("-s"), uid}));
    struct stat info {};
    // lstat, so a link in place of the folder fails the mode check instead of being followed. The
    // mask drops the file type: 040700 becomes 0700.
    QCOMPARE(::lstat(QFile::encodeName(victimTempFolder()).constData(), &info), 0);
    QCOMPARE(info.st_uid, uid_t(m_victim.uid));
    QCOMPARE(info.st_mode & 0777, mode_t(0700));
}

void TestOtherUser::plantedNamesStayUntouched()
{
    QCOMPARE(snapshot(m_shared), m_planted);
}

int main(int argc, char *argv[])
{
    if (argc >= 2 && qstrcmp(argv[1], "victim") == 0) {
        HelperApp::setProcessIdentity();
        HelperApp app(argc, argv);
        app.init();
        VictimRun run(&app, QCoreApplication::arguments().mid(2));
        QTEST_SET_MAIN_SOURCE_PATH
        const int result = HelperTest::runTests(&run, 1, argv);
        app.shutDown();
        return result;
    }
    isolateEnvironment();
    setHelperIdentity();
    QCoreApplication app(argc, argv);
    TestOtherUser test;
    QTEST_SET_MAIN_SOURCE_PATH
    return HelperTest::runTests(&test, argc, argv);
}

#include "tst_otheruser.moc"
