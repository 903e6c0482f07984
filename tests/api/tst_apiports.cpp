#include <QScopeGuard>
#include <QTcpServer>
#include <QtTest>

#include <memory>

#include "apicontroller.h"
#include "logger.h"
#include "apitestsupport.h"
#include "portrange.h"
#include "rawhttpclient.h"
#include "standinapplication.h"
#include "testenvironment.h"

using HelperTest::ParsedResponse;
using HelperTest::RawHttpClient;

// The listener's port range: 17210..17219 or what KESTROVIA_HELPER_PORT_RANGE gives, and every
// port of it taken.
class TestApiPorts : public QObject
{
    Q_OBJECT

private slots:
    void rangeFromTheEnvironment_data();
    void rangeFromTheEnvironment();
    void allPortsTakenIsAnErrorAndRetried();
};

void TestApiPorts::rangeFromTheEnvironment_data()
{
    QTest::addColumn<QByteArray>("value"); // null: unset
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("last");
    QTest::addColumn<bool>("warned");

    QTest::newRow("unset") << QByteArray() << 17210 << 17219 << false;
    QTest::newRow("empty") << QByteArray("") << 17210 << 17219 << false;
    QTest::newRow("range") << QByteArray("24000-24009") << 24000 << 24009 << false;
    QTest::newRow("with spaces") << QByteArray(" 24000 - 24002 ") << 24000 << 24002 << false;
    QTest::newRow("one port") << QByteArray("24005") << 24005 << 24005 << false;
    QTest::newRow("the whole port space") << QByteArray("1-65535") << 1 << 65535 << false;
    // A rejected value is dropped whole: 0-10 gives 17210..17219, not a range with one end
    // repaired, and it leaves one warning.
    QTest::newRow("backwards") << QByteArray("24009-24000") << 17210 << 17219 << true;
    QTest::newRow("port 0") << QByteArray("0-10") << 17210 << 17219 << true;
    QTest::newRow("past the last port") << QByteArray("65530-65536") << 17210 << 17219 << true;
    QTest::newRow("three parts") << QByteArray("1-2-3") << 17210 << 17219 << true;
    QTest::newRow("open end") << QByteArray("24000-") << 17210 << 17219 << true;
    QTest::newRow("no number") << QByteArray("ports") << 17210 << 17219 << true;
}

void TestApiPorts::rangeFromTheEnvironment()
{
    QFETCH(QByteArray, value);
    QFETCH(int, first);
    QFETCH(int, last);
    QFETCH(bool, warned);

    const QByteArray saved = qgetenv("KESTROVIA_HELPER_PORT_RANGE");
    const auto restore = qScopeGuard([&saved] { qputenv("KESTROVIA_HELPER_PORT_RANGE", saved); });
    if (value.isNull())
        qunsetenv("KESTROVIA_HELPER_PORT_RANGE");
    else
        qputenv("KESTROVIA_HELPER_PORT_RANGE", value);
    const int warnings = ApiTest::countInLog(
        QStringLiteral("WARN: Bad value of KESTROVIA_HELPER_PORT_RANGE ignored: "));
    const KesHelper::PortRange range = KesHelper::PortRange::fromEnvironment();
    QCOMPARE(range.first, first);
    QCOMPARE(range.last, last);
    QCOMPARE(ApiTest::countInLog(QStringLiteral("WARN: Bad value of KESTROVIA_HELPER_PORT_RANGE ignored: ")
                                 + QString::fromLatin1(value.trimmed()) + QLatin1String(" -- using 17210..17219 \n")),
             warned ? 1 : 0);
    QCOMPARE(ApiTest::countInLog(QStringLiteral("WARN: Bad value of KESTROVIA_HELPER_PORT_RANGE ignored: ")),
             warnings + (warned ? 1 : 0));
}

void TestApiPorts::allPortsTakenIsAnErrorAndRetried()
{
    // The test's own range; ports this test cannot take are in use by someone else: taken all the same.
    const HelperTest::PortBlock range = HelperTest::portRange();
    std::vector<std::unique_ptr<QTcpServer>> takers;
    QTcpServer *freed = nullptr;
    for (int port = range.first; port <= range.last; ++port) {
        takers.push_back(std::make_unique<QTcpServer>());
        if (takers.back()->listen(QHostAddress::LocalHost, quint16(port)) && !freed && port >= range.first + 3)
            freed = takers.back().get();
    }
    if (!freed)
        QSKIP("None of the last seven ports of the range can be taken on this machine");
    const quint16 freedPort = freed->serverPort();
    // The retry rounds show only at debug level.
    KesHelper::Logger::instance()->setLevel(KesHelper::LogDebug);

    StandInApplication app;
    KesHelper::ApiWorker::Limits limits;
    limits.portRetryMs = 200;
    KesHelper::ApiController controller(&app, limits);
    controller.start();
    const QString error = QStringLiteral("ERROR: No port of 127.0.0.1:%1..%2 is free -- trying again every 0.2 s \n")
                              .arg(range.first)
                              .arg(range.last);
    QTRY_COMPARE(ApiTest::countInLog(error), 1);
    for (int port = range.first; port <= range.last; ++port)
        QCOMPARE(ApiTest::countInLog(QStringLiteral("INFO: Trying port 127.0.0.1:%1 \n").arg(port)), 1);
    // Two more rounds, quietly: no second error, their attempts at debug level.
    const QString retried = QStringLiteral("DEBUG: Trying port 127.0.0.1:%1 \n").arg(range.last);
    QTRY_VERIFY(ApiTest::countInLog(retried) >= 2);
    QCOMPARE(ApiTest::countInLog(error), 1);
    QCOMPARE(ApiTest::listeningLines(), 0);

    freed->close();
    QCOMPARE(ApiTest::waitForListening(0), freedPort);
    QCOMPARE(ParsedResponse::parse(RawHttpClient::exchange(freedPort,
                                                           "GET /api/v1/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))
                 .status,
             200);
    QCOMPARE(ApiTest::countInLog(error), 1);
    QCOMPARE(ApiTest::countInLog(QStringLiteral("INFO: Trying port ")), 10);
}

HELPER_TEST_MAIN(TestApiPorts)

#include "tst_apiports.moc"
