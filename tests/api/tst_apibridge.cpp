#include <QRegularExpression>
#include <QtTest>

#include <memory>

#include "api/apicontroller.h"
#include "apitestsupport.h"
#include "rawhttpclient.h"
#include "standinapplication.h"
#include "testenvironment.h"

using HelperTest::ParsedResponse;
using HelperTest::RawHttpClient;

namespace {

QByteArray get(const QByteArray &target)
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

QByteArray post(const QByteArray &target, const QByteArray &body)
{
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

} // namespace

// Requests that wait for the application object: admission, ids, held connections, late replies.
class TestApiBridge : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void launchFormVariables_data();
    void launchFormVariables();
    void admissionOfFivePendingRequests();
    void replyAfterTheConnectionClosed();
    void requestIdsWrapAround();
    void idleHeldRequestIsClosedAfter30Seconds();

private:
    std::unique_ptr<StandInApplication> m_app;
    std::unique_ptr<KesHelper::ApiController> m_controller;
    quint16 m_port = 0;
};

void TestApiBridge::initTestCase()
{
    m_app = std::make_unique<StandInApplication>();
    m_controller = std::make_unique<KesHelper::ApiController>(m_app.get());
    m_controller->start();
    m_port = ApiTest::waitForListening(0);
    QVERIFY(m_port != 0);
}

void TestApiBridge::cleanupTestCase()
{
    m_controller.reset();
}

void TestApiBridge::init()
{
    m_app->answerAtOnce = true;
    m_app->resultCode = 0;
    m_app->resultText = QString();
    m_app->requests.clear();
}

void TestApiBridge::launchFormVariables_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QString>("manifestUrl");
    QTest::addColumn<QString>("app");
    QTest::addColumn<QString>("args");
    QTest::addColumn<QString>("taskId");
    QTest::addColumn<int>("heartbeat");

    QTest::newRow("query")
        << get("/api/v1/launch?url=https%3A%2F%2Fm.example%2Fa.xml&app=Viewer&cla=-x+1&taskId=T1&heartbeat=30")
        << "https://m.example/a.xml" << "Viewer" << "-x 1" << "T1" << 30;
    QTest::newRow("body as form data")
        << post("/api/v1/launch", "app=Viewer&cla=%22quoted%22&taskId=T2&heartbeat=5") << QString() << "Viewer"
        << "\"quoted\"" << "T2" << 5;
    QTest::newRow("query wins over body, names without case")
        << post("/api/v1/launch?APP=FromQuery&taskid=T3", "app=FromBody&heartbeat=7") << QString() << "FromQuery"
        << QString() << "T3" << 7;
    QTest::newRow("negative heartbeat is 0") << get("/api/v1/launch?taskId=T4&heartbeat=-5") << QString() << QString()
                                             << QString() << "T4" << 0;
    QTest::newRow("heartbeat that is no number is 0")
        << get("/api/v1/launch?taskId=T5&heartbeat=abc") << QString() << QString() << QString() << "T5" << 0;
    QTest::newRow("UTF-8") << get("/api/v1/launch?taskId=T6&cla=%C3%A9t%C3%A9") << QString() << QString()
                           << QString::fromUtf8("\xc3\xa9t\xc3\xa9") << "T6" << 0;
    QTest::newRow("long value keeps its first 1023 bytes")
        << get("/api/v1/launch?taskId=T7&cla=" + QByteArray(3000, 'a')) << QString() << QString()
        << QString(1023, QLatin1Char('a')) << "T7" << 0;
    QTest::newRow("no task id: a new UUID") << get("/api/v1/launch?app=A") << QString() << "A" << QString()
                                            << QString() << 0;
}

void TestApiBridge::launchFormVariables()
{
    QFETCH(QByteArray, request);
    QFETCH(QString, manifestUrl);
    QFETCH(QString, app);
    QFETCH(QString, args);
    QFETCH(QString, taskId);
    QFETCH(int, heartbeat);

    const ParsedResponse answer = ParsedResponse::parse(RawHttpClient::exchange(m_port, request));
    QCOMPARE(answer.status, 200);
    QCOMPARE(m_app->requests.size(), 1);
    const StandInApplication::Request &launch = m_app->requests.first();
    QCOMPARE(launch.kind, int(StandInApplication::Launch));
    QCOMPARE(launch.manifestUrl, manifestUrl);
    QCOMPARE(launch.app, app);
    QCOMPARE(launch.args, args);
    QCOMPARE(launch.heartbeat, heartbeat);
    if (taskId.isEmpty()) {
        static const QRegularExpression uuid(
            QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
        QVERIFY2(uuid.match(launch.taskId).hasMatch(), qPrintable(launch.taskId));
    } else {
        QCOMPARE(launch.taskId, taskId);
    }
    // The stand-in answers with the task id, as a successful launch does.
    QCOMPARE(answer.body, "{\"data\": {\"code\": 0, \"taskId\": \"" + launch.taskId.toUtf8() + "\"}}");
    QVERIFY(ApiTest::logText().contains(QLatin1String("INFO: emit launchRequest for requestId: ")
                                        + QString::number(launch.requestId) + QLatin1String(" \n")));
}

void TestApiBridge::admissionOfFivePendingRequests()
{
    m_app->answerAtOnce = false;
    std::vector<std::unique_ptr<RawHttpClient>> held;
    const QByteArray targets[] = {"/api/v1/launch?taskId=a", "/api/v1/tasks/b/heartbeat", "/api/v1/tasks/c",
                                  "/api/v1/launch?taskId=d", "/api/v1/tasks"};
    for (const QByteArray &target : targets) {
        held.push_back(std::make_unique<RawHttpClient>());
        QVERIFY(held.back()->connectTo(m_port));
        held.back()->send(get(target));
    }
    QTRY_COMPARE(m_app->requests.size(), 5);

    const int launchRejections = ApiTest::countInLog(QStringLiteral("ERROR: Too many launch requests queued -- rejecting with 429 \n"));
    const int heartbeatRejections = ApiTest::countInLog(QStringLiteral("ERROR: Too many requests queued -- rejecting with 429 \n"));
    const int statusRejections = ApiTest::countInLog(QStringLiteral("ERROR: Too many requests queued -- rejecting with 503 \n"));
    QCOMPARE(RawHttpClient::exchange(m_port, get("/api/v1/launch?taskId=e")),
             ApiTest::chunked("HTTP/1.1 429 Server Error\r\nAccess-Control-Allow-Origin: *\r\n", "429 Too Many Requests"));
    QCOMPARE(RawHttpClient::exchange(m_port, get("/api/v1/tasks/e/heartbeat")),
             ApiTest::chunked("HTTP/1.1 429 Server Error\r\nAccess-Control-Allow-Origin: *\r\n", "429 Too Many Requests"));
    QCOMPARE(RawHttpClient::exchange(m_port, get("/api/v1/tasks/e")),
             ApiTest::chunked("HTTP/1.1 503 Server Error\r\nAccess-Control-Allow-Origin: *\r\n", "503 Service Unavailable"));
    QCOMPARE(ApiTest::countInLog(QStringLiteral("ERROR: Too many launch requests queued -- rejecting with 429 \n")), launchRejections + 1);
    QCOMPARE(ApiTest::countInLog(QStringLiteral("ERROR: Too many requests queued -- rejecting with 429 \n")), heartbeatRejections + 1);
    QCOMPARE(ApiTest::countInLog(QStringLiteral("ERROR: Too many requests queued -- rejecting with 503 \n")), statusRejections + 1);
    // Nothing of the refused requests reached the application object.
    QCOMPARE(m_app->requests.size(), 5);

    // Answers go to their own connections, in any order; each answer frees a place.
    m_app->answer(m_app->requests.at(2), 0, QStringLiteral("{\"c\": 1}"));
    QCOMPARE(ParsedResponse::parse(held[2]->readResponse()).body, QByteArray("{\"c\": 1}"));
    m_app->answer(m_app->requests.at(0), 0, QStringLiteral("a"));
    QCOMPARE(ParsedResponse::parse(held[0]->readResponse()).body, QByteArray("{\"data\": {\"code\": 0, \"taskId\": \"a\"}}"));
    RawHttpClient admitted;
    QVERIFY(admitted.connectTo(m_port));
    admitted.send(get("/api/v1/tasks/f/heartbeat"));
    QTRY_COMPARE(m_app->requests.size(), 6);
    QCOMPARE(m_app->requests.last().taskId, QStringLiteral("f"));

    for (int i : {1, 3, 4, 5})
        m_app->answer(m_app->requests.at(i), 0, QStringLiteral("done"));
    for (int i : {1, 3, 4})
        QCOMPARE(ParsedResponse::parse(held[size_t(i)]->readResponse()).status, 200);
    QCOMPARE(ParsedResponse::parse(admitted.readResponse()).body, QByteArray("{\"data\": {\"code\": 0, \"msg\": \"done\"}}"));
}

void TestApiBridge::replyAfterTheConnectionClosed()
{
    m_app->answerAtOnce = false;
    std::vector<std::unique_ptr<RawHttpClient>> held;
    for (int i = 0; i < 5; ++i) {
        held.push_back(std::make_unique<RawHttpClient>());
        QVERIFY(held.back()->connectTo(m_port));
        held.back()->send(get("/api/v1/tasks/t" + QByteArray::number(i) + "/heartbeat"));
    }
    QTRY_COMPARE(m_app->requests.size(), 5);
    const StandInApplication::Request gone = m_app->requests.first();
    held.front().reset();

    // Once the closed connection has released its place, a new request is admitted.
    RawHttpClient late;
    QVERIFY(QTest::qWaitFor([&] {
        const QByteArray answer = RawHttpClient::exchange(m_port, get("/api/v1/version"));
        late.socket().abort();
        if (!late.connectTo(m_port))
            return false;
        late.send(get("/api/v1/tasks/late/heartbeat"));
        return QTest::qWaitFor([&] { return m_app->requests.size() == 6; }, 200) && answer.startsWith("HTTP/1.1 200");
    }, 10000));

    const QString line = QStringLiteral("ERROR: Cannot provide response for requestId %1 \n").arg(gone.requestId);
    QCOMPARE(ApiTest::countInLog(line), 0);
    m_app->answer(gone, 0, QStringLiteral("too late"));
    QTRY_COMPARE(ApiTest::countInLog(line), 1);
    // The other held requests are untouched and still get their own answers.
    for (int i = 1; i < 6; ++i)
        m_app->answer(m_app->requests.at(i), 0, QStringLiteral("answer %1").arg(i));
    for (int i = 1; i < 5; ++i)
        QCOMPARE(ParsedResponse::parse(held[size_t(i)]->readResponse()).body,
                 QStringLiteral("{\"data\": {\"code\": 0, \"msg\": \"answer %1\"}}").arg(i).toUtf8());
    QCOMPARE(ParsedResponse::parse(late.readResponse()).body, QByteArray("{\"data\": {\"code\": 0, \"msg\": \"answer 5\"}}"));
}

void TestApiBridge::requestIdsWrapAround()
{
    // Every held request takes an id; after 65535 the next one is 1 again.
    RawHttpClient client;
    QVERIFY(client.connectTo(m_port));
    const int total = 65536 + 2;
    const int batch = 500;
    int answers = 0;
    for (int sent = 0; sent < total; sent += batch) {
        const int count = std::min(batch, total - sent);
        QByteArray requests;
        for (int i = 0; i < count; ++i)
            requests += "GET /api/v1/tasks/x/heartbeat HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        client.send(requests);
        QVERIFY(ApiTest::waitUntil([&] {
            while (!client.readResponse(0).isEmpty())
                ++answers;
            return answers == sent + count;
        }, 30000));
    }
    QCOMPARE(m_app->requests.size(), total);
    QList<int> ids;
    for (const auto &request : qAsConst(m_app->requests))
        ids.append(request.requestId);
    const int offset = ids.indexOf(65535);
    QVERIFY(offset >= 0);
    QCOMPARE(ids.value(offset + 1), 1);
    QCOMPARE(ids.value(offset + 2), 2);
    for (int i = 1; i < ids.size(); ++i)
        QVERIFY(ids[i] == ids[i - 1] + 1 || (ids[i - 1] == 65535 && ids[i] == 1));
}

void TestApiBridge::idleHeldRequestIsClosedAfter30Seconds()
{
    m_app->answerAtOnce = false;
    RawHttpClient client;
    QVERIFY(client.connectTo(m_port));
    QElapsedTimer elapsed;
    elapsed.start();
    client.send(get("/api/v1/launch?taskId=slow"));
    QTRY_COMPARE(m_app->requests.size(), 1);
    QVERIFY(client.waitForClosed(45000));
    QVERIFY2(elapsed.elapsed() >= 29000, qPrintable(QString::number(elapsed.elapsed())));
    QCOMPARE(client.received(), QByteArray());
    m_app->answer(m_app->requests.first(), 0, QStringLiteral("slow"));
    QTRY_COMPARE(ApiTest::countInLog(QStringLiteral("ERROR: Cannot provide response for requestId %1 \n")
                                         .arg(m_app->requests.first().requestId)),
                 1);
}

HELPER_TEST_MAIN(TestApiBridge)

#include "tst_apibridge.moc"
