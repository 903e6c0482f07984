#include <QRegularExpression>
#include <QtTest>

#include <memory>
#include <thread>

#include "apicontroller.h"
#include "apitestsupport.h"
#include "rawhttpclient.h"
#include "standinapplication.h"
#include "testenvironment.h"

using HelperTest::ParsedResponse;
using HelperTest::RawHttpClient;
using HelperTest::nativeToolHeader;

namespace {

QByteArray get(const QByteArray &target)
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + nativeToolHeader + "\r\n";
}

QByteArray post(const QByteArray &target, const QByteArray &body)
{
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + nativeToolHeader + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

const QByteArray tooManyLaunches = "ERROR: Too many launch requests queued -- rejecting with 429 \n";
const QByteArray tooManyWith429 = "ERROR: Too many requests queued -- rejecting with 429 \n";
const QByteArray tooManyWith503 = "ERROR: Too many requests queued -- rejecting with 503 \n";

int countInLog(const QByteArray &line)
{
    return ApiTest::countInLog(QString::fromUtf8(line));
}

// The API with limits of its own and its own stand-in application object (the replies of a
// shared one would reach both workers).
struct OwnApi
{
    StandInApplication app;
    std::unique_ptr<KesHelper::ApiController> controller;
    quint16 port = 0;

    bool start(const KesHelper::ApiWorker::Limits &limits)
    {
        const int before = ApiTest::listeningLines();
        controller = std::make_unique<KesHelper::ApiController>(&app, limits);
        controller->start();
        port = ApiTest::waitForListening(before);
        return port != 0;
    }
};

} // namespace

// Requests that wait for the backend: admission, replies from any thread, held connections, late replies.
class TestApiBridge : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void launchFormVariables_data();
    void launchFormVariables();
    void launchArgumentRefusals_data();
    void launchArgumentRefusals();
    void launchesAndShortRequestsAreAdmittedApart();
    void replyAfterTheConnectionClosed();
    void answerAfterThePeerEndedItsInput_data();
    void answerAfterThePeerEndedItsInput();
    void replyFromAnyThreadOnce();
    void heldRequestOutlivesTheIdleLimit();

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
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("taskId");
    QTest::addColumn<int>("heartbeat");

    const QStringList none;
    QTest::newRow("query")
        << get("/api/v1/launch?url=https%3A%2F%2Fm.example%2Fa.xml&app=Viewer&cla=-x+1&taskId=T1&heartbeat=30")
        << "https://m.example/a.xml" << "Viewer" << QStringList {"-x", "1"} << "T1" << 30;
    QTest::newRow("body as form data")
        << post("/api/v1/launch", "app=Viewer&cla=%22quoted%22&taskId=T2&heartbeat=5") << QString() << "Viewer"
        << QStringList {"\"quoted\""} << "T2" << 5;
    QTest::newRow("query wins over body, names without case")
        << post("/api/v1/launch?APP=FromQuery&taskid=T3", "app=FromBody&heartbeat=7") << QString() << "FromQuery"
        << none << "T3" << 7;
    QTest::newRow("negative heartbeat is 0") << get("/api/v1/launch?taskId=T4&heartbeat=-5") << QString() << QString()
                                             << none << "T4" << 0;
    QTest::newRow("heartbeat that is no number is 0")
        << get("/api/v1/launch?taskId=T5&heartbeat=abc") << QString() << QString() << none << "T5" << 0;
    QTest::newRow("UTF-8") << get("/api/v1/launch?taskId=T6&cla=%C3%A9t%C3%A9") << QString() << QString()
                           << QStringList {QString::fromUtf8("\xc3\xa9t\xc3\xa9")} << "T6" << 0;
    QTest::newRow("long value keeps its first 1023 bytes")
        << get("/api/v1/launch?taskId=T7&cla=" + QByteArray(3000, 'a')) << QString() << QString()
        << QStringList {QString(1023, QLatin1Char('a'))} << "T7" << 0;
    QTest::newRow("no task id: a new UUID") << get("/api/v1/launch?app=A") << QString() << "A" << none
                                            << QString() << 0;

    // cla is split at every single space; an empty one is no argument at all.
    QTest::newRow("cla with two spaces: an empty middle argument")
        << get("/api/v1/launch?taskId=C1&cla=a++b") << QString() << QString() << QStringList {"a", "", "b"} << "C1" << 0;
    QTest::newRow("cla with a space at each end")
        << get("/api/v1/launch?taskId=C2&cla=+a+") << QString() << QString() << QStringList {"", "a", ""} << "C2" << 0;
    QTest::newRow("empty cla: no argument") << get("/api/v1/launch?taskId=C3&cla=") << QString() << QString() << none
                                            << "C3" << 0;

    // arg, repeated: one argument each, exactly as sent, in order.
    QTest::newRow("arg in the query")
        << get("/api/v1/launch?taskId=A1&arg=a+b&arg=%22x%20y%22&arg=&arg=%C3%A9t%C3%A9&arg=%27%5C%26%3D")
        << QString() << QString()
        << QStringList {"a b", "\"x y\"", "", QString::fromUtf8("\xc3\xa9t\xc3\xa9"), "'\\&="} << "A1" << 0;
    QTest::newRow("arg in the body") << post("/api/v1/launch", "taskId=A2&arg=2&arg=1&arg=") << QString() << QString()
                                     << QStringList {"2", "1", ""} << "A2" << 0;
    QTest::newRow("arg of the query wins over those of the body, names without case")
        << post("/api/v1/launch?taskId=A3&ARG=q1&Arg=q2", "arg=b1") << QString() << QString() << QStringList {"q1", "q2"}
        << "A3" << 0;
    QTest::newRow("one empty arg") << get("/api/v1/launch?taskId=A4&arg=") << QString() << QString() << QStringList {""}
                                   << "A4" << 0;
    QTest::newRow("a bare arg without = is none") << get("/api/v1/launch?taskId=A5&arg&arg=x") << QString() << QString()
                                                  << QStringList {"x"} << "A5" << 0;
    QTest::newRow("an arg of 1023 bytes") << get("/api/v1/launch?taskId=A6&arg=" + QByteArray(1023, 'b')) << QString()
                                          << QString() << QStringList {QString(1023, QLatin1Char('b'))} << "A6" << 0;
    QByteArray many;
    QStringList manyArgs;
    for (int i = 0; i < 256; ++i) {
        many += "&arg=" + QByteArray::number(i);
        manyArgs << QString::number(i);
    }
    QTest::newRow("256 arg") << post("/api/v1/launch", "taskId=A7" + many) << QString() << QString() << manyArgs << "A7" << 0;
}

void TestApiBridge::launchFormVariables()
{
    QFETCH(QByteArray, request);
    QFETCH(QString, manifestUrl);
    QFETCH(QString, app);
    QFETCH(QStringList, args);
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

void TestApiBridge::launchArgumentRefusals_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("cla and arg") << get("/api/v1/launch?taskId=R1&cla=a&arg=b")
                                 << QByteArray("{\"data\": {\"code\": 1002, \"msg\": \"Invalid arguments: both cla and arg sent\"}}");
    QTest::newRow("empty cla and arg") << get("/api/v1/launch?taskId=R2&arg=b&cla=")
                                       << QByteArray("{\"data\": {\"code\": 1002, \"msg\": \"Invalid arguments: both cla and arg sent\"}}");
    QTest::newRow("cla in the body, arg in the query")
        << post("/api/v1/launch?arg=b", "taskId=R3&cla=a")
        << QByteArray("{\"data\": {\"code\": 1002, \"msg\": \"Invalid arguments: both cla and arg sent\"}}");
    QByteArray many;
    for (int i = 0; i < 257; ++i)
        many += "&arg=" + QByteArray::number(i);
    QTest::newRow("257 arg") << post("/api/v1/launch", "taskId=R4" + many)
                             << QByteArray("{\"data\": {\"code\": 1002, \"msg\": \"Invalid arguments: more than 256 arg\"}}");
    QTest::newRow("an arg of 1024 bytes")
        << get("/api/v1/launch?taskId=R5&arg=x&arg=" + QByteArray(1024, 'b'))
        << QByteArray("{\"data\": {\"code\": 1002, \"msg\": \"Invalid arguments: an arg longer than 1023 bytes\"}}");
}

void TestApiBridge::launchArgumentRefusals()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, body);

    const int refusals = ApiTest::countInLog(QStringLiteral("ERROR: Launch refused: "));
    const ParsedResponse answer = ParsedResponse::parse(RawHttpClient::exchange(m_port, request));
    QCOMPARE(answer.status, 500);
    QCOMPARE(answer.header("Content-Type"), QByteArray("application/json"));
    QCOMPARE(answer.header("Access-Control-Allow-Origin"), QByteArray("*"));
    QCOMPARE(answer.body, body);
    // Refused before the application object hears of it: nothing is fetched or started.
    QVERIFY(m_app->requests.isEmpty());
    QCOMPARE(ApiTest::countInLog(QStringLiteral("ERROR: Launch refused: ")), refusals + 1);
}

void TestApiBridge::launchesAndShortRequestsAreAdmittedApart()
{
    m_app->answerAtOnce = false;
    using Clients = std::vector<std::unique_ptr<RawHttpClient>>;
    const auto hold = [&](Clients &clients, const QByteArray &target) {
        clients.push_back(std::make_unique<RawHttpClient>());
        QVERIFY(clients.back()->connectTo(m_port));
        clients.back()->send(get(target));
    };
    const QByteArray page429 = ApiTest::chunked("HTTP/1.1 429 Server Error\r\nAccess-Control-Allow-Origin: *\r\n",
                                                "429 Too Many Requests");
    const QByteArray page503 = ApiTest::chunked("HTTP/1.1 503 Server Error\r\nAccess-Control-Allow-Origin: *\r\n",
                                                "503 Service Unavailable");
    const int launchRejections = countInLog(tooManyLaunches);
    const int heartbeatRejections = countInLog(tooManyWith429);
    const int statusRejections = countInLog(tooManyWith503);

    // Five slow launches fill their own places only.
    Clients launches;
    for (const char *taskId : {"a", "b", "c", "d", "e"})
        hold(launches, "/api/v1/launch?taskId=" + QByteArray(taskId));
    QTRY_COMPARE(m_app->requests.size(), 5);
    QCOMPARE(RawHttpClient::exchange(m_port, get("/api/v1/launch?taskId=f")), page429);
    QCOMPARE(countInLog(tooManyLaunches), launchRejections + 1);

    // Heartbeats, task status and stops still get in, five of them.
    Clients shortOnes;
    for (const QByteArray &target : {QByteArray("/api/v1/tasks/a/heartbeat"), QByteArray("/api/v1/tasks/b"),
                                     QByteArray("/api/v1/tasks/c/heartbeat"), QByteArray("/api/v1/tasks")})
        hold(shortOnes, target);
    shortOnes.push_back(std::make_unique<RawHttpClient>());
    QVERIFY(shortOnes.back()->connectTo(m_port));
    shortOnes.back()->send(post("/api/v1/tasks/e/stop", QByteArray()));
    QTRY_COMPARE(m_app->requests.size(), 10);
    QCOMPARE(RawHttpClient::exchange(m_port, get("/api/v1/tasks/x/heartbeat")), page429);
    QCOMPARE(RawHttpClient::exchange(m_port, get("/api/v1/tasks/x")), page503);
    QCOMPARE(RawHttpClient::exchange(m_port, post("/api/v1/tasks/x/stop", QByteArray())), page503);
    QCOMPARE(RawHttpClient::exchange(m_port, get("/api/v1/launch?taskId=g")), page429);
    QCOMPARE(countInLog(tooManyLaunches), launchRejections + 2);
    QCOMPARE(countInLog(tooManyWith429), heartbeatRejections + 1);
    QCOMPARE(countInLog(tooManyWith503), statusRejections + 2);
    // Nothing of the refused requests reached the application object.
    QCOMPARE(m_app->requests.size(), 10);

    // Answers go to their own connections, in any order; each answer frees a place of its kind.
    m_app->answer(m_app->requests.at(6), 0, QStringLiteral("{\"b\": 1}"));
    QCOMPARE(ParsedResponse::parse(shortOnes[1]->readResponse()).body, QByteArray("{\"b\":1}"));
    m_app->answer(m_app->requests.at(2), 0, QStringLiteral("c"));
    QCOMPARE(ParsedResponse::parse(launches[2]->readResponse()).body, QByteArray("{\"data\": {\"code\": 0, \"taskId\": \"c\"}}"));
    hold(shortOnes, "/api/v1/tasks/h/heartbeat");
    QTRY_COMPARE(m_app->requests.size(), 11);
    hold(launches, "/api/v1/launch?taskId=i");
    QTRY_COMPARE(m_app->requests.size(), 12);
    QCOMPARE(m_app->requests.at(10).taskId, QStringLiteral("h"));
    QCOMPARE(m_app->requests.at(11).taskId, QStringLiteral("i"));

    for (int i : {0, 1, 3, 4, 5, 7, 8, 9, 10, 11})
        m_app->answer(m_app->requests.at(i), 0, QStringLiteral("done"));
    for (size_t i : {0, 1, 3, 4, 5})
        QCOMPARE(ParsedResponse::parse(launches[i]->readResponse()).status, 200);
    for (size_t i : {0, 2, 3, 4, 5})
        QCOMPARE(ParsedResponse::parse(shortOnes[i]->readResponse()).status, 200);
}

void TestApiBridge::replyAfterTheConnectionClosed()
{
    m_app->answerAtOnce = false;
    std::vector<std::unique_ptr<RawHttpClient>> held;
    for (int i = 0; i < 5; ++i) {
        held.push_back(std::make_unique<RawHttpClient>());
        QVERIFY(held.back()->connectTo(m_port));
        held.back()->send(get("/api/v1/tasks/t" + QByteArray::number(i)));
    }
    QTRY_COMPARE(m_app->requests.size(), 5);
    const StandInApplication::Request gone = m_app->requests.first();
    // Gone for certain: an orderly end could be a client that still reads (a half-close).
    held.front()->resetConnection();

    // Once the closed connection has released its place, a new request is admitted.
    RawHttpClient late;
    QVERIFY(QTest::qWaitFor([&] {
        const QByteArray answer = RawHttpClient::exchange(m_port, get("/api/v1/version"));
        late.socket().abort();
        if (!late.connectTo(m_port))
            return false;
        late.send(get("/api/v1/tasks/late"));
        return QTest::qWaitFor([&] { return m_app->requests.size() == 6; }, 200) && answer.startsWith("HTTP/1.1 200");
    }, 10000));

    const QString line = QStringLiteral("ERROR: Cannot provide response for requestId %1 \n").arg(gone.requestId);
    QCOMPARE(ApiTest::countInLog(line), 0);
    m_app->answer(gone, 0, QStringLiteral("too late"));
    QTRY_COMPARE(ApiTest::countInLog(line), 1);
    // The other held requests are untouched and still get their own answers.
    for (int i = 1; i < 6; ++i)
        m_app->answer(m_app->requests.at(i), 0, QStringLiteral("{\"answer\": %1}").arg(i));
    for (int i = 1; i < 5; ++i)
        QCOMPARE(ParsedResponse::parse(held[size_t(i)]->readResponse()).body,
                 QStringLiteral("{\"answer\":%1}").arg(i).toUtf8());
    QCOMPARE(ParsedResponse::parse(late.readResponse()).body, QByteArray("{\"answer\":5}"));
}

void TestApiBridge::answerAfterThePeerEndedItsInput_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QString>("resultText");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("launch") << get("/api/v1/launch?taskId=half") << QStringLiteral("half")
                            << QByteArray("{\"data\": {\"code\": 0, \"taskId\": \"half\"}}");
    QTest::newRow("heartbeat over HTTP/1.0, as nc -N sends it")
        << "GET /api/v1/tasks/t/heartbeat HTTP/1.0\r\n" + nativeToolHeader + "\r\n" << QStringLiteral("Success")
        << QByteArray("{\"data\": {\"code\": 0, \"msg\": \"Success\"}}");
    // More than the socket takes at once: the rest goes out as the client reads.
    const QByteArray large = QByteArray(8 * 1024 * 1024, 'x');
    QTest::newRow("task status larger than the socket buffers")
        << get("/api/v1/tasks/big") << QString::fromLatin1("{\"stdout\": \"" + large + "\"}")
        << "{\"stdout\":\"" + large + "\"}";
}

void TestApiBridge::answerAfterThePeerEndedItsInput()
{
    QFETCH(QByteArray, request);
    QFETCH(QString, resultText);
    QFETCH(QByteArray, body);

    m_app->answerAtOnce = false;
    RawHttpClient client;
    QVERIFY(client.connectTo(m_port));
    client.send(request);
    client.endInput();
    QTRY_COMPARE(m_app->requests.size(), 1);
    // The end of the client's input is no reason to drop the request it waits for.
    QVERIFY(!client.waitForClosed(500));
    m_app->answer(m_app->requests.first(), 0, resultText);
    // The answer, and then the end of the connection.
    QVERIFY(client.waitForClosed(20000));
    const ParsedResponse answer = ParsedResponse::parse(client.received());
    QCOMPARE(answer.status, 200);
    QCOMPARE(answer.body.size(), body.size());
    QVERIFY(answer.body == body);
}

void TestApiBridge::replyFromAnyThreadOnce()
{
    // The backend may answer from a thread of its own; the first answer counts, a second one is
    // dropped and never reaches the next request on the connection.
    m_app->answerAtOnce = false;
    RawHttpClient client;
    QVERIFY(client.connectTo(m_port));
    client.send(get("/api/v1/launch?taskId=threaded"));
    QTRY_COMPARE(m_app->requests.size(), 1);
    const KesHelper::ApiReply reply = m_app->requests.first().reply;
    QVERIFY(reply.isOpen());
    std::thread worker([reply] {
        reply.answer(KesHelper::LaunchResult {0, QStringLiteral("threaded")});
        reply.answer(KesHelper::LaunchResult {2001, QStringLiteral("second")});
    });
    worker.join();
    QCOMPARE(ParsedResponse::parse(client.readResponse()).body,
             QByteArray("{\"data\": {\"code\": 0, \"taskId\": \"threaded\"}}"));
    QTRY_VERIFY(!reply.isOpen());
    client.send(get("/api/v1/version"));
    QVERIFY(client.readResponse().contains("\"apiMax\""));
}

void TestApiBridge::heldRequestOutlivesTheIdleLimit()
{
    KesHelper::ApiWorker::Limits limits;
    limits.connection.idleMs = 300;
    OwnApi api;
    QVERIFY(api.start(limits));
    api.app.answerAtOnce = false;
    RawHttpClient client;
    QVERIFY(client.connectTo(api.port));
    client.send(get("/api/v1/launch?taskId=slow"));
    QTRY_COMPARE(api.app.requests.size(), 1);
    // A launch of a large package on a slow line: many idle limits without a byte either way.
    QVERIFY(!client.waitForClosed(2000));
    api.app.answer(api.app.requests.first(), 0, QStringLiteral("slow"));
    QCOMPARE(ParsedResponse::parse(client.readResponse()).body, QByteArray("{\"data\": {\"code\": 0, \"taskId\": \"slow\"}}"));
    // Answered, the connection is idle like any other.
    QElapsedTimer elapsed;
    elapsed.start();
    QVERIFY(client.waitForClosed(5000));
    QVERIFY2(elapsed.elapsed() >= 250, qPrintable(QString::number(elapsed.elapsed())));
}

HELPER_TEST_MAIN(TestApiBridge)

#include "tst_apibridge.moc"
