#include <QFile>
#include <QLibraryInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

#include "settings.h"
#include "timings.h"
#include "buildconfig.h"
#include "testenvironment.h"

using KesHelper::Settings;

Q_DECLARE_METATYPE(std::function<bool(const Settings &)>)
Q_DECLARE_METATYPE(Settings::Key)
Q_DECLARE_METATYPE(Settings::Source)

namespace {

// The lower clamp of the update interval in a helper with its own timings.
const int helperMinimum = KesHelper::Timings().minimumUpdateIntervalSeconds();

using SwitchAccessor = std::function<bool(const Settings &)>;

// A QVariant that is not valid means "leave the key absent"; a null QByteArray "leave the
// variable unset".
void store(const QString &key, const QVariant &value)
{
    Settings settings;
    if (value.isValid())
        settings.setValue(key, value);
    else
        settings.remove(key);
}

void setEnvironment(const char *name, const QByteArray &value)
{
    if (value.isNull())
        qunsetenv(name);
    else
        qputenv(name, value);
}

} // namespace

class TestSettings : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void switches_data();
    void switches();
    void updateInterval_data();
    void updateInterval();
    void setUpdateInterval_data();
    void setUpdateInterval();
    void logLevel_data();
    void logLevel();
    void cacheLimit_data();
    void cacheLimit();
    void uuidIsCreatedOnceAndKept();
    void installScope_data();
    void installScope();
    void updateUrl();
    void environmentPathsDistinguishAbsentFromEmpty();
    void garbageStoreGivesDefaults();
    void sourceOfTheValueInForce_data();
    void sourceOfTheValueInForce();
};

void TestSettings::init()
{
    Settings().clear();
    for (const char *name :
         {"KESTROVIA_HELPER_DISABLE_ANON_STATS", "KESTROVIA_HELPER_BETA_BUILDS",
          "KESTROVIA_HELPER_DISABLE_CONTROL_PANEL", "KESTROVIA_HELPER_DISABLE_CRASH_REPORTS",
          "KESTROVIA_HELPER_UPDATE_INTERVAL", "KESTROVIA_HELPER_UPDATE_URL", "KESTROVIA_HELPER_ALTERNATE_LOG_PATH_WIN",
          "KESTROVIA_HELPER_ALTERNATE_TEMP_PATH_WIN", "KESTROVIA_HELPER_ALLOW_ROOT_PEERS",
          "KESTROVIA_HELPER_CACHE_LIMIT_MIB", "KESTROVIA_HELPER_ALLOWED_ORIGINS"})
        qunsetenv(name);
}

void TestSettings::switches_data()
{
    QTest::addColumn<SwitchAccessor>("accessor");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QByteArray>("environment");
    QTest::addColumn<bool>("expected");

    const SwitchAccessor crash = &Settings::disableCrashReports;
    const QString crashKey = QStringLiteral("config/disableCrashReports");
    const QByteArray crashVariable = "KESTROVIA_HELPER_DISABLE_CRASH_REPORTS";
    QTest::newRow("absent") << crash << crashKey << crashVariable << QVariant() << QByteArray() << false;
    QTest::newRow("stored true") << crash << crashKey << crashVariable << QVariant(true) << QByteArray() << true;
    QTest::newRow("0 forces false") << crash << crashKey << crashVariable << QVariant(true) << QByteArray("0") << false;
    QTest::newRow("false forces false") << crash << crashKey << crashVariable << QVariant(true) << QByteArray("false")
                                        << false;
    QTest::newRow("off forces false") << crash << crashKey << crashVariable << QVariant(true) << QByteArray("off")
                                      << false;
    QTest::newRow("Yes forces true") << crash << crashKey << crashVariable << QVariant(false) << QByteArray("Yes")
                                     << true;
    QTest::newRow("y forces true") << crash << crashKey << crashVariable << QVariant() << QByteArray("y") << true;
    QTest::newRow("TRUE forces true") << crash << crashKey << crashVariable << QVariant() << QByteArray("TRUE") << true;
    QTest::newRow("1 forces true") << crash << crashKey << crashVariable << QVariant() << QByteArray("1") << true;
    QTest::newRow("11 is not 1") << crash << crashKey << crashVariable << QVariant(true) << QByteArray("11") << false;
    QTest::newRow("empty leaves stored true")
        << crash << crashKey << crashVariable << QVariant(true) << QByteArray("") << true;
    QTest::newRow("empty leaves stored false")
        << crash << crashKey << crashVariable << QVariant(false) << QByteArray("") << false;

    QTest::newRow("anon stats variable") << SwitchAccessor(&Settings::disableAnonStats)
                                         << QStringLiteral("config/disableAnonStats")
                                         << QByteArray("KESTROVIA_HELPER_DISABLE_ANON_STATS") << QVariant(false)
                                         << QByteArray("yes") << true;
    QTest::newRow("beta builds variable")
        << SwitchAccessor(&Settings::betaBuilds) << QStringLiteral("config/betaBuilds")
        << QByteArray("KESTROVIA_HELPER_BETA_BUILDS") << QVariant(true) << QByteArray("no") << false;
    QTest::newRow("beta builds setting ignores variable")
        << SwitchAccessor(&Settings::betaBuildsSetting) << QStringLiteral("config/betaBuilds")
        << QByteArray("KESTROVIA_HELPER_BETA_BUILDS") << QVariant(true) << QByteArray("no") << true;
    QTest::newRow("control panel variable")
        << SwitchAccessor(&Settings::disableControlPanel) << QStringLiteral("config/disableControlPanel")
        << QByteArray("KESTROVIA_HELPER_DISABLE_CONTROL_PANEL") << QVariant() << QByteArray("t") << true;
    const SwitchAccessor rootPeers = &Settings::allowRootPeers;
    const QString rootPeersKey = QStringLiteral("config/allowRootPeers");
    const QByteArray rootPeersVariable = "KESTROVIA_HELPER_ALLOW_ROOT_PEERS";
    QTest::newRow("root peers off by default")
        << rootPeers << rootPeersKey << rootPeersVariable << QVariant() << QByteArray() << false;
    QTest::newRow("root peers stored") << rootPeers << rootPeersKey << rootPeersVariable << QVariant(true)
                                       << QByteArray() << true;
    QTest::newRow("root peers variable") << rootPeers << rootPeersKey << rootPeersVariable << QVariant(true)
                                         << QByteArray("0") << false;
}

void TestSettings::switches()
{
    QFETCH(SwitchAccessor, accessor);
    QFETCH(QString, key);
    QFETCH(QByteArray, variable);
    QFETCH(QVariant, stored);
    QFETCH(QByteArray, environment);
    QFETCH(bool, expected);

    store(key, stored);
    setEnvironment(variable.constData(), environment);
    QCOMPARE(accessor(Settings()), expected);
}

void TestSettings::updateInterval_data()
{
    QTest::addColumn<QByteArray>("environment");
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<int>("expected");
    QTest::addColumn<int>("minimum");

    QTest::newRow("nothing") << QByteArray() << QVariant() << 86400 << helperMinimum;
    QTest::newRow("variable -1 wins") << QByteArray("-1") << QVariant(QStringLiteral("600")) << -1 << helperMinimum;
    QTest::newRow("variable 5 clamped") << QByteArray("5") << QVariant() << 30 << helperMinimum;
    QTest::newRow("variable over stored")
        << QByteArray("120") << QVariant(QStringLiteral("600")) << 120 << helperMinimum;
    QTest::newRow("variable 0 defers") << QByteArray("0") << QVariant(QStringLiteral("600")) << 600 << helperMinimum;
    QTest::newRow("variable garbage defers")
        << QByteArray("soon") << QVariant(QStringLiteral("600")) << 600 << helperMinimum;
    QTest::newRow("stored above maximum")
        << QByteArray() << QVariant(QStringLiteral("3000000")) << 2592000 << helperMinimum;
    QTest::newRow("stored -1") << QByteArray() << QVariant(-1) << -1 << helperMinimum;
    QTest::newRow("stored other negative") << QByteArray() << QVariant(QStringLiteral("-7")) << 30 << helperMinimum;
    QTest::newRow("stored garbage") << QByteArray() << QVariant(QStringLiteral("weekly")) << 86400 << helperMinimum;
    // The timings the caller hands in may lower the clamp.
    QTest::newRow("variable 5, minimum 1") << QByteArray("5") << QVariant() << 5 << 1;
    QTest::newRow("stored -7, minimum 1") << QByteArray() << QVariant(QStringLiteral("-7")) << 1 << 1;
}

void TestSettings::updateInterval()
{
    QFETCH(QByteArray, environment);
    QFETCH(QVariant, stored);
    QFETCH(int, expected);
    QFETCH(int, minimum);

    store(QStringLiteral("config/updateInterval"), stored);
    setEnvironment("KESTROVIA_HELPER_UPDATE_INTERVAL", environment);
    QCOMPARE(Settings().updateInterval(minimum), expected);
}

void TestSettings::setUpdateInterval_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<bool>("keyPresent");
    QTest::addColumn<QString>("storedText");
    QTest::addColumn<int>("minimum");

    QTest::newRow("empty removes") << QString() << false << QString() << helperMinimum;
    QTest::newRow("0 removes") << QStringLiteral("0") << false << QString() << helperMinimum;
    QTest::newRow("garbage removes") << QStringLiteral("never") << false << QString() << helperMinimum;
    QTest::newRow("10 clamped to 30") << QStringLiteral("10") << true << QStringLiteral("30") << helperMinimum;
    QTest::newRow("-1 kept") << QStringLiteral("-1") << true << QStringLiteral("-1") << helperMinimum;
    QTest::newRow("-5 clamped to 30") << QStringLiteral("-5") << true << QStringLiteral("30") << helperMinimum;
    QTest::newRow("3600 kept") << QStringLiteral("3600") << true << QStringLiteral("3600") << helperMinimum;
    QTest::newRow("above maximum") << QStringLiteral("9999999") << true << QStringLiteral("2592000") << helperMinimum;
    QTest::newRow("10 kept above a minimum of 1") << QStringLiteral("10") << true << QStringLiteral("10") << 1;
}

void TestSettings::setUpdateInterval()
{
    QFETCH(QString, input);
    QFETCH(bool, keyPresent);
    QFETCH(QString, storedText);
    QFETCH(int, minimum);

    store(QStringLiteral("config/updateInterval"), QStringLiteral("600"));
    Settings().setUpdateInterval(input, minimum);
    const Settings settings;
    QCOMPARE(settings.contains(QStringLiteral("config/updateInterval")), keyPresent);
    QCOMPARE(settings.updateIntervalSetting(), storedText);
    if (input == QLatin1String("-1"))
        QCOMPARE(settings.updateInterval(minimum), -1);
}

void TestSettings::logLevel_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QString>("newLevel");
    QTest::addColumn<QString>("expectedText");
    QTest::addColumn<int>("expectedLevel");

    QTest::newRow("default") << QVariant() << QString() << QStringLiteral("4") << 4;
    QTest::newRow("stored empty") << QVariant(QStringLiteral("")) << QString() << QStringLiteral("4") << 4;
    QTest::newRow("stored garbage reads 0")
        << QVariant(QStringLiteral("loud")) << QString() << QStringLiteral("loud") << 0;
    QTest::newRow("set 9 stores 6") << QVariant() << QStringLiteral("9") << QStringLiteral("6") << 6;
    QTest::newRow("set -3 stores 0") << QVariant() << QStringLiteral("-3") << QStringLiteral("0") << 0;
    QTest::newRow("set garbage stores 0") << QVariant() << QStringLiteral("high") << QStringLiteral("0") << 0;
    QTest::newRow("set 5") << QVariant() << QStringLiteral("5") << QStringLiteral("5") << 5;
}

void TestSettings::logLevel()
{
    QFETCH(QVariant, stored);
    QFETCH(QString, newLevel);
    QFETCH(QString, expectedText);
    QFETCH(int, expectedLevel);

    store(QStringLiteral("config/logLevel"), stored);
    if (!newLevel.isNull())
        Settings().setLogLevel(newLevel);
    const Settings settings;
    QCOMPARE(settings.logLevelText(), expectedText);
    QCOMPARE(settings.logLevel(), expectedLevel);
}

void TestSettings::cacheLimit_data()
{
    QTest::addColumn<QByteArray>("environment");
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<qint64>("expected");

    QTest::newRow("nothing") << QByteArray() << QVariant() << qint64(4096);
    QTest::newRow("stored") << QByteArray() << QVariant(QStringLiteral("512")) << qint64(512);
    QTest::newRow("stored 0 is no limit") << QByteArray() << QVariant(0) << qint64(0);
    QTest::newRow("variable over stored") << QByteArray("2") << QVariant(QStringLiteral("512")) << qint64(2);
    QTest::newRow("variable 0 over stored") << QByteArray("0") << QVariant(QStringLiteral("512")) << qint64(0);
    QTest::newRow("variable with spaces") << QByteArray(" 8 ") << QVariant() << qint64(8);
    QTest::newRow("empty variable defers") << QByteArray("") << QVariant(QStringLiteral("512")) << qint64(512);
    QTest::newRow("variable garbage defers") << QByteArray("lots") << QVariant(QStringLiteral("512")) << qint64(512);
    QTest::newRow("negative variable defers") << QByteArray("-1") << QVariant(QStringLiteral("512")) << qint64(512);
    QTest::newRow("fraction defers") << QByteArray("0.5") << QVariant() << qint64(4096);
    QTest::newRow("stored garbage") << QByteArray() << QVariant(QStringLiteral("big")) << qint64(4096);
    QTest::newRow("stored negative") << QByteArray() << QVariant(-5) << qint64(4096);
    QTest::newRow("huge variable is capped")
        << QByteArray("99999999999999999") << QVariant() << Settings::maximumCacheLimitMiB;
}

void TestSettings::cacheLimit()
{
    QFETCH(QByteArray, environment);
    QFETCH(QVariant, stored);
    QFETCH(qint64, expected);

    store(QStringLiteral("config/cacheLimitMiB"), stored);
    setEnvironment("KESTROVIA_HELPER_CACHE_LIMIT_MIB", environment);
    QCOMPARE(Settings().cacheLimitMiB(), expected);
}

void TestSettings::uuidIsCreatedOnceAndKept()
{
    QVERIFY(!Settings().contains(QStringLiteral("uuid")));
    const QString first = Settings().uuid();
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"))
                 .match(first)
                 .hasMatch(),
             qPrintable(first));
    QCOMPARE(Settings().value(QStringLiteral("uuid")).toString(), first);
    QCOMPARE(Settings().uuid(), first);
}

void TestSettings::installScope_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<bool>("perMachine");
    QTest::newRow("absent") << QVariant() << true;
    QTest::newRow("perMachine") << QVariant(QStringLiteral("perMachine")) << true;
    QTest::newRow("perUser") << QVariant(QStringLiteral("perUser")) << false;
    QTest::newRow("case matters") << QVariant(QStringLiteral("permachine")) << false;
}

void TestSettings::installScope()
{
    QFETCH(QVariant, stored);
    QFETCH(bool, perMachine);
    store(QStringLiteral("InstallScope"), stored);
    QCOMPARE(Settings().isPerMachine(), perMachine);
}

void TestSettings::updateUrl()
{
    QCOMPARE(Settings().updateUrl(), QStringLiteral(HELPER_UPDATE_URL));
    QVERIFY(Settings().updateUrlSetting().isEmpty());

    Settings().setUpdateUrl(QStringLiteral("https://feed.example/release.xml"));
    QCOMPARE(Settings().updateUrl(), QStringLiteral("https://feed.example/release.xml"));
    QCOMPARE(Settings().updateUrlSetting(), QStringLiteral("https://feed.example/release.xml"));

    qputenv("KESTROVIA_HELPER_UPDATE_URL", "https://forced.example/release.xml");
    QCOMPARE(Settings().updateUrl(), QStringLiteral("https://forced.example/release.xml"));
    QCOMPARE(Settings().updateUrlSetting(), QStringLiteral("https://feed.example/release.xml"));

    Settings().setUpdateUrl(QString());
    QVERIFY(!Settings().contains(QStringLiteral("config/updateUrl")));
}

void TestSettings::environmentPathsDistinguishAbsentFromEmpty()
{
    QVERIFY(Settings().alternateLogPath().isNull());
    QVERIFY(Settings().alternateTempPath().isNull());

    qputenv("KESTROVIA_HELPER_ALTERNATE_LOG_PATH_WIN", "");
    qputenv("KESTROVIA_HELPER_ALTERNATE_TEMP_PATH_WIN", "/srv/helper-tmp");
    if (!qEnvironmentVariableIsSet("KESTROVIA_HELPER_ALTERNATE_LOG_PATH_WIN"))
        QSKIP("This system's C runtime removes a variable set empty: no empty variable to read");
    QVERIFY(!Settings().alternateLogPath().isNull());
    QVERIFY(Settings().alternateLogPath().isEmpty());
    QCOMPARE(Settings().alternateTempPath(), QStringLiteral("/srv/helper-tmp"));
}

void TestSettings::garbageStoreGivesDefaults()
{
    const QString path = Settings().fileName();
    if (path.startsWith(QLatin1String("\\HKEY_")))
        QSKIP("The store is the registry here: typed values, no text to garble");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("\x01\x02garbage\n[config\nlogLevel==\nupdateInterval=@Variant(\\0\\0\\0\\x7f\\0)\n"
               "[config]\nupdateInterval=@ByteArray(\\xff\\xfe)\nbetaBuilds=maybe\n\xff\xfe\xfd\n");
    file.close();

    const Settings settings;
    QCOMPARE(settings.updateInterval(helperMinimum), 86400);
    // A level that is not a number reads as 0 (the log then writes nothing).
    QCOMPARE(settings.logLevel(), 0);
    QCOMPARE(settings.isPerMachine(), true);
    QCOMPARE(settings.disableCrashReports(), false);
    QCOMPARE(settings.updateUrl(), QStringLiteral(HELPER_UPDATE_URL));
    QCOMPARE(settings.cacheLimitMiB(), Settings::defaultCacheLimitMiB);
}

void TestSettings::sourceOfTheValueInForce_data()
{
    QTest::addColumn<Settings::Key>("key");
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QByteArray>("environment"); // null: unset
    QTest::addColumn<QVariant>("user"); // invalid: absent
    QTest::addColumn<QVariant>("system");
    QTest::addColumn<Settings::Source>("source");
    QTest::addColumn<QString>("value"); // what the accessor reads, as text

    using Key = Settings::Key;
    using Source = Settings::Source;
    const QByteArray origins = "KESTROVIA_HELPER_ALLOWED_ORIGINS";
    const QString builtIn = QStringLiteral(HELPER_ALLOWED_ORIGINS);
    QTest::newRow("origins: built in") << Key::AllowedOrigins << origins << QByteArray() << QVariant() << QVariant()
                                       << Source::Default << builtIn;
    QTest::newRow("origins: the system's file, which the user's lacks")
        << Key::AllowedOrigins << origins << QByteArray() << QVariant() << QVariant("https://company.example")
        << Source::SystemFile << "https://company.example";
    QTest::newRow("origins: the user's file over the system's, even empty")
        << Key::AllowedOrigins << origins << QByteArray() << QVariant("") << QVariant("https://company.example")
        << Source::UserFile << QString();
    QTest::newRow("origins: the variable over both")
        << Key::AllowedOrigins << origins << QByteArray("https://forced.example") << QVariant("https://user.example")
        << QVariant("https://company.example") << Source::Environment << "https://forced.example";
    QTest::newRow("origins: an empty variable leaves the file in charge")
        << Key::AllowedOrigins << origins << QByteArray("") << QVariant() << QVariant("https://company.example")
        << Source::SystemFile << "https://company.example";

    const QByteArray interval = "KESTROVIA_HELPER_UPDATE_INTERVAL";
    QTest::newRow("interval: 0 stored is the default")
        << Key::UpdateInterval << interval << QByteArray() << QVariant("0") << QVariant() << Source::Default << "86400";
    QTest::newRow("interval: a variable that is no number leaves the file in charge")
        << Key::UpdateInterval << interval << QByteArray("soon") << QVariant("600") << QVariant() << Source::UserFile
        << "600";
    QTest::newRow("interval: never, from the variable") << Key::UpdateInterval << interval << QByteArray("-1")
                                                        << QVariant("600") << QVariant() << Source::Environment << "-1";

    const QByteArray noVariable;
    QTest::newRow("log level: empty stored is the default")
        << Key::LogLevel << noVariable << QByteArray() << QVariant("") << QVariant("6") << Source::Default << "4";
    QTest::newRow("log level: the system's file")
        << Key::LogLevel << noVariable << QByteArray() << QVariant() << QVariant("5") << Source::SystemFile << "5";

    const QByteArray cache = "KESTROVIA_HELPER_CACHE_LIMIT_MIB";
    QTest::newRow("cache: a bad value of the user's hides the system's")
        << Key::CacheLimitMiB << cache << QByteArray("lots") << QVariant("junk") << QVariant("100") << Source::Default
        << "4096";
    QTest::newRow("cache: the variable") << Key::CacheLimitMiB << cache << QByteArray("12") << QVariant("100")
                                         << QVariant() << Source::Environment << "12";

    const QByteArray beta = "KESTROVIA_HELPER_BETA_BUILDS";
    QTest::newRow("switch: the variable forces it off") << Key::BetaBuilds << beta << QByteArray("no") << QVariant(true)
                                                        << QVariant() << Source::Environment << "false";
    QTest::newRow("switch: the system's file")
        << Key::DisableControlPanel << QByteArray("KESTROVIA_HELPER_DISABLE_CONTROL_PANEL") << QByteArray("")
        << QVariant() << QVariant(true) << Source::SystemFile << "true";
    QTest::newRow("url: the user's file") << Key::UpdateUrl << QByteArray("KESTROVIA_HELPER_UPDATE_URL") << QByteArray()
                                          << QVariant("https://feed.example/release.xml") << QVariant()
                                          << Source::UserFile << "https://feed.example/release.xml";
}

void TestSettings::sourceOfTheValueInForce()
{
    QFETCH(Settings::Key, key);
    QFETCH(QByteArray, variable);
    QFETCH(QByteArray, environment);
    QFETCH(QVariant, user);
    QFETCH(QVariant, system);
    QFETCH(Settings::Source, source);
    QFETCH(QString, value);

    // The system's defaults files in a folder of this test.
    QTemporaryDir systemFolder(HelperTest::testRoot() + QLatin1String("/xdg-XXXXXX"));
    QVERIFY(systemFolder.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, systemFolder.path());
    // Where the system's defaults are not files (the registry's machine hive), they are taken away again.
    const auto systemDefaults = [] {
        return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::SystemScope,
                                           QCoreApplication::organizationName(), QCoreApplication::applicationName());
    };
    const auto restore = qScopeGuard([&] {
        systemDefaults()->clear();
        QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope,
                           QLibraryInfo::location(QLibraryInfo::SettingsPath));
    });
    const QString name = Settings::keyName(key);
    if (system.isValid()) {
        const auto systemFile = systemDefaults();
        systemFile->setValue(name, system);
        systemFile->sync();
        QCOMPARE(systemFile->status(), QSettings::NoError);
    }
    QVERIFY(!system.isValid() || systemDefaults()->contains(name));
    store(name, user);
    if (!variable.isEmpty())
        setEnvironment(variable.constData(), environment);

    const Settings settings;
    QCOMPARE(settings.source(key), source);
    const QMap<Settings::Key, std::function<QString()>> accessors = {
        {Settings::Key::AllowedOrigins, [&] { return settings.allowedOrigins(); }},
        {Settings::Key::UpdateInterval, [&] { return QString::number(settings.updateInterval(helperMinimum)); }},
        {Settings::Key::LogLevel, [&] { return settings.logLevelText(); }},
        {Settings::Key::CacheLimitMiB, [&] { return QString::number(settings.cacheLimitMiB()); }},
        {Settings::Key::BetaBuilds,
         [&] { return settings.betaBuilds() ? QStringLiteral("true") : QStringLiteral("false"); }},
        {Settings::Key::DisableControlPanel,
         [&] { return settings.disableControlPanel() ? QStringLiteral("true") : QStringLiteral("false"); }},
        {Settings::Key::UpdateUrl, [&] { return settings.updateUrl(); }},
    };
    QCOMPARE(accessors.value(key)(), value);
}

HELPER_TEST_MAIN(TestSettings)

#include "tst_settings.moc"
