#include <QTcpServer>
#include <QtTest>

#include <memory>

#include "apicontroller.h"
#include "logger.h"
#include "apitestsupport.h"
#include "rawhttpclient.h"
#include "standinapplication.h"
#include "testenvironment.h"

using HelperTest::ParsedResponse;
using HelperTest::RawHttpClient;

// The listener when every port of its range is taken.
class TestApiPorts : public QObject
{
    Q_OBJECT

private slots:
    void allPortsTakenIsAnErrorAndRetried();
};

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
    QCOMPARE(ParsedResponse::parse(RawHttpClient::exchange(freedPort, "GET /api/v1/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))
                 .status,
             200);
    QCOMPARE(ApiTest::countInLog(error), 1);
    QCOMPARE(ApiTest::countInLog(QStringLiteral("INFO: Trying port ")), 10);
}

HELPER_TEST_MAIN(TestApiPorts)

#include "tst_apiports.moc"
