#include <QDir>
#include <QDirIterator>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "helperprocess.h"
#include "testenvironment.h"
#include "testfiles.h"
#include "unixuser.h"

using HelperTest::HelperProcess;
using HelperTest::UnixUser;
using HelperTest::fileMode;

namespace {

// Runs a tool to its end; returns its standard output, or a null array if it failed.
QByteArray run(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment = {})
{
    QProcess process;
    // With no environment given, the tool inherits this process's variables.
    if (!environment.isEmpty())
        process.setProcessEnvironment(environment);
    // Standard error goes straight to the test's own output, so a tool's complaints can be read
    // there and never mix with the returned text.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, arguments);
    // A tool that is not installed ends up here too, because the wait returns false when the start
    // failed. The limit is five minutes; after a timeout the QProcess destructor kills the tool.
    if (!process.waitForFinished(300000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QByteArray();
    QByteArray output = process.readAllStandardOutput();
    // A tool that succeeds silently may leave a null array, which callers would take for a
    // failure; the empty literal is empty but not null.
    return output.isNull() ? QByteArray("") : output;
}

// An unreadable file gives an empty text, so a check for a line in it fails.
QString readText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

bool processExists(qint64 pid)
{
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno != ESRCH);
}

// The process id in the first line of a lock file, or 0.
qint64 lockOwner(const QString &lockFile)
{
    return HelperTest::readFile(lockFile).split('\n').first().toLongLong();
}

// Ends a helper that a per-user installer started (not a child of this process) and waits for its end.
void endHelper(qint64 pid)
{
    QVERIFY(pid > 0);
    QCOMPARE(::kill(pid_t(pid), SIGTERM), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!processExists(pid), 15000);
}

} // namespace

// Installs the built project the way a packager does and runs what was installed; and for a user
// without root, the way the per-user installer (.run) does, as real users of the machine.
class TestInstall : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();
    void installedFiles();
    void installedHelperRuns();
    void debianPackage();
    void perUserInstallIsChangedByItsOwnerOnly_data();
    void perUserInstallIsChangedByItsOwnerOnly();
    void perUserInstallWithoutSessionFolder();

private:
    QTemporaryDir m_stage {HelperTest::testRoot() + QLatin1String("/stage-XXXXXX")};
    void install();
    // A home folder of the user's own for a case, which others may look into (mode 0755).
    QString makeHome(const UnixUser &user);
    // The environment of the user in that home, with a private session folder or without one.
    QProcessEnvironment userEnvironment(const UnixUser &user, const QString &home, bool sessionFolder) const;
    // Runs the per-user installer as the user, silently, with the umask; its standard error, or a
    // null array when it failed.
    QByteArray runUserInstaller(const UnixUser &user, const QString &home, const QString &umask,
                                bool sessionFolder) const;

    UnixUser m_user;
    UnixUser m_other;
    QStringList m_homes;
    QString m_plantedRuntimeFolder;
};

void TestInstall::initTestCase()
{
    if (::geteuid() != 0)
        return;
    // The user and another one who is in the user's own group: what umask 002 is made for.
    const QString suffix = QString::number(QCoreApplication::applicationPid());
    QVERIFY(UnixUser::add(QStringLiteral("kesiuser") + suffix, &m_user));
    QVERIFY(UnixUser::add(QStringLiteral("kesiother") + suffix, &m_other));
    QVERIFY(m_other.joinGroupOf(m_user));
}

void TestInstall::cleanup()
{
    // A helper that a failed case left running in one of its homes.
    for (const QString &home : qAsConst(m_homes)) {
        for (const char *lock : {"/runtime/kestrovia-helper.lock", "/.cache/Kestrovia/kestrovia-helper.lock"}) {
            const qint64 pid = lockOwner(home + QLatin1String(lock));
            const QString exe = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
            if (processExists(pid) && exe.startsWith(home + QLatin1Char('/')))
                endHelper(pid);
        }
    }
}

void TestInstall::cleanupTestCase()
{
    if (!m_plantedRuntimeFolder.isEmpty())
        QDir(m_plantedRuntimeFolder).removeRecursively();
    for (const UnixUser *user : {&m_user, &m_other}) {
        if (!user->name.isEmpty())
            QVERIFY(user->remove());
    }
}

QString TestInstall::makeHome(const UnixUser &user)
{
    const QString home = HelperTest::programRoot() + QStringLiteral("/home%1").arg(m_homes.size() + 1);
    m_homes << home;
    if (!QDir().mkpath(home) || ::chown(QFile::encodeName(home).constData(), user.uid, user.gid) != 0
        || ::chmod(QFile::encodeName(home).constData(), 0755) != 0)
        return QString();
    return home;
}

QProcessEnvironment TestInstall::userEnvironment(const UnixUser &user, const QString &home, bool sessionFolder) const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "TMPDIR"})
        environment.remove(QLatin1String(name));
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("USER"), user.name);
    environment.insert(QStringLiteral("LOGNAME"), user.name);
    if (sessionFolder)
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QLatin1String("/runtime"));
    return environment;
}

QByteArray TestInstall::runUserInstaller(const UnixUser &user, const QString &home, const QString &umask,
                                         bool sessionFolder) const
{
    if (sessionFolder
        && !user.run({QStringLiteral("mkdir"), QStringLiteral("-p"), QStringLiteral("-m"), QStringLiteral("0700"),
                      home + QLatin1String("/runtime")}))
        return QByteArray();
    QProcess installer;
    installer.setProcessEnvironment(userEnvironment(user, home, sessionFolder));
    installer.setWorkingDirectory(home);
    QStringList command = user.asUser({QStringLiteral("sh"), QStringLiteral("-c"),
                                       QStringLiteral(R"(umask "$1" && exec "$0" -s)"),
                                       QStringLiteral(HELPER_RUN_INSTALLER), umask});
    installer.start(command.takeFirst(), command);
    if (!installer.waitForFinished(120000) || installer.exitStatus() != QProcess::NormalExit
        || installer.exitCode() != 0) {
        qInfo().noquote() << "The installer failed:" << installer.readAllStandardError();
        return QByteArray();
    }
    const QByteArray error = installer.readAllStandardError();
    return error.isNull() ? QByteArray("") : error;
}

void TestInstall::install()
{
    // exists() follows the link, so a link without its target does not count as installed.
    if (QFileInfo::exists(m_stage.filePath(QStringLiteral("usr/bin/kestrovia-helper"))))
        return;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // With DESTDIR set, cmake puts the stage's path in front of each absolute destination: files
    // for /usr/bin land in the stage's usr/bin, and those for /etc stay out of the real /etc.
    environment.insert(QStringLiteral("DESTDIR"), m_stage.path());
    // A failing QVERIFY returns from this function only; the calling test is marked as failed but
    // carries on.
    QVERIFY(!run(QStringLiteral("cmake"),
                 {QStringLiteral("--install"), QStringLiteral(HELPER_BUILD_DIR), QStringLiteral("--prefix"),
                  QStringLiteral("/usr")},
                 environment)
                 .isNull());
}

void TestInstall::installedFiles()
{
    install();
    const QString root = m_stage.path();
    const QFileInfo link(root + QLatin1String("/usr/bin/kestrovia-helper"));
    QVERIFY(link.isSymLink());
    QCOMPARE(link.symLinkTarget(), root + QLatin1String("/usr/lib/kestrovia-helper/kestrovia-helper"));
    QVERIFY(QFileInfo(link.symLinkTarget()).isExecutable());
    // The publishing tool beside it, with a link of its own.
    const QFileInfo toolLink(root + QLatin1String("/usr/bin/kestrovia-publish"));
    QVERIFY(toolLink.isSymLink());
    QCOMPARE(toolLink.symLinkTarget(), root + QLatin1String("/usr/lib/kestrovia-helper/kestrovia-publish"));
    QCOMPARE(QString::fromUtf8(run(toolLink.filePath(), {QStringLiteral("--version")})).trimmed(),
             QStringLiteral("kestrovia-publish 1.2.1 (build 362)"));
    QVERIFY(QFileInfo::exists(root + QLatin1String("/usr/lib/kestrovia-helper/www/index.html")));
    QVERIFY(QFileInfo::exists(root + QLatin1String("/usr/share/icons/hicolor/256x256/apps/kestrovia-helper.png")));

    const QString menuEntry = readText(root + QLatin1String("/usr/share/applications/kestrovia-helper.desktop"));
    const QString autostart = readText(root + QLatin1String("/etc/xdg/autostart/kestrovia-helper.desktop"));
    const QString unit = readText(root + QLatin1String("/usr/lib/systemd/user/kestrovia-helper.service"));
    QVERIFY(menuEntry.contains(QLatin1String("\nExec=kestrovia-helper\n")));
    QVERIFY(menuEntry.contains(QLatin1String("\n[Desktop Action control-panel]\nName=Open Control Panel\n")));
    QVERIFY(menuEntry.contains(QLatin1String("\nExec=kestrovia-helper --control-panel\n")));
    QVERIFY(autostart.contains(QLatin1String("\nExec=kestrovia-helper\n")));
    QVERIFY(unit.contains(QLatin1String("\nExecStart=kestrovia-helper\n")));
    QVERIFY(unit.contains(QLatin1String("\nRestart=on-failure\n")));
    QVERIFY(unit.contains(QLatin1String("\nRestartPreventExitStatus=3\n")));
    QVERIFY(unit.contains(QLatin1String("\nKillMode=process\n")));
    if (!QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate")).isEmpty()) {
        QVERIFY(!run(QStringLiteral("desktop-file-validate"),
                     {root + QLatin1String("/usr/share/applications/kestrovia-helper.desktop"),
                      root + QLatin1String("/etc/xdg/autostart/kestrovia-helper.desktop")})
                     .isNull());
    }
}

void TestInstall::installedHelperRuns()
{
    install();
    QTemporaryDir home(HelperTest::testRoot() + QLatin1String("/home-XXXXXX"));
    HelperProcess helper(home.path());
    helper.setProgram(m_stage.filePath(QStringLiteral("usr/bin/kestrovia-helper")));
    QVERIFY(helper.start());
    const quint16 port = helper.waitForListeningPort();
    QVERIFY2(port, qPrintable(helper.logText()));

    // The control panel comes from the installed www beside the installed executable (started
    // through its link in bin): a marker written there is served.
    const QString panel = m_stage.filePath(QStringLiteral("usr/lib/kestrovia-helper/www/index.html"));
    QFile file(panel);
    QVERIFY(file.open(QIODevice::Append));
    file.write("<!-- installed copy -->\n");
    file.close();
    QNetworkAccessManager manager;
    QUrl url(QStringLiteral("http://127.0.0.1/index.html"));
    url.setPort(port);
    std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(url)));
    QSignalSpy finished(reply.get(), &QNetworkReply::finished);
    QVERIFY(finished.wait(15000));
    QCOMPARE(reply->error(), QNetworkReply::NoError);
    // The page is read again here, after the marker was added. Decoding and encoding give back the
    // same bytes only while the page is valid UTF-8.
    QCOMPARE(reply->readAll(), readText(panel).toUtf8());
    QCOMPARE(helper.stop(SIGTERM), 0);
}

void TestInstall::debianPackage()
{
    QTemporaryDir output(HelperTest::testRoot() + QLatin1String("/deb-XXXXXX"));
    QVERIFY(!run(QStringLiteral("cpack"),
                 {QStringLiteral("-G"), QStringLiteral("DEB"), QStringLiteral("--config"),
                  QStringLiteral(HELPER_BUILD_DIR "/CPackConfig.cmake"), QStringLiteral("-B"), output.path()})
                 .isNull());
    const QStringList packages = QDir(output.path()).entryList({QStringLiteral("kestrovia-helper_*.deb")});
    QCOMPARE(packages, QStringList {QStringLiteral("kestrovia-helper_1.2.1-362_amd64.deb")});
    const QString package = output.filePath(packages.first());

    const QString depends = QString::fromUtf8(run(QStringLiteral("dpkg-deb"),
                                                  {QStringLiteral("-f"), package, QStringLiteral("Depends")}));
    for (const char *dependency : {"libqt5core5a", "libqt5gui5", "libqt5network5", "libqt5widgets5", "libc6"})
        QVERIFY2(depends.contains(QLatin1String(dependency)), qPrintable(depends));

    const QString contents = QString::fromUtf8(run(QStringLiteral("dpkg-deb"), {QStringLiteral("-c"), package}));
    for (const char *path :
         {"./usr/lib/kestrovia-helper/kestrovia-helper", "./usr/lib/kestrovia-helper/www/index.html",
          "./etc/xdg/autostart/kestrovia-helper.desktop", "./usr/lib/systemd/user/kestrovia-helper.service",
          "./usr/bin/kestrovia-helper -> ../lib/kestrovia-helper/kestrovia-helper",
          "./usr/lib/kestrovia-helper/kestrovia-publish",
          "./usr/bin/kestrovia-publish -> ../lib/kestrovia-helper/kestrovia-publish",
          "./etc/apt/sources.list.d/kestrovia-helper.sources",
          "./usr/share/keyrings/kestrovia-helper-archive-keyring.asc"})
        QVERIFY2(contents.contains(QLatin1String(path)), path);

    // apt upgrades it from the maker's repository, trusted through the keyring the package ships;
    // the files below /etc are the administrator's (conffiles).
    QTemporaryDir unpacked(HelperTest::testRoot() + QLatin1String("/unpacked-XXXXXX"));
    QVERIFY(!run(QStringLiteral("dpkg-deb"), {QStringLiteral("-x"), package, unpacked.path()}).isNull());
    const QString sources = readText(
        unpacked.filePath(QStringLiteral("etc/apt/sources.list.d/kestrovia-helper.sources")));
    for (const char *line :
         {"\nTypes: deb\n", "\nURIs: https://apt.kestrovia.example/\n", "\nSuites: stable\n", "\nComponents: main\n",
          "\nSigned-By: /usr/share/keyrings/kestrovia-helper-archive-keyring.asc\n"})
        QVERIFY2(sources.contains(QLatin1String(line)), qPrintable(sources));
    QCOMPARE(readText(unpacked.filePath(QStringLiteral("usr/share/keyrings/kestrovia-helper-archive-keyring.asc"))),
             readText(QStringLiteral(HELPER_SOURCE_DIR "/resources/linux/kestrovia-archive-keyring.asc")));
    const QString conffiles = QString::fromUtf8(run(QStringLiteral("dpkg-deb"),
                                                    {QStringLiteral("-I"), package, QStringLiteral("conffiles")}));
    QCOMPARE(conffiles.split(QLatin1Char('\n'), Qt::SkipEmptyParts),
             (QStringList {QStringLiteral("/etc/xdg/autostart/kestrovia-helper.desktop"),
                           QStringLiteral("/etc/apt/sources.list.d/kestrovia-helper.sources")}));
}

void TestInstall::perUserInstallIsChangedByItsOwnerOnly_data()
{
    QTest::addColumn<QString>("umask");
    // Folders left writable by its group by an earlier installation that kept such a umask.
    QTest::addColumn<bool>("earlierFolders");
    QTest::newRow("umask 002, a group shared with another user") << "0002" << false;
    QTest::newRow("umask 000") << "0000" << false;
    QTest::newRow("umask 002, over folders an earlier installation left so") << "0002" << true;
}

void TestInstall::perUserInstallIsChangedByItsOwnerOnly()
{
    QFETCH(QString, umask);
    QFETCH(bool, earlierFolders);
    if (::geteuid() != 0)
        QSKIP("Making users and acting as them needs root");

    const QString home = makeHome(m_user);
    QVERIFY(!home.isEmpty());
    const QString local = home + QLatin1String("/.local");
    const QString lib = local + QLatin1String("/lib/kestrovia-helper");
    const QString share = local + QLatin1String("/share");
    const QString config = home + QLatin1String("/.config");
    if (earlierFolders) {
        QVERIFY(
            m_user.run({QStringLiteral("sh"), QStringLiteral("-c"),
                        QStringLiteral(R"(umask 002 && mkdir -p "$0/.local/lib/kestrovia-helper/www" "$0/.local/bin" )"
                                       R"("$0/.local/share/applications" "$0/.local/share/icons/hicolor/256x256/apps" )"
                                       R"("$0/.config/autostart" "$0/.config/systemd/user")"),
                        home}));
        QCOMPARE(fileMode(lib), 0775);
    }
    QVERIFY(!runUserInstaller(m_user, home, umask, true).isNull());
    const qint64 pid = lockOwner(home + QLatin1String("/runtime/kestrovia-helper.lock"));
    QVERIFY(processExists(pid));

    // The program files and every folder on their way: changed by their owner only.
    const QMap<QString, int> modes {
        {local, 0755},
        {local + QLatin1String("/lib"), 0755},
        {lib, 0755},
        {lib + QLatin1String("/kestrovia-helper"), 0755},
        {local + QLatin1String("/bin"), 0755},
        {share, 0755},
        {share + QLatin1String("/applications"), 0755},
        {share + QLatin1String("/applications/kestrovia-helper.desktop"), 0644},
        {share + QLatin1String("/icons"), 0755},
        {share + QLatin1String("/icons/hicolor"), 0755},
        {share + QLatin1String("/icons/hicolor/256x256"), 0755},
        {share + QLatin1String("/icons/hicolor/256x256/apps"), 0755},
        {share + QLatin1String("/icons/hicolor/256x256/apps/kestrovia-helper.png"), 0644},
        {config, 0755},
        {config + QLatin1String("/autostart"), 0755},
        {config + QLatin1String("/autostart/kestrovia-helper.desktop"), 0644},
        {config + QLatin1String("/systemd"), 0755},
        {config + QLatin1String("/systemd/user"), 0755},
        {config + QLatin1String("/systemd/user/kestrovia-helper.service"), 0644},
        {config + QLatin1String("/Kestrovia"), 0700},
        {config + QLatin1String("/Kestrovia/Helper.conf"), 0600},
        {share + QLatin1String("/Kestrovia"), 0700},
    };
    for (auto it = modes.cbegin(); it != modes.cend(); ++it)
        QVERIFY2(fileMode(it.key()) == it.value(),
                 qPrintable(QStringLiteral("%1: %2").arg(it.key()).arg(fileMode(it.key()), 0, 8)));
    QDirIterator www(lib + QLatin1String("/www"), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                     QDirIterator::Subdirectories);
    int wwwEntries = 0;
    while (www.hasNext()) {
        const QString path = www.next();
        ++wwwEntries;
        QVERIFY2(fileMode(path) == (QFileInfo(path).isDir() ? 0755 : 0644), qPrintable(path));
    }
    QVERIFY(wwwEntries > 0);
    QCOMPARE(fileMode(lib + QLatin1String("/www")), 0755);
    QCOMPARE(QFileInfo(local + QLatin1String("/bin/kestrovia-helper")).symLinkTarget(),
             lib + QLatin1String("/kestrovia-helper"));

    // Nothing of it can the other user replace, move away or change, though it is in the user's group.
    const auto otherUserCan = [this](const QStringList &attempt) {
        QStringList command = m_other.asUser(attempt);
        QProcess process;
        process.start(command.takeFirst(), command);
        return process.waitForFinished(15000) && process.exitStatus() == QProcess::NormalExit
            && process.exitCode() == 0;
    };
    const QString sh = QStringLiteral("sh");
    const QString c = QStringLiteral("-c");
    for (const QStringList &attempt :
         {QStringList {sh, c, QStringLiteral(R"(printf x > "$0/.p" && mv -f "$0/.p" "$0/kestrovia-helper")"), lib},
          QStringList {QStringLiteral("mv"), lib, lib + QLatin1String(".theirs")},
          QStringList {sh, c, QStringLiteral(R"(printf x > "$0/.p")"), lib + QLatin1String("/www")},
          QStringList {sh, c, QStringLiteral(R"(printf x >> "$0")"),
                       config + QLatin1String("/autostart/kestrovia-helper.desktop")},
          QStringList {sh, c, QStringLiteral(R"(printf x > "$0/.p" && mv -f "$0/.p" "$0/kestrovia-helper.desktop")"),
                       config + QLatin1String("/autostart")},
          QStringList {QStringLiteral("mv"), local + QLatin1String("/lib"), local + QLatin1String("/lib.theirs")}})
        QVERIFY2(!otherUserCan(attempt), qPrintable(attempt.join(QLatin1Char(' '))));

    // The helper itself runs with the caller's umask, which what it launches inherits.
    const QString status = QString::fromLatin1(HelperTest::readFile(QStringLiteral("/proc/%1/status").arg(pid)));
    QVERIFY2(status.contains(QLatin1String("\nUmask:\t") + umask + QLatin1Char('\n')), qPrintable(status));
    endHelper(pid);
}

void TestInstall::perUserInstallWithoutSessionFolder()
{
    if (::geteuid() != 0)
        QSKIP("Making users and acting as them needs root");
    // Without XDG_RUNTIME_DIR (cron, su, ssh without a session manager): another user has made the
    // folder that a default for it would name, in the shared /tmp.
    m_plantedRuntimeFolder = QStringLiteral("/tmp/runtime-") + m_user.name;
    QVERIFY(m_other.run({QStringLiteral("mkdir"), QStringLiteral("-m"), QStringLiteral("0777"),
                         m_plantedRuntimeFolder}));
    const QString home = makeHome(m_user);
    QVERIFY(!home.isEmpty());
    const QString lock = home + QLatin1String("/.cache/Kestrovia/kestrovia-helper.lock");

    QVERIFY(!runUserInstaller(m_user, home, QStringLiteral("022"), false).isNull());
    const qint64 first = lockOwner(lock);
    QVERIFY(processExists(first));
    QCOMPARE(fileMode(QFileInfo(lock).path()), 0700);

    // The installed helper names the same lock file by the same rule.
    QProcess query;
    query.setProcessEnvironment(userEnvironment(m_user, home, false));
    QStringList command = m_user.asUser({home + QLatin1String("/.local/lib/kestrovia-helper/kestrovia-helper"),
                                         QStringLiteral("--lock-file")});
    query.start(command.takeFirst(), command);
    QVERIFY(query.waitForFinished(15000));
    QCOMPARE(query.exitCode(), 0);
    QCOMPARE(QString::fromLocal8Bit(query.readAllStandardOutput()), lock + QLatin1Char('\n'));

    // A second installation finds the running helper there and replaces it.
    QVERIFY(!runUserInstaller(m_user, home, QStringLiteral("022"), false).isNull());
    const QString log = QString::fromUtf8(HelperTest::readFile(home
                                                               + QLatin1String("/.local/share/Kestrovia/helper.log")));
    QVERIFY2(log.contains(QStringLiteral("INFO: Installer: ending the running helper, process %1 \n").arg(first)),
             qPrintable(log));
    QTRY_VERIFY_WITH_TIMEOUT(!processExists(first), 15000);
    const qint64 second = lockOwner(lock);
    QVERIFY(second != first && processExists(second));

    // The other user's folder was neither used nor changed.
    QCOMPARE(QDir(m_plantedRuntimeFolder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
    struct stat info
    {
    };
    QCOMPARE(::lstat(QFile::encodeName(m_plantedRuntimeFolder).constData(), &info), 0);
    QCOMPARE(info.st_uid, uid_t(m_other.uid));
    endHelper(second);
}

HELPER_TEST_MAIN(TestInstall)

#include "tst_install.moc"
