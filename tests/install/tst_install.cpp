#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

#include "helperprocess.h"
#include "testenvironment.h"

using HelperTest::HelperProcess;

namespace {

// Runs a tool to its end; returns its standard output, or a null array if it failed.
QByteArray run(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment = {})
{
    QProcess process;
    if (!environment.isEmpty())
        process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, arguments);
    if (!process.waitForFinished(300000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QByteArray();
    QByteArray output = process.readAllStandardOutput();
    return output.isNull() ? QByteArray("") : output;
}

QString readText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

// Installs the built project the way a packager does and runs what was installed.
class TestInstall : public QObject
{
    Q_OBJECT

private slots:
    void installedFiles();
    void installedHelperRuns();
    void debianPackage();

private:
    QTemporaryDir m_stage {HelperTest::testRoot() + QLatin1String("/stage-XXXXXX")};
    void install();
};

void TestInstall::install()
{
    if (QFileInfo::exists(m_stage.filePath(QStringLiteral("usr/bin/kestrovia-helper"))))
        return;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DESTDIR"), m_stage.path());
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
    for (const char *path : {"./usr/lib/kestrovia-helper/kestrovia-helper", "./usr/lib/kestrovia-helper/www/index.html",
                             "./etc/xdg/autostart/kestrovia-helper.desktop",
                             "./usr/lib/systemd/user/kestrovia-helper.service",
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
    const QString sources = readText(unpacked.filePath(QStringLiteral("etc/apt/sources.list.d/kestrovia-helper.sources")));
    for (const char *line : {"\nTypes: deb\n", "\nURIs: https://apt.kestrovia.example/\n", "\nSuites: stable\n",
                             "\nComponents: main\n",
                             "\nSigned-By: /usr/share/keyrings/kestrovia-helper-archive-keyring.asc\n"})
        QVERIFY2(sources.contains(QLatin1String(line)), qPrintable(sources));
    QCOMPARE(readText(unpacked.filePath(QStringLiteral("usr/share/keyrings/kestrovia-helper-archive-keyring.asc"))),
             readText(QStringLiteral(HELPER_SOURCE_DIR "/resources/linux/kestrovia-archive-keyring.asc")));
    const QString conffiles = QString::fromUtf8(run(QStringLiteral("dpkg-deb"), {QStringLiteral("-I"), package,
                                                                                  QStringLiteral("conffiles")}));
    QCOMPARE(conffiles.split(QLatin1Char('\n'), Qt::SkipEmptyParts),
             (QStringList {QStringLiteral("/etc/xdg/autostart/kestrovia-helper.desktop"),
                           QStringLiteral("/etc/apt/sources.list.d/kestrovia-helper.sources")}));
}

HELPER_TEST_MAIN(TestInstall)

#include "tst_install.moc"
