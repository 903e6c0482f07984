#include <QJsonArray>
#include <QTranslator>
#include <QtTest>

#include <unistd.h>

#include <memory>

#include "adminpolicy.h"
#include "apicontroller.h"
#include "buildconfig.h"
#include "logger.h"
#include "paths.h"
#include "settings.h"
#include "apitestsupport.h"
#include "rawhttpclient.h"
#include "standinapplication.h"
#include "testenvironment.h"

using HelperTest::ParsedResponse;
using HelperTest::RawHttpClient;
using KesHelper::Settings;

namespace {

QByteArray saveRequest(const QByteArray &form)
{
    return "POST /api/v1/config HTTP/1.1\r\nHost: 127.0.0.1\r\n" + HelperTest::nativeToolHeader + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: "
        + QByteArray::number(form.size()) + "\r\n\r\n" + form;
}

QByteArray englishStrings()
{
    return "\"strings\": {\n"
           "\"kestroviaHelperControlPanel\": \"Kestrovia Helper Control Panel\",\n"
           "\"sectionVersion\": \"Version\",\n"
           "\"version\": \"Version\",\n"
           "\"sectionUpdates\": \"Updates\",\n"
           "\"includeBetaBuilds\": \"Include Beta Builds\",\n"
           "\"updateUrlOverride\": \"Update URL Override\",\n"
           "\"updateInterval\": \"Update Interval\",\n"
           "\"saveSettings\": \"Save Settings\",\n"
           "\"saveSuccess\": \"Helper settings updated.\",\n"
           "\"saveError\": \"Error updating Helper settings!\",\n"
           "\"sectionLogger\": \"Logger\",\n"
           "\"logLocation\": \"Log Location\",\n"
           "\"logLevel\": \"Log Level\",\n"
           "\"language\": \"en\",\n"
           "\"updateIntervalHint\": \"Seconds between two checks; -1 never checks.\",\n"
           "\"installation\": \"Kind of Installation\",\n"
           "\"installationPerMachine\": \"System-wide, updated by the system's package manager\",\n"
           "\"installationPerUser\": \"For this user only, updates itself\",\n"
           "\"sectionConnection\": \"Connection\",\n"
           "\"port\": \"Port\",\n"
           "\"encryption\": \"Encryption\",\n"
           "\"encrypted\": \"Encrypted (https)\",\n"
           "\"notEncrypted\": \"Not encrypted (http)\",\n"
           "\"allowedOrigins\": \"Allowed Sites\",\n"
           "\"noOtherSites\": \"No other sites\",\n"
           "\"ownOriginAllowed\": \"The control panel's own address is always allowed.\",\n"
           "\"sectionPolicy\": \"Set by Your Administrator\",\n"
           "\"policyFile\": \"Policy File\",\n"
           "\"lockedByPolicy\": \"Locked by your administrator\",\n"
           "\"updateUrl\": \"Update Feed\",\n"
           "\"crashReports\": \"Crash Reports\",\n"
           "\"anonymousStatistics\": \"Anonymous Statistics\",\n"
           "\"controlPanel\": \"Control Panel\",\n"
           "\"cacheLimit\": \"Package Cache Limit\",\n"
           "\"on\": \"On\",\n"
           "\"off\": \"Off\",\n"
           "\"never\": \"Never\",\n"
           "\"noLimit\": \"No limit\",\n"
           "\"seconds\": \"%1 seconds\",\n"
           "\"mebibytes\": \"%1 MiB\"\n"
           "},\n";
}

bool writePolicy(const QString &path, const QByteArray &content)
{
    QFile::remove(path);
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return false;
    file.close();
    KesHelper::AdminPolicy::reload();
    return true;
}

} // namespace

// The control panel's configuration document and its save.
class TestApiConfig : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void documentWithNothingStored();
    void lockedValuesSurviveASave();
    void saveStoresClampedValues_data();
    void saveStoresClampedValues();
    void saveWithoutFieldsResetsEverything();
    void labelsInTheUsersLanguage_data();
    void labelsInTheUsersLanguage();

private:
    QByteArray config();
    ParsedResponse save(const QByteArray &form);

    // Declared before the controller, which is given a raw pointer to it: members are destroyed in
    // reverse order, so the application outlives its user.
    std::unique_ptr<StandInApplication> m_app;
    std::unique_ptr<KesHelper::ApiController> m_controller;
    quint16 m_port = 0;
};

void TestApiConfig::initTestCase()
{
    m_app = std::make_unique<StandInApplication>();
    m_controller = std::make_unique<KesHelper::ApiController>(m_app.get());
    m_controller->start();
    m_port = ApiTest::waitForListening(0);
    QVERIFY(m_port != 0);
}

void TestApiConfig::cleanupTestCase()
{
    m_controller.reset();
}

void TestApiConfig::init()
{
    Settings().remove(QStringLiteral("config"));
    Settings().remove(QStringLiteral("InstallScope"));
    KesHelper::Logger::instance()->setLevel(4);
}

QByteArray TestApiConfig::config()
{
    const ParsedResponse answer = ParsedResponse::parse(RawHttpClient::exchange(m_port, "GET /api/v1/config HTTP/1.1\r\nHost: 127.0.0.1\r\n" + HelperTest::nativeToolHeader + "\r\n"));
    return answer.body;
}

ParsedResponse TestApiConfig::save(const QByteArray &form)
{
    return ParsedResponse::parse(RawHttpClient::exchange(m_port, saveRequest(form)));
}

void TestApiConfig::documentWithNothingStored()
{
    const QByteArray raw = RawHttpClient::exchange(m_port, "GET /api/v1/config HTTP/1.1\r\nHost: 127.0.0.1\r\n" + HelperTest::nativeToolHeader + "\r\n");
    const ParsedResponse answer = ParsedResponse::parse(raw);
    QVERIFY(raw.startsWith("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\n"
                           "X-Powered-By: Kestrovia\r\nTransfer-Encoding: chunked\r\n\r\n"));
    const QByteArray expected = "{\"config\": {\n"
                                "    \"includeBetaBuilds\": false,\n"
                                "    \"logLevel\": \"4\",\n"
                                "    \"logLocation\": \""
        + KesHelper::logFilePath().toUtf8()
        + "\",\n"
          "    \"updateInterval\": \"\",\n"
          "    \"updateUrlOverride\": \"\"\n"
          "}\n"
          ",\n"
        + englishStrings() + "\"helper\": {\n";
    QCOMPARE(answer.body.left(expected.size()), expected);
    QVERIFY(answer.body.endsWith("}\n}"));

    // What the panel shows of the helper itself.
    const QJsonObject helper = QJsonDocument::fromJson(answer.body).object().value(QStringLiteral("helper")).toObject();
    QCOMPARE(helper.value(QStringLiteral("port")).toInt(), int(m_port));
    QCOMPARE(helper.value(QStringLiteral("scheme")).toString(), QStringLiteral("http"));
    QCOMPARE(helper.value(QStringLiteral("panelUrl")).toString(), QStringLiteral("http://127.0.0.1:%1/").arg(m_port));
    QCOMPARE(helper.value(QStringLiteral("allowedOrigins")).toArray(),
             QJsonArray::fromStringList(QStringLiteral(HELPER_ALLOWED_ORIGINS).split(QLatin1Char(' '))));
    QCOMPARE(helper.value(QStringLiteral("installation")).toString(), QStringLiteral("perMachine"));
    QCOMPARE(helper.value(QStringLiteral("controlPanel")).toBool(), true);
    QCOMPARE(helper.value(QStringLiteral("locked")).toObject(), QJsonObject());
    QCOMPARE(helper.value(QStringLiteral("policyFile")).toString(), KesHelper::AdminPolicy::path());
    QCOMPARE(helper.size(), 8);

    Settings().setValue(QStringLiteral("InstallScope"), QStringLiteral("perUser"));
    QCOMPARE(QJsonDocument::fromJson(config()).object().value(QStringLiteral("helper")).toObject()
                 .value(QStringLiteral("installation")).toString(),
             QStringLiteral("perUser"));
}

// A save changes no value the administrator's policy locks: the answer shows the policy's.
void TestApiConfig::lockedValuesSurviveASave()
{
    if (::geteuid() != 0)
        QSKIP("A policy file must belong to root");
    const QString policy = HelperTest::testRoot() + QLatin1String("/policy/locks.conf");
    qputenv(KesHelper::AdminPolicy::pathVariable, QFile::encodeName(policy));
    QVERIFY(writePolicy(policy, "[config]\nupdateInterval=-1\nbetaBuilds=true\ndisableCrashReports=true\n"
                                "cacheLimitMiB=2048\nallowedOrigins=https://intranet.example\n"));
    const auto restore = qScopeGuard([] {
        qunsetenv(KesHelper::AdminPolicy::pathVariable);
        KesHelper::AdminPolicy::reload();
    });

    const ParsedResponse answer = save("includeBetaBuilds=false&updateInterval=600&logLevel=5"
                                       "&updateUrlOverride=https%3A%2F%2Fu.example%2Ffeed.xml");
    QCOMPARE(answer.status, 200);
    const QJsonObject document = QJsonDocument::fromJson(answer.body).object();
    const QJsonObject shown = document.value(QStringLiteral("config")).toObject();
    QCOMPARE(shown.value(QStringLiteral("includeBetaBuilds")).toBool(), true);
    QCOMPARE(shown.value(QStringLiteral("updateInterval")).toString(), QStringLiteral("-1"));
    // What the policy leaves alone is saved.
    QCOMPARE(shown.value(QStringLiteral("logLevel")).toString(), QStringLiteral("5"));
    QCOMPARE(shown.value(QStringLiteral("updateUrlOverride")).toString(), QStringLiteral("https://u.example/feed.xml"));

    const Settings settings;
    QVERIFY(!settings.contains(QStringLiteral("config/updateInterval")));
    QVERIFY(!settings.contains(QStringLiteral("config/betaBuilds")));
    QCOMPARE(settings.updateInterval(), -1);
    QCOMPARE(document.value(QStringLiteral("helper")).toObject().value(QStringLiteral("locked")).toObject(),
             QJsonObject({{QStringLiteral("config/allowedOrigins"), QStringLiteral("https://intranet.example")},
                          {QStringLiteral("config/betaBuilds"), true},
                          {QStringLiteral("config/cacheLimitMiB"), 2048},
                          {QStringLiteral("config/disableCrashReports"), true},
                          {QStringLiteral("config/updateInterval"), -1}}));
}

// Each row gives a form and its effect twice: as stored and as shown in the answer. storedInterval
// is a QVariant so that an invalid one can stand for a key that does not exist.
void TestApiConfig::saveStoresClampedValues_data()
{
    QTest::addColumn<QByteArray>("form");
    QTest::addColumn<bool>("betaBuilds");
    QTest::addColumn<QVariant>("storedInterval");
    QTest::addColumn<QString>("shownInterval");
    QTest::addColumn<QString>("logLevel");
    QTest::addColumn<QString>("updateUrl");

    // Interval 10 is raised to 30 and level 9 lowered to 6. "TRUE" counts in upper case as well,
    // and an empty override leaves no updateUrl key.
    QTest::newRow("clamped") << QByteArray("includeBetaBuilds=TRUE&updateUrlOverride=&updateInterval=10&logLevel=9") << true
                             << QVariant(QStringLiteral("30")) << "30" << "6" << QString();
    // -1 is a value of its own and is not raised to 30 as 10 is.
    QTest::newRow("never check") << QByteArray("includeBetaBuilds=false&updateInterval=-1&logLevel=5") << false
                                 << QVariant(-1) << "-1" << "5" << QString();
    // Only a form of "true" switches beta builds on, so "yes" stores false. The percent-encoded
    // address must be stored decoded.
    QTest::newRow("interval 0 removes it")
        << QByteArray("includeBetaBuilds=yes&updateInterval=0&logLevel=4&updateUrlOverride=https%3A%2F%2Fu.example%2Ffeed.xml")
        << false << QVariant() << "" << "4" << "https://u.example/feed.xml";
}

void TestApiConfig::saveStoresClampedValues()
{
    QFETCH(QByteArray, form);
    QFETCH(bool, betaBuilds);
    QFETCH(QVariant, storedInterval);
    QFETCH(QString, shownInterval);
    QFETCH(QString, logLevel);
    QFETCH(QString, updateUrl);

    // The application object lives through all rows and its counter keeps growing, so the check at
    // the end is relative to this value.
    const int modifiedBefore = m_app->settingsModifiedCount;
    const ParsedResponse answer = save(form);
    QCOMPARE(answer.status, 200);
    QCOMPARE(answer.header("X-Powered-By"), QByteArray("Kestrovia"));

    const Settings settings;
    QCOMPARE(settings.value(QStringLiteral("config/betaBuilds")).toBool(), betaBuilds);
    QCOMPARE(settings.value(QStringLiteral("config/updateInterval")), storedInterval);
    QCOMPARE(settings.value(QStringLiteral("config/logLevel")).toString(), logLevel);
    // An empty override must remove the key or never write it; an empty string stored under it
    // would fail here.
    QCOMPARE(settings.contains(QStringLiteral("config/updateUrl")), !updateUrl.isEmpty());
    QCOMPARE(KesHelper::Logger::instance()->level(), logLevel.toInt());

    // The answer shows the values as stored.
    const QJsonObject shown = QJsonDocument::fromJson(answer.body).object().value(QStringLiteral("config")).toObject();
    QCOMPARE(shown.value(QStringLiteral("includeBetaBuilds")).toBool(), betaBuilds);
    QCOMPARE(shown.value(QStringLiteral("updateInterval")).toString(), shownInterval);
    QCOMPARE(shown.value(QStringLiteral("logLevel")).toString(), logLevel);
    QCOMPARE(shown.value(QStringLiteral("updateUrlOverride")).toString(), updateUrl);
    // A separate GET must give the same "config" object as the answer to the POST.
    QCOMPARE(QJsonDocument::fromJson(config()).object().value(QStringLiteral("config")).toObject(), shown);
    // The notification may come after the answer, so this polls with the event loop running.
    QTRY_COMPARE(m_app->settingsModifiedCount, modifiedBefore + 1);
}

// Fields missing from a form are not left as they were: beta builds become false, the interval key
// goes and the level becomes 0. The two values set first differ from that outcome, so the reset
// can be seen.
void TestApiConfig::saveWithoutFieldsResetsEverything()
{
    Settings().setBetaBuilds(true);
    Settings().setUpdateInterval(QStringLiteral("600"));
    QCOMPARE(save(QByteArray()).status, 200);
    const Settings settings;
    QCOMPARE(settings.value(QStringLiteral("config/betaBuilds")).toBool(), false);
    QVERIFY(!settings.contains(QStringLiteral("config/updateInterval")));
    QCOMPARE(settings.value(QStringLiteral("config/logLevel")).toString(), QStringLiteral("0"));
    // Level 0 writes nothing, not even errors.
    QCOMPARE(KesHelper::Logger::instance()->level(), 0);
    const QString before = ApiTest::logText();
    KesHelper::logFatal() << "not written";
    QCOMPARE(ApiTest::logText(), before);
}

void TestApiConfig::labelsInTheUsersLanguage_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("sectionUpdates");
    QTest::addColumn<QString>("saveSettings");

    QTest::addColumn<QString>("saveSuccess");

    QTest::newRow("German") << "de" << "Kestrovia Helper Einstellungen" << "Aktualisierungen" << "Einstellungen speichern"
                            << "Die Einstellungen wurden gespeichert.";
    QTest::newRow("French") << "fr" << "Panneau de configuration de Kestrovia Helper" << QString::fromUtf8("Mises \xc3\xa0 jour")
                            << QString::fromUtf8("Enregistrer les param\xc3\xa8tres")
                            << QString::fromUtf8("Les param\xc3\xa8tres ont \xc3\xa9t\xc3\xa9 enregistr\xc3\xa9s.");
}

void TestApiConfig::labelsInTheUsersLanguage()
{
    QFETCH(QString, language);
    QFETCH(QString, title);
    QFETCH(QString, sectionUpdates);
    QFETCH(QString, saveSettings);
    QFETCH(QString, saveSuccess);

    QTranslator translator;
    QVERIFY(translator.load(QStringLiteral(":/translations/helper_") + language + QStringLiteral(".qm")));
    QCoreApplication::installTranslator(&translator);
    const QByteArray body = config();
    QCoreApplication::removeTranslator(&translator);

    const QJsonObject strings = QJsonDocument::fromJson(body).object().value(QStringLiteral("strings")).toObject();
    QCOMPARE(strings.size(), 40);
    QCOMPARE(strings.value(QStringLiteral("kestroviaHelperControlPanel")).toString(), title);
    QCOMPARE(strings.value(QStringLiteral("sectionVersion")).toString(), QStringLiteral("Version"));
    QCOMPARE(strings.value(QStringLiteral("sectionUpdates")).toString(), sectionUpdates);
    QCOMPARE(strings.value(QStringLiteral("saveSettings")).toString(), saveSettings);
    QCOMPARE(strings.value(QStringLiteral("saveSuccess")).toString(), saveSuccess);
    QCOMPARE(strings.value(QStringLiteral("language")).toString(), language);
    QVERIFY(body.contains("\n\"kestroviaHelperControlPanel\": \"" + title.toUtf8() + "\",\n\"sectionVersion\": \"Version\",\n"));
}

HELPER_TEST_MAIN(TestApiConfig)

#include "tst_apiconfig.moc"
