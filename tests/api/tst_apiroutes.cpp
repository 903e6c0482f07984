#include <QtTest>

#include <memory>

#include "apicontroller.h"
#include "apitestsupport.h"
#include "rawhttpclient.h"
#include "standinapplication.h"
#include "testenvironment.h"

using ApiTest::chunked;
using HelperTest::RawHttpClient;
using HelperTest::nativeToolHeader;

namespace {

// The blanks after colons and commas count, because answers are compared as bytes; the text is 62
// bytes long, hence the chunk size 3E below.
const QByteArray versionBody = R"({"version": {"apiMax": 1, "version": "1.2.1", "build": "362"}})";
// A piece of a head without status line and closing blank line, so that a row can put a status
// line before it and more headers after it.
const QByteArray jsonHead = "Content-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\n";

QByteArray get(const QByteArray &target, const QByteArray &extraHeaders = QByteArray())
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + nativeToolHeader + extraHeaders + "\r\n";
}

QByteArray post(const QByteArray &target, const QByteArray &body = QByteArray())
{
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + nativeToolHeader
        + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + QByteArray::number(body.size())
        + "\r\n\r\n" + body;
}

// Builds the answer expected for the plain-text status pages of the API. The reason in the status
// line and the text in the body are separate because they can differ: a 503 goes out as "Server
// Error" with the body "503 Service Unavailable". Lines in extra follow the origin header and need
// their own line ends.
QByteArray page(int status, const QByteArray &reason, const QByteArray &text, const QByteArray &extra = QByteArray())
{
    return chunked("HTTP/1.1 " + QByteArray::number(status) + ' ' + reason
                       + "\r\nAccess-Control-Allow-Origin: *\r\n" + extra,
                   text);
}

} // namespace

// The route table and the exact wire form of every answer, against the API in its own thread.
class TestApiRoutes : public QObject
{
    Q_OBJECT

private slots:
    // The allowed origin is set before the controller is created, and the rows that send that
    // Origin expect to get it back instead of the asterisk. A port of 0 means that no listener
    // came up, and then no test could connect.
    void initTestCase();
    void cleanupTestCase();
    void init();
    void wireForm_data();
    void wireForm();
    void routedRequests_data();
    void routedRequests();
    void pipelinedAnswersKeepTheirOrder();
    void http10GetsNoChunks();
    void hostHeader_data();
    void hostHeader();

private:
    // Declared before the controller, which holds a pointer to it: members are destroyed in
    // reverse order, so the controller goes first even without cleanupTestCase().
    std::unique_ptr<StandInApplication> m_app;
    std::unique_ptr<KesHelper::ApiController> m_controller;
    quint16 m_port = 0;
};

void TestApiRoutes::initTestCase()
{
    qputenv("KESTROVIA_HELPER_ALLOWED_ORIGINS", "https://app.kestrovia.example");
    QDir().mkpath(QStringLiteral("www"));
    m_app = std::make_unique<StandInApplication>();
    m_controller = std::make_unique<KesHelper::ApiController>(m_app.get());
    m_controller->start();
    m_port = ApiTest::waitForListening(0);
    QVERIFY(m_port != 0);
}

void TestApiRoutes::cleanupTestCase()
{
    m_controller.reset();
}

// Runs before each data row as well. It also restores answerAtOnce, which the pipelining test
// turns off, so that a failure halfway through that test does not leave later rows without
// answers.
void TestApiRoutes::init()
{
    m_app->answerAtOnce = true;
    m_app->resultCode = 0;
    m_app->resultText = QString();
    m_app->requests.clear();
}

void TestApiRoutes::wireForm_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("resultCode");
    QTest::addColumn<QString>("resultText");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray notFound = page(404, "Not Found", "404 Not Found");
    const QString none;

    QTest::newRow("version") << get("/api/v1/version") << 0 << none
                             << QByteArray("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                           "Access-Control-Allow-Origin: *\r\nX-Powered-By: Kestrovia\r\n"
                                           "Transfer-Encoding: chunked\r\n\r\n3E\r\n")
            + versionBody + "\r\n0\r\n\r\n";
    QTest::newRow("version, lower-case get, extra parts")
        << get("/API/V1/VERSION/extra").replace("GET", "get") << 0 << none
        << chunked(jsonHead + "X-Powered-By: Kestrovia\r\n", versionBody).prepend("HTTP/1.1 200 OK\r\n");
    QTest::newRow("version, other API level") << get("/api/v7/version") << 0 << none
                                              << chunked("HTTP/1.1 200 OK\r\n" + jsonHead + "X-Powered-By: Kestrovia\r\n", versionBody);
    QTest::newRow("POST version") << "POST /api/v1/version HTTP/1.1\r\nHost: 127.0.0.1\r\n" + nativeToolHeader + "Content-Length: 0\r\n\r\n" << 0
                                  << none << notFound;
    QTest::newRow("DELETE tasks") << "DELETE /api/v1/tasks HTTP/1.1\r\nHost: 127.0.0.1\r\n" + nativeToolHeader + "\r\n" << 0 << none
                                  << page(405, "Method Not Allowed", "405 Method Not Allowed",
                                          "Access-Control-Allow-Methods: PUT, GET, OPTIONS\r\n");
    QTest::newRow("HEAD") << "HEAD /api/v1/version HTTP/1.1\r\nHost: 127.0.0.1\r\n" + nativeToolHeader + "\r\n" << 0 << none
                          << page(405, "Method Not Allowed", "405 Method Not Allowed",
                                  "Access-Control-Allow-Methods: PUT, GET, OPTIONS\r\n");
    QTest::newRow("preflight with origin")
        << QByteArray("OPTIONS /whatever HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://app.kestrovia.example\r\n\r\n") << 0 << none
        << QByteArray("HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: https://app.kestrovia.example\r\n"
                      "Access-Control-Allow-Methods: PUT, POST, GET, OPTIONS\r\nAccess-Control-Max-Age: 30\r\n"
                      "Access-Control-Allow-Headers: content-type, accept\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "0\r\n\r\n");
    QTest::newRow("preflight, empty origin")
        << QByteArray("OPTIONS /api/v1/launch HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: \r\n\r\n") << 0 << none
        << QByteArray("HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\n"
                      "Access-Control-Allow-Methods: PUT, POST, GET, OPTIONS\r\nAccess-Control-Max-Age: 30\r\n"
                      "Access-Control-Allow-Headers: content-type, accept\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "0\r\n\r\n");
    QTest::newRow("/api") << get("/api") << 0 << none << notFound;
    QTest::newRow("/api/v1") << get("/api/v1") << 0 << none << notFound;
    QTest::newRow("/api/v1/") << get("/api/v1/") << 0 << none << notFound;
    QTest::newRow("unknown API path") << get("/api/v1/nothing") << 0 << none << notFound;
    QTest::newRow("crash without the diagnostic") << get("/api/v1/crash") << 0 << none << notFound;
    QTest::newRow("POST static path") << QByteArray("POST /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n") << 0
                                      << none << notFound;
    QTest::newRow("target without slash") << get("abc") << 0 << none
                                          << page(500, "Server Error", "500 Internal Server Error");
    QTest::newRow("missing static file") << get("/nothing-here.html") << 0 << none
                                         << QByteArray("HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                                       "Content-Length: 13\r\n\r\n404 Not Found");

    // Typed answers, written by the API: a task's object compact, the list in its own wrapper.
    QTest::newRow("task status") << get("/api/v1/tasks/x") << 0 << QStringLiteral("{\"taskId\": \"x\", \"n\": 1}")
                                 << chunked("HTTP/1.1 200 OK\r\n" + jsonHead + "X-Powered-By: Kestrovia\r\n",
                                            "{\"n\":1,\"taskId\":\"x\"}");
    QTest::newRow("task status 404") << get("/api/v1/tasks/x") << 404 << QString() << notFound;
    QTest::newRow("all tasks") << get("/api/v1/tasks") << 0 << QStringLiteral("{\"tasks\": [{\"taskId\": \"a\"}, {\"taskId\": \"b\"}]}")
                               << chunked("HTTP/1.1 200 OK\r\n" + jsonHead + "X-Powered-By: Kestrovia\r\n",
                                          "{\"tasks\": [{\"taskId\":\"a\"},{\"taskId\":\"b\"}]}");
    QTest::newRow("no tasks") << get("/api/v1/tasks") << 0 << none
                              << chunked("HTTP/1.1 200 OK\r\n" + jsonHead + "X-Powered-By: Kestrovia\r\n",
                                         "{\"tasks\": []}");
    QTest::newRow("task stop") << post("/api/v1/tasks/x/stop") << 0 << QStringLiteral("{\"taskId\":\"x\"}")
                               << chunked("HTTP/1.1 200 OK\r\n" + jsonHead + "X-Powered-By: Kestrovia\r\n",
                                          "{\"taskId\":\"x\"}");
    QTest::newRow("task stop 404") << post("/api/v1/tasks/x/stop") << 404 << QString() << notFound;
    QTest::newRow("task stop by PUT") << post("/api/v1/tasks/x/stop").replace("POST", "PUT") << 0 << none << notFound;
    QTest::newRow("task stop, empty task id") << post("/api/v1/tasks//stop") << 0 << none << notFound;
    QTest::newRow("task stop, four parts") << post("/api/v1/tasks/x/stop/now") << 0 << none << notFound;
    QTest::newRow("heartbeat") << get("/api/v1/tasks/t1/heartbeat") << 0 << QStringLiteral("Success")
                               << chunked("HTTP/1.1 200 OK\r\n" + jsonHead, R"({"data": {"code": 0, "msg": "Success"}})");
    QTest::newRow("heartbeat, ended") << get("/api/v1/tasks/t1/heartbeat") << 1000 << none
                                      << chunked("HTTP/1.1 500 Server Error\r\n" + jsonHead,
                                                 R"({"data": {"code": 1000, "msg": "Process is terminated"}})");
    QTest::newRow("heartbeat, unknown")
        << get("/api/v1/tasks/t1/heartbeat") << 2000 << none
        << chunked("HTTP/1.1 500 Server Error\r\n" + jsonHead,
                   R"({"data": {"code": 2000, "msg": "Failed to find process with corresponding taskId"}})");
    QTest::newRow("launch, text escaped")
        << get("/api/v1/launch?taskId=t1") << 5001 << QStringLiteral("Task \"t1\"\n\\gone")
        << chunked("HTTP/1.1 500 Server Error\r\n" + jsonHead,
                   R"({"data": {"code": 5001, "msg": "Task \"t1\"\n\\gone"}})");
    QTest::newRow("launch")
        << get("/api/v1/launch?taskId=t1") << 0 << QStringLiteral("t1")
        << chunked("HTTP/1.1 200 OK\r\n" + jsonHead, R"({"data": {"code": 0, "taskId": "t1"}})");
    QTest::newRow("launch, UTF-8 as it is")
        << get("/api/v1/launch?taskId=x") << 0 << QString::fromUtf8("\xc3\xa9t\xc3\xa9 \xe2\x9c\x93")
        << chunked("HTTP/1.1 200 OK\r\n" + jsonHead, "{\"data\": {\"code\": 0, \"taskId\": \"\xc3\xa9t\xc3\xa9 \xe2\x9c\x93\"}}");
    QTest::newRow("launch failed")
        << "POST /api/v1/launch HTTP/1.1\r\nHost: 127.0.0.1\r\n" + nativeToolHeader + "Content-Length: 9\r\n\r\napp=nope&" << 6000
        << QStringLiteral("Unknown application")
        << chunked("HTTP/1.1 500 Server Error\r\n" + jsonHead, R"({"data": {"code": 6000, "msg": "Unknown application"}})");
    QTest::newRow("launch by PUT, allowed origin")
        << QByteArray("PUT /api/v1/launch/more?taskId=t2 HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://app.kestrovia.example\r\n\r\n")
        << 0 << QStringLiteral("t2")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                      "Access-Control-Allow-Origin: https://app.kestrovia.example\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "25\r\n{\"data\": {\"code\": 0, \"taskId\": \"t2\"}}\r\n0\r\n\r\n");
}

void TestApiRoutes::wireForm()
{
    QFETCH(QByteArray, request);
    QFETCH(int, resultCode);
    QFETCH(QString, resultText);
    QFETCH(QByteArray, expected);

    m_app->resultCode = resultCode;
    m_app->resultText = resultText;
    RawHttpClient client;
    QVERIFY(client.connectTo(m_port));
    client.send(request);
    QCOMPARE(client.readResponse(), expected);
    // After these answers the server closes the connection, so the test ends here instead of
    // sending a second request.
    if (expected.startsWith("HTTP/1.1 204") || request.startsWith("HEAD")) {
        // Nothing may follow the body that clients do not read after a 204 or a HEAD.
        QVERIFY(client.waitForClosed());
        QCOMPARE(client.received(), QByteArray());
        return;
    }
    // The connection stays open for the next request.
    client.send(get("/api/v1/version"));
    // This also shows that the first answer left no stray bytes behind, as they would be read as
    // the start of this one.
    QVERIFY(client.readResponse().contains(versionBody));
}

void TestApiRoutes::routedRequests_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("taskId");
    QTest::addColumn<bool>("heartbeatRequested");

    QTest::newRow("one task") << get("/api/v1/tasks/Task-X") << 3 << QStringLiteral("Task-X") << false;
    QTest::newRow("heartbeat asked, any value") << get("/api/v1/tasks/x?heartbeat=0") << 3 << QStringLiteral("x") << true;
    QTest::newRow("heartbeat asked in the body")
        << "GET /api/v1/tasks/x HTTP/1.1\r\nHost: 127.0.0.1\r\n" + nativeToolHeader + "Content-Length: 11\r\n\r\nheartbeat=1" << 3
        << QStringLiteral("x") << true;
    QTest::newRow("heartbeat value too long counts as absent")
        << get("/api/v1/tasks/x?heartbeat=" + QByteArray(1024, '1')) << 3 << QStringLiteral("x") << false;
    QTest::newRow("all tasks") << get("/api/v1/tasks") << 3 << QString() << false;
    QTest::newRow("empty task id: all tasks") << get("/api/v1/tasks/") << 3 << QString() << false;
    QTest::newRow("four parts: all tasks") << get("/api/v1/tasks/a/b/c") << 3 << QString() << false;
    QTest::newRow("three parts without heartbeat: all tasks") << get("/api/v1/tasks/a/b") << 3 << QString() << false;
    QTest::newRow("heartbeat") << get("/api/v1/TASKS/Abc/HeartBeat") << 2 << QStringLiteral("Abc") << false;
    QTest::newRow("decoded task id") << get("/api/v1/tasks/a%20b%C3%A9") << 3 << QStringLiteral("a b\u00e9") << false;
    QTest::newRow("stop") << post("/api/v1/TASKS/Abc/STOP") << 5 << QStringLiteral("Abc") << false;
    QTest::newRow("stop, decoded task id, form body") << post("/api/v1/tasks/a%20b%C3%A9/stop", "heartbeat=1") << 5
                                                      << QStringLiteral("a b\u00e9") << false;
    QTest::newRow("stop without a body, as curl -X POST sends it")
        << "POST /api/v1/tasks/x/stop HTTP/1.1\r\nHost: 127.0.0.1\r\n" + nativeToolHeader + "\r\n" << 5
        << QStringLiteral("x") << false;
    QTest::newRow("stop by GET: all tasks, as before") << get("/api/v1/tasks/a/stop") << 3 << QString() << false;
}

void TestApiRoutes::routedRequests()
{
    QFETCH(QByteArray, request);
    QFETCH(int, kind);
    QFETCH(QString, taskId);
    QFETCH(bool, heartbeatRequested);

    const QByteArray answer = RawHttpClient::exchange(m_port, request);
    QVERIFY2(answer.startsWith("HTTP/1.1 200 OK\r\n"), answer.constData());
    // Exactly one call: a request passed on twice would fail here although its answer looks right.
    // The list was emptied by init().
    QCOMPARE(m_app->requests.size(), 1);
    const StandInApplication::Request &received = m_app->requests.first();
    QCOMPARE(received.kind, kind);
    QCOMPARE(received.taskId, taskId);
    QCOMPARE(received.heartbeatRequested, heartbeatRequested);
}

void TestApiRoutes::pipelinedAnswersKeepTheirOrder()
{
    m_app->answerAtOnce = false;
    RawHttpClient client;
    QVERIFY(client.connectTo(m_port));
    // A held request, then one that is answered at once: the answers come in request order.
    client.send(get("/api/v1/tasks/first/heartbeat") + get("/api/v1/version") + get("/api/v1/tasks/third"));
    QTRY_COMPARE(m_app->requests.size(), 1);
    QCOMPARE(client.readResponse(300), QByteArray());
    m_app->answer(m_app->requests.first(), 0, QString());
    QVERIFY(client.readResponse().contains("\"msg\": \"Success\""));
    QVERIFY(client.readResponse().contains(versionBody));
    QTRY_COMPARE(m_app->requests.size(), 2);
    m_app->answer(m_app->requests.last(), 0, QStringLiteral("{\"third\": true}"));
    QVERIFY(client.readResponse().contains("{\"third\":true}"));
}

// HTTP/1.0 has no chunked encoding, so the body comes bare and its end is marked by closing the
// connection. The test therefore waits for the close before it looks at the bytes. The status line
// still says HTTP/1.1.
void TestApiRoutes::http10GetsNoChunks()
{
    RawHttpClient client;
    QVERIFY(client.connectTo(m_port));
    client.send("GET /api/v1/version HTTP/1.0\r\n\r\n");
    QVERIFY(client.waitForClosed());
    QCOMPARE(client.received(), QByteArray("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                           "Access-Control-Allow-Origin: *\r\nX-Powered-By: Kestrovia\r\n\r\n")
                 + versionBody);
}

void TestApiRoutes::hostHeader_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("reachingTheApplication");

    QTest::newRow("HTTP/1.1 without Host") << QByteArray("GET /api/v1/version HTTP/1.1\r\n\r\n") << 400 << 0;
    QTest::newRow("HTTP/1.1 launch without Host")
        << QByteArray("GET /api/v1/launch?taskId=h HTTP/1.1\r\nOrigin: https://app.kestrovia.example\r\n\r\n") << 400 << 0;
    // Refused on the head alone: the body is not waited for.
    QTest::newRow("HTTP/1.1 save without Host, body not sent")
        << QByteArray("POST /api/v1/config HTTP/1.1\r\nContent-Length: 10\r\n\r\n") << 400 << 0;
    QTest::newRow("two Host headers")
        << QByteArray("GET /api/v1/launch?taskId=h HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: attacker.example\r\n\r\n") << 400 << 0;
    QTest::newRow("two Host headers, HTTP/1.0")
        << QByteArray("GET /api/v1/version HTTP/1.0\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n") << 400 << 0;
    QTest::newRow("HTTP/1.0 without Host") << QByteArray("GET /api/v1/version HTTP/1.0\r\n\r\n") << 200 << 0;
    QTest::newRow("HTTP/1.0 launch without Host") << "GET /api/v1/launch?taskId=h HTTP/1.0\r\n" + nativeToolHeader + "\r\n" << 200 << 1;
    QTest::newRow("HTTP/1.1 with Host") << get("/api/v1/launch?taskId=h") << 200 << 1;
}

void TestApiRoutes::hostHeader()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(int, reachingTheApplication);

    RawHttpClient client;
    QVERIFY(client.connectTo(m_port));
    client.send(request);
    const QByteArray answer = client.readResponse();
    if (status == 400) {
        // A refusal comes with a Content-Length, 15 for its text, and no origin header. It
        // announces the close, which the next check waits for.
        QCOMPARE(answer, QByteArray("HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                    "Connection: close\r\nContent-Length: 15\r\n\r\n400 Bad Request"));
        QVERIFY(client.waitForClosed());
    } else {
        const HelperTest::ParsedResponse parsed = HelperTest::ParsedResponse::parse(answer);
        QCOMPARE(parsed.status, 200);
        // The accepted rows send no Origin, hence the asterisk.
        QCOMPARE(parsed.header("Access-Control-Allow-Origin"), QByteArray("*"));
    }
    // Checked after the answer has been read, so a launch that was let through is already recorded
    // by now.
    QCOMPARE(m_app->requests.size(), reachingTheApplication);
}

HELPER_TEST_MAIN(TestApiRoutes)

#include "tst_apiroutes.moc"
