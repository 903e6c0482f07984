#include <QTranslator>
#include <QtTest>

#include <memory>

#include "apicontroller.h"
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
           "\"logLevel\": \"Log Level\"\n"
           "}}";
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
    void saveStoresClampedValues_data();
    void saveStoresClampedValues();
    void saveWithoutFieldsResetsEverything();
    void labelsInTheUsersLanguage_data();
    void labelsInTheUsersLanguage();

private:
    QByteArray config();
    ParsedResponse save(const QByteArray &form);

    std::unique_ptr<StandInApplication> m_app;
    std::unique_ptr<KesHelper::ApiController> m_controller;
    quint16 m_port = 0;
};

void TestApiConfig::initTestCase()
{
    m_app = std::make_unique<StandInApplication>();
    m_controller = std::make_unique<KesHelper::ApiController>(m_app.get(), KesHelper::ApiController::settingsOnly);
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
        + englishStrings();
    QCOMPARE(answer.body, expected);
    QVERIFY(QJsonDocument::fromJson(answer.body).isObject());
}

void TestApiConfig::saveStoresClampedValues_data()
{
    QTest::addColumn<QByteArray>("form");
    QTest::addColumn<bool>("betaBuilds");
    QTest::addColumn<QVariant>("storedInterval");
    QTest::addColumn<QString>("shownInterval");
    QTest::addColumn<QString>("logLevel");
    QTest::addColumn<QString>("updateUrl");

    QTest::newRow("clamped") << QByteArray("includeBetaBuilds=TRUE&updateUrlOverride=&updateInterval=10&logLevel=9") << true
                             << QVariant(QStringLiteral("30")) << "30" << "6" << QString();
    QTest::newRow("never check") << QByteArray("includeBetaBuilds=false&updateInterval=-1&logLevel=5") << false
                                 << QVariant(-1) << "-1" << "5" << QString();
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

    const int modifiedBefore = m_app->settingsModifiedCount;
    const ParsedResponse answer = save(form);
    QCOMPARE(answer.status, 200);
    QCOMPARE(answer.header("X-Powered-By"), QByteArray("Kestrovia"));

    const Settings settings;
    QCOMPARE(settings.value(QStringLiteral("config/betaBuilds")).toBool(), betaBuilds);
    QCOMPARE(settings.value(QStringLiteral("config/updateInterval")), storedInterval);
    QCOMPARE(settings.value(QStringLiteral("config/logLevel")).toString(), logLevel);
    QCOMPARE(settings.contains(QStringLiteral("config/updateUrl")), !updateUrl.isEmpty());
    QCOMPARE(KesHelper::Logger::instance()->level(), logLevel.toInt());

    // The answer shows the values as stored.
    const QJsonObject shown = QJsonDocument::fromJson(answer.body).object().value(QStringLiteral("config")).toObject();
    QCOMPARE(shown.value(QStringLiteral("includeBetaBuilds")).toBool(), betaBuilds);
    QCOMPARE(shown.value(QStringLiteral("updateInterval")).toString(), shownInterval);
    QCOMPARE(shown.value(QStringLiteral("logLevel")).toString(), logLevel);
    QCOMPARE(shown.value(QStringLiteral("updateUrlOverride")).toString(), updateUrl);
    QCOMPARE(QJsonDocument::fromJson(config()).object().value(QStringLiteral("config")).toObject(), shown);
    QTRY_COMPARE(m_app->settingsModifiedCount, modifiedBefore + 1);
}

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

    QTest::newRow("German") << "de" << "Kestrovia Helper Einstellungen" << "Updates" << "Einstellungen speichern";
    QTest::newRow("French") << "fr" << QString::fromUtf8("Panneau de contr\xc3\xb4le d'aide Kestrovia")
                            << QString::fromUtf8("Mises \xc3\xa0 jour") << QString::fromUtf8("Sauvegarder les param\xc3\xa8tres");
}

void TestApiConfig::labelsInTheUsersLanguage()
{
    QFETCH(QString, language);
    QFETCH(QString, title);
    QFETCH(QString, sectionUpdates);
    QFETCH(QString, saveSettings);

    QTranslator translator;
    QVERIFY(translator.load(QStringLiteral(":/translations/helper_") + language + QStringLiteral(".qm")));
    QCoreApplication::installTranslator(&translator);
    const QByteArray body = config();
    QCoreApplication::removeTranslator(&translator);

    const QJsonObject strings = QJsonDocument::fromJson(body).object().value(QStringLiteral("strings")).toObject();
    QCOMPARE(strings.size(), 13);
    QCOMPARE(strings.value(QStringLiteral("kestroviaHelperControlPanel")).toString(), title);
    QCOMPARE(strings.value(QStringLiteral("sectionVersion")).toString(), QStringLiteral("Version"));
    QCOMPARE(strings.value(QStringLiteral("sectionUpdates")).toString(), sectionUpdates);
    QCOMPARE(strings.value(QStringLiteral("saveSettings")).toString(), saveSettings);
    QCOMPARE(strings.value(QStringLiteral("saveSuccess")).toString(), QStringLiteral("Helper settings updated."));
    QVERIFY(body.contains("\n\"kestroviaHelperControlPanel\": \"" + title.toUtf8() + "\",\n\"sectionVersion\": \"Version\",\n"));
}

HELPER_TEST_MAIN(TestApiConfig)

#include "tst_apiconfig.moc"
