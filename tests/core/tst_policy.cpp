#include <QDir>
#include <QFile>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include "adminpolicy.h"
#include "buildconfig.h"
#include "logcapture.h"
#include "logger.h"
#include "paths.h"
#include "settings.h"
#include "timings.h"
#include "testenvironment.h"
#include "unixuser.h"

using KesHelper::AdminPolicy;
using KesHelper::Settings;
using Key = Settings::Key;
using Source = Settings::Source;

Q_DECLARE_METATYPE(Settings::Key)
Q_DECLARE_METATYPE(Settings::Source)

namespace {

// The lower clamp of the update interval in a helper with its own timings.
const int helperMinimum = KesHelper::Timings().minimumUpdateIntervalSeconds();

const char *const variables[] = {
    "KESTROVIA_HELPER_ALLOWED_ORIGINS",       "KESTROVIA_HELPER_UPDATE_URL",
    "KESTROVIA_HELPER_UPDATE_INTERVAL",       "KESTROVIA_HELPER_BETA_BUILDS",
    "KESTROVIA_HELPER_DISABLE_CRASH_REPORTS", "KESTROVIA_HELPER_DISABLE_ANON_STATS",
    "KESTROVIA_HELPER_DISABLE_CONTROL_PANEL", "KESTROVIA_HELPER_CACHE_LIMIT_MIB",
};

const char *variableOf(Key key)
{
    switch (key) {
    case Key::AllowedOrigins:
        return "KESTROVIA_HELPER_ALLOWED_ORIGINS";
    case Key::UpdateUrl:
        return "KESTROVIA_HELPER_UPDATE_URL";
    case Key::UpdateInterval:
        return "KESTROVIA_HELPER_UPDATE_INTERVAL";
    case Key::BetaBuilds:
        return "KESTROVIA_HELPER_BETA_BUILDS";
    case Key::DisableCrashReports:
        return "KESTROVIA_HELPER_DISABLE_CRASH_REPORTS";
    case Key::DisableAnonStats:
        return "KESTROVIA_HELPER_DISABLE_ANON_STATS";
    case Key::LogLevel:
        return nullptr;
    case Key::DisableControlPanel:
        return "KESTROVIA_HELPER_DISABLE_CONTROL_PANEL";
    case Key::CacheLimitMiB:
        return "KESTROVIA_HELPER_CACHE_LIMIT_MIB";
    }
    return nullptr;
}

// What the helper uses, through the accessor its code calls.
QVariant valueInForce(const Settings &settings, Key key)
{
    switch (key) {
    case Key::AllowedOrigins:
        return settings.allowedOrigins();
    case Key::UpdateUrl:
        return settings.updateUrl();
    case Key::UpdateInterval:
        return settings.updateInterval(helperMinimum);
    case Key::BetaBuilds:
        return settings.betaBuilds();
    case Key::DisableCrashReports:
        return settings.disableCrashReports();
    case Key::DisableAnonStats:
        return settings.disableAnonStats();
    case Key::LogLevel:
        return settings.logLevel();
    case Key::DisableControlPanel:
        return settings.disableControlPanel();
    case Key::CacheLimitMiB:
        return settings.cacheLimitMiB();
    }
    return QVariant();
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

// "config/updateInterval" and "600" as a line of the [config] section.
QByteArray section(Key key, const QByteArray &value)
{
    return "[config]\n" + Settings::keyName(key).mid(int(qstrlen("config/"))).toUtf8() + '=' + value + '\n';
}

} // namespace

// The administrator's policy file and the order in which the settings' sources decide: the
// built-in default, the system's defaults file, the user's file, the environment, the policy.
class TestPolicy : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void precedence_data();
    void precedence();
    void settersLeaveLockedValues();
    void unsafePolicyFileIsIgnored_data();
    void unsafePolicyFileIsIgnored();
    void policyIsLogged();

private:
    // A policy file of its own for each case: the settings store reads a file anew only when its
    // size or time changed.
    QString writePolicy(const QByteArray &content, const QString &folder = QString());
    QString systemFile() const { return m_systemFolder + QLatin1String("/Kestrovia/Helper.conf"); }

    QString m_systemFolder;
    QString m_policyFolder;
    int m_policyCount = 0;
    HelperTest::UnixUser m_other;
};

void TestPolicy::initTestCase()
{
    m_systemFolder = HelperTest::testRoot() + QLatin1String("/system-xdg");
    m_policyFolder = HelperTest::testRoot() + QLatin1String("/policies");
    QVERIFY(QDir().mkpath(m_policyFolder));
    // The system scope of the store: what /etc/xdg (XDG_CONFIG_DIRS) is for the helper.
    QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, m_systemFolder);
    QCOMPARE(QSettings(QSettings::SystemScope, QStringLiteral(HELPER_ORGANIZATION_NAME),
                       QStringLiteral(HELPER_APPLICATION_NAME))
                 .fileName(),
             systemFile());
    if (::geteuid() == 0)
        QVERIFY(HelperTest::UnixUser::add(QStringLiteral("kespolicy")
                                              + QString::number(QCoreApplication::applicationPid()),
                                          &m_other));
}

void TestPolicy::cleanupTestCase()
{
    if (!m_other.name.isEmpty())
        QVERIFY(m_other.remove());
}

void TestPolicy::init()
{
    Settings().clear();
    QFile::remove(systemFile());
    for (const char *name : variables)
        qunsetenv(name);
    qunsetenv(AdminPolicy::pathVariable);
    AdminPolicy::reload();
}

QString TestPolicy::writePolicy(const QByteArray &content, const QString &folder)
{
    const QString path = (folder.isEmpty() ? m_policyFolder : folder)
        + QStringLiteral("/policy-%1.conf").arg(++m_policyCount);
    if (!writeFile(path, content))
        return QString();
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    qputenv(AdminPolicy::pathVariable, QFile::encodeName(path));
    AdminPolicy::reload();
    return path;
}

void TestPolicy::precedence_data()
{
    QTest::addColumn<Key>("key");
    // Each layer's value of the key; a null QByteArray leaves it out.
    QTest::addColumn<QByteArray>("system");
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QByteArray>("environment");
    QTest::addColumn<QByteArray>("policy");
    QTest::addColumn<QVariant>("expected");
    QTest::addColumn<Source>("source");

    const QByteArray none;
    QTest::newRow("interval: default") << Key::UpdateInterval << none << none << none << none << QVariant(86400)
                                       << Source::Default;
    QTest::newRow("interval: system file")
        << Key::UpdateInterval << QByteArray("600") << none << none << none << QVariant(600) << Source::SystemFile;
    QTest::newRow("interval: user file over system file")
        << Key::UpdateInterval << QByteArray("600") << QByteArray("1200") << none << none << QVariant(1200)
        << Source::UserFile;
    QTest::newRow("interval: environment over user file")
        << Key::UpdateInterval << QByteArray("600") << QByteArray("1200") << QByteArray("3600") << none
        << QVariant(3600) << Source::Environment;
    QTest::newRow("interval: policy off over everything")
        << Key::UpdateInterval << QByteArray("600") << QByteArray("1200") << QByteArray("3600") << QByteArray("-1")
        << QVariant(-1) << Source::Policy;
    QTest::newRow("interval: policy clamped like a setting")
        << Key::UpdateInterval << none << none << none << QByteArray("5") << QVariant(30) << Source::Policy;
    QTest::newRow("interval: policy 0 locks nothing") << Key::UpdateInterval << none << QByteArray("1200") << none
                                                      << QByteArray("0") << QVariant(1200) << Source::UserFile;
    QTest::newRow("interval: environment 0 defers to the system file")
        << Key::UpdateInterval << QByteArray("600") << none << QByteArray("0") << none << QVariant(600)
        << Source::SystemFile;

    QTest::newRow("beta: system file") << Key::BetaBuilds << QByteArray("true") << none << none << none
                                       << QVariant(true) << Source::SystemFile;
    QTest::newRow("beta: user file over system file") << Key::BetaBuilds << QByteArray("true") << QByteArray("false")
                                                      << none << none << QVariant(false) << Source::UserFile;
    QTest::newRow("beta: environment") << Key::BetaBuilds << none << QByteArray("false") << QByteArray("yes") << none
                                       << QVariant(true) << Source::Environment;
    QTest::newRow("beta: policy over environment") << Key::BetaBuilds << none << QByteArray("true") << QByteArray("yes")
                                                   << QByteArray("false") << QVariant(false) << Source::Policy;

    QTest::newRow("origins: default") << Key::AllowedOrigins << none << none << none << none
                                      << QVariant(QStringLiteral(HELPER_ALLOWED_ORIGINS)) << Source::Default;
    QTest::newRow("origins: system file")
        << Key::AllowedOrigins << QByteArray("https://s.example") << none << none << none
        << QVariant(QStringLiteral("https://s.example")) << Source::SystemFile;
    QTest::newRow("origins: policy list over environment")
        << Key::AllowedOrigins << none << QByteArray("https://u.example") << QByteArray("https://e.example")
        << QByteArray("https://p.example, https://*.q.example")
        << QVariant(QStringLiteral("https://p.example https://*.q.example")) << Source::Policy;
    QTest::newRow("origins: empty policy allows no other site")
        << Key::AllowedOrigins << none << none << QByteArray("https://e.example") << QByteArray("")
        << QVariant(QString("")) << Source::Policy;

    QTest::newRow("feed: environment over user file")
        << Key::UpdateUrl << none << QByteArray("https://u.example/r.xml") << QByteArray("https://e.example/r.xml")
        << none << QVariant(QStringLiteral("https://e.example/r.xml")) << Source::Environment;
    QTest::newRow("feed: policy over environment")
        << Key::UpdateUrl << none << none << QByteArray("https://e.example/r.xml")
        << QByteArray("https://p.example/r.xml") << QVariant(QStringLiteral("https://p.example/r.xml"))
        << Source::Policy;
    QTest::newRow("feed: empty policy locks nothing")
        << Key::UpdateUrl << none << QByteArray("https://u.example/r.xml") << none << QByteArray("")
        << QVariant(QStringLiteral("https://u.example/r.xml")) << Source::UserFile;

    QTest::newRow("log level: system file")
        << Key::LogLevel << QByteArray("5") << none << none << none << QVariant(5) << Source::SystemFile;
    QTest::newRow("log level: user file")
        << Key::LogLevel << QByteArray("5") << QByteArray("6") << none << none << QVariant(6) << Source::UserFile;
    QTest::newRow("log level: policy") << Key::LogLevel << QByteArray("5") << QByteArray("6") << none << QByteArray("2")
                                       << QVariant(2) << Source::Policy;

    QTest::newRow("crash reports: environment 0 over user file")
        << Key::DisableCrashReports << none << QByteArray("true") << QByteArray("0") << none << QVariant(false)
        << Source::Environment;
    QTest::newRow("crash reports: policy off over environment")
        << Key::DisableCrashReports << none << none << QByteArray("0") << QByteArray("true") << QVariant(true)
        << Source::Policy;
    QTest::newRow("statistics: policy off") << Key::DisableAnonStats << none << QByteArray("false") << QByteArray("no")
                                            << QByteArray("true") << QVariant(true) << Source::Policy;
    QTest::newRow("control panel: policy keeps it on")
        << Key::DisableControlPanel << QByteArray("true") << none << QByteArray("1") << QByteArray("false")
        << QVariant(false) << Source::Policy;

    QTest::newRow("cache: environment") << Key::CacheLimitMiB << none << QByteArray("300") << QByteArray("100") << none
                                        << QVariant(qint64(100)) << Source::Environment;
    QTest::newRow("cache: policy no limit") << Key::CacheLimitMiB << none << none << QByteArray("100")
                                            << QByteArray("0") << QVariant(qint64(0)) << Source::Policy;
    QTest::newRow("cache: policy text locks nothing")
        << Key::CacheLimitMiB << none << none << QByteArray("100") << QByteArray("lots") << QVariant(qint64(100))
        << Source::Environment;
}

void TestPolicy::precedence()
{
    QFETCH(Key, key);
    QFETCH(QByteArray, system);
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, environment);
    QFETCH(QByteArray, policy);
    QFETCH(QVariant, expected);
    QFETCH(Source, source);

    if (!policy.isNull() && ::geteuid() != 0)
        QSKIP("A policy file must belong to root");
    if (!system.isNull())
        QVERIFY(writeFile(systemFile(), section(key, system)));
    if (!user.isNull())
        QVERIFY(writeFile(Settings().fileName(), section(key, user)));
    if (!environment.isNull()) {
        QVERIFY(variableOf(key));
        qputenv(variableOf(key), environment);
    }
    if (!policy.isNull())
        QVERIFY(!writePolicy(section(key, policy)).isEmpty());

    const Settings settings;
    QCOMPARE(valueInForce(settings, key), expected);
    QCOMPARE(settings.source(key), source);
    QCOMPARE(settings.isLocked(key), source == Source::Policy);
    QCOMPARE(settings.lockedValue(key).isValid(), source == Source::Policy);
}

// What a saved control panel form does to a locked value: nothing.
void TestPolicy::settersLeaveLockedValues()
{
    if (::geteuid() != 0)
        QSKIP("A policy file must belong to root");
    QVERIFY(writeFile(Settings().fileName(), "[config]\nupdateInterval=1200\nbetaBuilds=true\nlogLevel=5\n"));
    QVERIFY(
        !writePolicy("[config]\nupdateInterval=-1\nbetaBuilds=false\nupdateUrl=https://p.example/r.xml\nlogLevel=3\n")
             .isEmpty());
    {
        Settings settings;
        settings.setUpdateInterval(QStringLiteral("600"), helperMinimum);
        settings.setBetaBuilds(true);
        settings.setUpdateUrl(QStringLiteral("https://u.example/r.xml"));
        settings.setLogLevel(QStringLiteral("6"));
    }
    const Settings settings;
    QCOMPARE(settings.value(QStringLiteral("config/updateInterval")).toString(), QStringLiteral("1200"));
    QCOMPARE(settings.value(QStringLiteral("config/logLevel")).toString(), QStringLiteral("5"));
    QVERIFY(!settings.contains(QStringLiteral("config/updateUrl")));
    // What the panel shows is the policy's.
    QCOMPARE(settings.updateIntervalSetting(), QStringLiteral("-1"));
    QCOMPARE(settings.betaBuildsSetting(), false);
    QCOMPARE(settings.updateUrlSetting(), QStringLiteral("https://p.example/r.xml"));
    QCOMPARE(settings.logLevelText(), QStringLiteral("3"));
    // Keys the policy leaves alone are saved as ever.
    Settings().setSkippedVersion(QStringLiteral("363"));
    QCOMPARE(Settings().skippedVersion(), QStringLiteral("363"));
}

void TestPolicy::unsafePolicyFileIsIgnored_data()
{
    QTest::addColumn<QString>("unsafety");
    QTest::addColumn<QString>("reason");

    QTest::newRow("owned by another user") << "owner"
                                           << "it belongs to uid {uid}, not root";
    QTest::newRow("writable by its group") << "group"
                                           << "others than root may write to it (mode 0664)";
    QTest::newRow("writable by everyone") << "others"
                                          << "others than root may write to it (mode 0646)";
    QTest::newRow("in a folder others may change") << "folder"
                                                   << "others than root may change its folder {folder} (mode 0777)";
    QTest::newRow("in a folder of another user") << "folder owner"
                                                 << "its folder {folder} belongs to uid {uid}, not root";
    QTest::newRow("a link to another user's file") << "link"
                                                   << "it belongs to uid {uid}, not root";
    // Others cannot replace root's entries of a sticky folder (like /tmp).
    QTest::newRow("in a sticky folder: in force") << "sticky" << QString();
}

void TestPolicy::unsafePolicyFileIsIgnored()
{
    QFETCH(QString, unsafety);
    QFETCH(QString, reason);
    if (::geteuid() != 0)
        QSKIP("Files of root and of another user need root");

    QVERIFY(writeFile(Settings().fileName(), "[config]\nupdateInterval=1200\n"));
    const QString folder = m_policyFolder + QLatin1Char('/')
        + QString(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
    QVERIFY(QDir().mkpath(folder));
    const QString path = writePolicy("[config]\nupdateInterval=-1\n", folder);
    QVERIFY(!path.isEmpty());
    const QByteArray nativePath = QFile::encodeName(path);
    const QByteArray nativeFolder = QFile::encodeName(folder);
    if (unsafety == QLatin1String("owner")) {
        QVERIFY(m_other.own(path));
    } else if (unsafety == QLatin1String("group")) {
        QCOMPARE(::chmod(nativePath.constData(), 0664), 0);
    } else if (unsafety == QLatin1String("others")) {
        QCOMPARE(::chmod(nativePath.constData(), 0646), 0);
    } else if (unsafety == QLatin1String("folder")) {
        QCOMPARE(::chmod(nativeFolder.constData(), 0777), 0);
    } else if (unsafety == QLatin1String("folder owner")) {
        QCOMPARE(::chown(nativeFolder.constData(), m_other.uid, m_other.gid), 0);
    } else if (unsafety == QLatin1String("link")) {
        const QString target = folder + QLatin1String("/users-policy.conf");
        QVERIFY(QFile::rename(path, target));
        QVERIFY(m_other.own(target));
        QVERIFY(QFile::link(target, path));
    } else if (unsafety == QLatin1String("sticky")) {
        QCOMPARE(::chmod(nativeFolder.constData(), 01777), 0);
    }

    HelperTest::LogCapture log(KesHelper::logFilePath());
    AdminPolicy::reload();
    Settings::logPolicy();
    const Settings settings;
    if (reason.isEmpty()) {
        QCOMPARE(settings.updateInterval(helperMinimum), -1);
        QVERIFY2(log.contains(QStringLiteral("INFO: Policy file %1 locks config/updateInterval ").arg(path)),
                 qPrintable(log.lines().join(QString())));
        return;
    }
    QCOMPARE(AdminPolicy::current().state, AdminPolicy::State::Ignored);
    QCOMPARE(settings.updateInterval(helperMinimum), 1200);
    QCOMPARE(settings.source(Key::UpdateInterval), Source::UserFile);
    const QString expected = QStringLiteral("ERROR: Ignoring the policy file %1 -- %2 ")
                                 .arg(path,
                                      QString(reason)
                                          .replace(QLatin1String("{uid}"), QString::number(m_other.uid))
                                          .replace(QLatin1String("{folder}"), QFileInfo(folder).canonicalFilePath()));
    QVERIFY2(log.contains(expected), qPrintable(expected + QLatin1String(" not in:\n") + log.lines().join(QString())));
}

void TestPolicy::policyIsLogged()
{
    HelperTest::LogCapture log(KesHelper::logFilePath());
    Settings::logPolicy();
    QVERIFY2(log.lines().filter(QStringLiteral("Policy file")).isEmpty(), qPrintable(log.lines().join(QString())));

    if (::geteuid() != 0)
        QSKIP("A policy file must belong to root");
    const QString path = writePolicy("[config]\ncacheLimitMiB=512\ntlsCertificateFile=/x.pem\nupdateInterval=weekly\n"
                                     "[General]\nInstallScope=perUser\n");
    log.reset();
    Settings::logPolicy();
    QStringList lines;
    for (const QString &line : log.lines(QStringLiteral("Policy file")))
        lines << line.mid(int(qstrlen("yyyy-MM-dd hh:mm:ss.zzz ")));
    QCOMPARE(
        lines,
        QStringList(
            {QStringLiteral("WARN: Policy file %1 sets InstallScope which it cannot lock -- ignored ").arg(path),
             QStringLiteral("WARN: Policy file %1 sets config/tlsCertificateFile which it cannot lock -- ignored ")
                 .arg(path),
             QStringLiteral("WARN: Policy file %1 gives config/updateInterval no value of that setting -- ignored ")
                 .arg(path),
             QStringLiteral("INFO: Policy file %1 locks config/cacheLimitMiB ").arg(path)}));
}

HELPER_TEST_MAIN(TestPolicy)

#include "tst_policy.moc"
