#include <QPointer>
#include <QTcpServer>
#include <QtTest>

#include <memory>

#include "apicontroller.h"
#include "apiresponses.h"
#include "apiserver.h"
#include "settings.h"
#include "apitestsupport.h"
#include "rawhttpclient.h"
#include "standinapplication.h"
#include "testenvironment.h"
#include "testpki.h"

using namespace HelperTest;
using KesHelper::ApiServer;
using KesHelper::HttpConnection;

namespace {

// Without a "Connection: close" header, HTTP/1.1 keeps the connection open after the answer. The
// tests of idle and crowded connections depend on that.
const QByteArray versionRequest = "GET /api/v1/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

struct TestChain
{
    Certificate root;
    Certificate intermediate;
    Certificate server;
};

// The chain is built on the first call and kept for the rest of the run, so the TLS tests work
// with the same keys and certificates.
const TestChain &testChain()
{
    static const TestChain chain = [] {
        TestChain made;
        made.root = createCertificateAuthority(QStringLiteral("Kestrovia Test Root"));
        // No host names or addresses here: this certificate serves to sign the next one.
        made.intermediate = issueCertificate(made.root, QStringLiteral("Kestrovia Test Issuing CA"), {}, {}, true);
        made.server = issueCertificate(made.intermediate, QStringLiteral("*.helper.kestrovia.example"),
                                       {QStringLiteral("*.helper.kestrovia.example"),
                                        QStringLiteral("helper.kestrovia.example"), QStringLiteral("localhost")},
                                       {QStringLiteral("127.0.0.1")});
        return made;
    }();
    return chain;
}

// Missing parent folders are created first, such as www/sub. A failed QVERIFY returns only from
// this helper: the failure is recorded, but the caller runs on.
void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// The API with a stand-in application object, created with the settings in force at the moment.
struct RunningApi
{
    // Declared before the controller, which gets a pointer to it: members are destroyed in reverse
    // order, so the controller goes first.
    StandInApplication app;
    std::unique_ptr<KesHelper::ApiController> controller;
    // Stays 0 until start() has found the port; start() reports failure by that value.
    quint16 port = 0;

    bool start()
    {
        // Counted before the start, so that a line logged by an earlier server is not taken for
        // this one's.
        const int before = ApiTest::listeningLines();
        controller = std::make_unique<KesHelper::ApiController>(&app);
        controller->start();
        port = ApiTest::waitForListening(before);
        return port != 0;
    }
};

// An ApiServer alone, answering every request with the version document, except that requests
// for /hold wait until the test answers them.
struct BareServer
{
    ApiServer server;
    // A QPointer turns null when its connection is deleted, so a client that leaves while waiting
    // does no harm to answerHeld().
    QList<QPointer<HttpConnection>> held;

    // Limits and table size are set before listen(), so they hold from the first connection on.
    explicit BareServer(const HttpConnection::Limits &limits = {}, int maximumConnections = 400)
    {
        server.setLimits(limits);
        server.setMaximumConnections(maximumConnections);
        // The handler captures this, so a BareServer has to stay at the same address while it
        // serves.
        server.setRequestHandler([this](HttpConnection *connection, const KesHelper::HttpRequest &request) {
            if (request.path == QLatin1String("/hold"))
                held.append(connection);
            else
                connection->respond(KesHelper::ApiResponses::versionDocument("*"));
        });
    }
    // Port 0 lets the system pick a free port; port() tells which one it was.
    bool listen() { return server.listen(QHostAddress::LocalHost, 0); }
    quint16 port() const { return server.serverPort(); }
    void answerHeld()
    {
        for (const QPointer<HttpConnection> &connection : qAsConst(held)) {
            if (connection)
                connection->respond(KesHelper::ApiResponses::versionDocument("*"));
        }
        // Emptied so that a second call cannot answer the same request twice.
        held.clear();
    }
};

using Clients = std::vector<std::unique_ptr<RawHttpClient>>;

// Opens the connections one after the other, each accepted before the next one starts.
bool connectInTurn(Clients &clients, int count, quint16 port)
{
    // Clients are appended, so indexes already in use stay valid: adding one to a table of 5 gives
    // it index 5. Opening them in turn also makes the index order the order of age, which the
    // crowding tests rely on.
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<RawHttpClient>());
        if (!clients.back()->connectTo(port))
            return false;
    }
    return true;
}

// Judged from the client side. Clients stay in the vector after the server has closed them, so the
// count only grows as the server closes more.
int closedCount(const Clients &clients)
{
    return int(std::count_if(clients.begin(), clients.end(), [](const auto &c) { return c->isClosed(); }));
}

} // namespace

// The listener: TLS with the whole chain, static files, the control panel switch, and what it
// does with bad input and too many clients.
class TestApiServer : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls initTestCase() once, and init() before each test function and each of its data
    // rows. A slot ending in _data supplies the rows for the slot of the same name.
    void initTestCase();
    void init();
    void tlsSendsTheWholeChain();
    void unreadableCertificateFileMeansPlainHttp();
    void staticFiles_data();
    void staticFiles();
    void disabledControlPanelHidesFilesOnly();
    void listensOnLoopbackOnly();
    void badInput_data();
    void badInput();
    void expectContinue();
    void slowRequestGetsRequestTimeout_data();
    void slowRequestGetsRequestTimeout();
    void unfinishedTlsHandshakeIsClosed();
    void idleConnectionIsClosed();
    void hundredsOfConnections();
    void fullTableMakesRoomForNewClients_data();
    void fullTableMakesRoomForNewClients();
    void connectionsWaitingForAnswersKeepTheirPlace();
};

void TestApiServer::initTestCase()
{
    // The document root "www" is relative to the current folder, as beside the executable.
    QVERIFY(QDir::setCurrent(testRoot()));
    const QString www = testRoot() + QLatin1String("/www");
    writeFile(www + QLatin1String("/index.html"), "<!DOCTYPE html><title>panel</title>");
    writeFile(www + QLatin1String("/app.js"), "console.log(1);");
    writeFile(www + QLatin1String("/style.css"), "body{}");
    writeFile(www + QLatin1String("/sub/index.html"), "sub index");
    writeFile(www + QLatin1String("/logo.png"), QByteArray("\x89PNG\r\n\x1a\n", 8));
    // Lies beside www, outside the document root. It has to exist: otherwise the 404 answers for
    // the paths that lead to it would prove nothing.
    writeFile(testRoot() + QLatin1String("/secret.txt"), "secret");
    // link() fails if the name is already taken, so the test root must not hold a link from an
    // earlier run.
    QVERIFY(QFile::link(testRoot() + QLatin1String("/secret.txt"), www + QLatin1String("/escape.txt")));
}

// Undoes what a previous test may have set, so that a test starts with plain HTTP and the control
// panel on unless it chooses otherwise.
void TestApiServer::init()
{
    KesHelper::Settings settings;
    settings.remove(QStringLiteral("config/tlsCertificateFile"));
    qunsetenv("KESTROVIA_HELPER_DISABLE_CONTROL_PANEL");
}

void TestApiServer::tlsSendsTheWholeChain()
{
    const TestChain &chain = testChain();
    const QString pemFile = testRoot() + QLatin1String("/listener.pem");
    QVERIFY(writePemFile(pemFile,
                         {chain.server.keyPem, chain.server.certificatePem, chain.intermediate.certificatePem,
                          chain.root.certificatePem}));
    KesHelper::Settings().setValue(QStringLiteral("config/tlsCertificateFile"), pemFile);
    RunningApi api;
    QVERIFY(api.start());

    struct Case
    {
        QString peerName;
        QByteArray host;
    };
    const Case cases[] = {
        {QStringLiteral("127.0.0.1"), "127.0.0.1"},
        {QStringLiteral("localhost"), "localhost:" + QByteArray::number(api.port)},
        // A name of the certificate: the Host check accepts it too.
        {QStringLiteral("app.helper.kestrovia.example"),
         "app.helper.kestrovia.example:" + QByteArray::number(api.port)},
    };
    for (const Case &c : cases) {
        RawHttpClient client;
        QVERIFY2(client.connectTo(api.port, {chain.root.certificate()}, c.peerName), qPrintable(c.peerName));
        const QList<QSslCertificate> sent = client.socket().peerCertificateChain();
        QCOMPARE(sent.size(), 3);
        QCOMPARE(sent.at(0), chain.server.certificate());
        QCOMPARE(sent.at(1), chain.intermediate.certificate());
        QCOMPARE(sent.at(2), chain.root.certificate());
        client.send("GET /api/v1/version HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n");
        QCOMPARE(ParsedResponse::parse(client.readResponse()).body,
                 QByteArray(R"({"version": {"apiMax": 1, "version": "1.2.1", "build": "362"}})"));
    }

    // A name outside the certificate's and the loopback names is refused (DNS rebinding).
    RawHttpClient rebound;
    QVERIFY(rebound.connectTo(api.port, {chain.root.certificate()}, QStringLiteral("localhost")));
    rebound.send("GET /api/v1/version HTTP/1.1\r\nHost: attacker.example\r\n\r\n");
    QCOMPARE(ParsedResponse::parse(rebound.readResponse()).status, 403);

    // A plain-text client on the TLS port gets nothing but a closed connection.
    RawHttpClient plain;
    QVERIFY(plain.connectTo(api.port));
    plain.send(versionRequest);
    QVERIFY(plain.waitForClosed());
    QVERIFY(!plain.received().startsWith("HTTP/1.1 200"));
}

// A certificate file that cannot be read does not stop the start: the error is logged with the
// path, and the port answers without TLS.
void TestApiServer::unreadableCertificateFileMeansPlainHttp()
{
    const QString missing = testRoot() + QLatin1String("/no-such.pem");
    KesHelper::Settings().setValue(QStringLiteral("config/tlsCertificateFile"), missing);
    RunningApi api;
    QVERIFY(api.start());
    QVERIFY(ApiTest::logText().contains(QLatin1String("ERROR: Cannot read the TLS certificate file ") + missing));
    QCOMPARE(ParsedResponse::parse(RawHttpClient::exchange(api.port, versionRequest)).status, 200);
}

void TestApiServer::staticFiles_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("folder gives index.html") << QByteArray("/") << 200 << QByteArray("text/html; charset=utf-8")
                                             << QByteArray("<!DOCTYPE html><title>panel</title>");
    QTest::newRow("index.html") << QByteArray("/index.html") << 200 << QByteArray("text/html; charset=utf-8")
                                << QByteArray("<!DOCTYPE html><title>panel</title>");
    QTest::newRow("script") << QByteArray("/app.js") << 200 << QByteArray("application/javascript; charset=utf-8")
                            << QByteArray("console.log(1);");
    QTest::newRow("style sheet") << QByteArray("/style.css") << 200 << QByteArray("text/css; charset=utf-8")
                                 << QByteArray("body{}");
    QTest::newRow("image") << QByteArray("/logo.png") << 200 << QByteArray("image/png")
                           << QByteArray("\x89PNG\r\n\x1a\n", 8);
    QTest::newRow("sub folder") << QByteArray("/sub/") << 200 << QByteArray("text/html; charset=utf-8")
                                << QByteArray("sub index");
    QTest::newRow("query ignored") << QByteArray("/app.js?v=2") << 200
                                   << QByteArray("application/javascript; charset=utf-8")
                                   << QByteArray("console.log(1);");
    const QByteArray notFound = "404 Not Found";
    const QByteArray plain = "text/plain; charset=utf-8";
    QTest::newRow("missing") << QByteArray("/missing.html") << 404 << plain << notFound;
    QTest::newRow("dot-dot") << QByteArray("/../secret.txt") << 404 << plain << notFound;
    QTest::newRow("encoded dot-dot") << QByteArray("/sub/%2e%2e/%2e%2e/secret.txt") << 404 << plain << notFound;
    QTest::newRow("symbolic link out of the root") << QByteArray("/escape.txt") << 404 << plain << notFound;
    QTest::newRow("encoded NUL") << QByteArray("/index.html%00.png") << 404 << plain << notFound;
}

void TestApiServer::staticFiles()
{
    QFETCH(QByteArray, target);
    QFETCH(int, status);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);

    // Shared by all rows. The first row starts it, after init() has cleared the certificate
    // setting and the panel switch.
    static RunningApi api;
    // start() sets the controller even when no port is found, so a failed start is not tried again
    // by the later rows.
    if (!api.controller)
        QVERIFY(api.start());
    // The target goes into the request line unchanged, so dots and percent codes reach the server
    // as written in the table.
    const ParsedResponse answer = ParsedResponse::parse(
        RawHttpClient::exchange(api.port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    QCOMPARE(answer.status, status);
    QCOMPARE(answer.header("Content-Type"), contentType);
    QCOMPARE(answer.header("Content-Length"), QByteArray::number(body.size()));
    QCOMPARE(answer.body, body);
    // Files of the document root are no API answers: no CORS header.
    QVERIFY(answer.header("Access-Control-Allow-Origin").isEmpty());
}

void TestApiServer::disabledControlPanelHidesFilesOnly()
{
    qputenv("KESTROVIA_HELPER_DISABLE_CONTROL_PANEL", "1");
    RunningApi api;
    QVERIFY(api.start());
    for (const QByteArray &target : {QByteArray("/"), QByteArray("/index.html"), QByteArray("/app.js")}) {
        QCOMPARE(RawHttpClient::exchange(api.port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
                 QByteArray("HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
                            "Content-Length: 13\r\n\r\n404 Not Found"));
    }
    QCOMPARE(ParsedResponse::parse(RawHttpClient::exchange(api.port, versionRequest)).status, 200);
    const ParsedResponse config = ParsedResponse::parse(RawHttpClient::exchange(
        api.port, "GET /api/v1/config HTTP/1.1\r\nHost: 127.0.0.1\r\n" + HelperTest::nativeToolHeader + "\r\n"));
    QCOMPARE(config.status, 200);
    QVERIFY(config.body.startsWith("{\"config\": {"));
}

void TestApiServer::listensOnLoopbackOnly()
{
    RunningApi api;
    QVERIFY(api.start());
    QTcpSocket other;
    // On Linux all of 127.x.x.x is local, so a server listening on every address would accept this
    // connection.
    other.connectToHost(QStringLiteral("127.0.0.2"), api.port);
    QVERIFY(!other.waitForConnected(3000));
    // The error is checked as well, so that a mere timeout does not pass for a refusal.
    QCOMPARE(other.error(), QAbstractSocket::ConnectionRefusedError);
}

void TestApiServer::badInput_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");

    QTest::newRow("garbage request line") << QByteArray("HELLO\r\n\r\n") << 400;
    QTest::newRow("bad version") << QByteArray("GET / HTTP/9\r\n\r\n") << 400;
    QTest::newRow("space in the target") << QByteArray("GET /a b HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") << 400;
    QTest::newRow("bad header") << QByteArray("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nNo colon here\r\n\r\n") << 400;
    QTest::newRow("bad content length") << QByteArray("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: x\r\n\r\n")
                                        << 400;
    QTest::newRow("two content lengths") << QByteArray(
        "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab")
                                         << 400;
    QTest::newRow("head over 16 KiB") << QByteArray("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: "
                                                    + QByteArray(17 * 1024, 'a') + "\r\n\r\n")
                                      << 431;
    QTest::newRow("head over 16 KiB, never ended")
        << QByteArray("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + QByteArray(40 * 1024, 'a')) << 431;
    QTest::newRow("body over 64 KiB announced")
        << QByteArray("POST /api/v1/config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 70000\r\n\r\n") << 413;
    QTest::newRow("chunked body over 64 KiB")
        << QByteArray("POST /api/v1/config HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\n"
                      + QByteArray(0x10000, 'a') + "\r\n10\r\n" + QByteArray(16, 'b') + "\r\n0\r\n\r\n")
        << 413;
}

void TestApiServer::badInput()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);

    BareServer bare;
    QVERIFY(bare.listen());
    RawHttpClient client;
    QVERIFY(client.connectTo(bare.port()));
    client.send(request);
    const QByteArray answer = client.readResponse();
    const ParsedResponse parsed = ParsedResponse::parse(answer);
    QCOMPARE(parsed.status, status);
    // After such input the start of a next request cannot be relied on, so the connection must not
    // be reused.
    QCOMPARE(parsed.header("Connection"), QByteArray("close"));
    QVERIFY(client.waitForClosed());
    // The server goes on serving others.
    QCOMPARE(ParsedResponse::parse(RawHttpClient::exchange(bare.port(), versionRequest)).status, 200);
}

void TestApiServer::expectContinue()
{
    BareServer bare;
    QVERIFY(bare.listen());
    RawHttpClient client;
    QVERIFY(client.connectTo(bare.port()));
    client.send("POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    // The interim answer has to arrive before the body is sent. The final one follows only after
    // the five announced bytes.
    QCOMPARE(client.readResponse(), QByteArray("HTTP/1.1 100 Continue\r\n\r\n"));
    client.send("abcde");
    QCOMPARE(ParsedResponse::parse(client.readResponse()).status, 200);
}

void TestApiServer::slowRequestGetsRequestTimeout_data()
{
    QTest::addColumn<QByteArray>("prompt"); // sent at once
    QTest::addColumn<QByteArray>("trickled"); // then one byte every 100 ms, never the last
    QTest::addColumn<int>("headMs");
    QTest::addColumn<int>("requestMs");

    // Of the 60 announced bytes 59 are trickled, which takes about 5.9 s and so outlasts the limit
    // of 2.5 s. The head row is similar: 48 of 49 bytes take about 4.8 s against 1 s.
    const QByteArray post = "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 60\r\n\r\n";
    // Every byte is activity, but the head never completes in time.
    QTest::newRow("head trickled") << QByteArray() << versionRequest << 1000 << 30000;
    // The head was in time, so only the limit of the whole request ends it.
    QTest::newRow("body trickled after a prompt head") << post << QByteArray(60, 'a') << 1000 << 2500;
}

void TestApiServer::slowRequestGetsRequestTimeout()
{
    QFETCH(QByteArray, prompt);
    QFETCH(QByteArray, trickled);
    QFETCH(int, headMs);
    QFETCH(int, requestMs);

    HttpConnection::Limits limits;
    limits.headMs = headMs;
    limits.requestMs = requestMs;
    BareServer bare(limits);
    QVERIFY(bare.listen());
    RawHttpClient client;
    QVERIFY(client.connectTo(bare.port()));
    QElapsedTimer elapsed;
    elapsed.start();
    client.send(prompt);
    QTimer drip;
    int sent = 0;
    // Stops one byte short, so the request is never complete and only a time limit can end it. The
    // timer fires while waitForClosed() processes events.
    connect(&drip, &QTimer::timeout, &client, [&] {
        if (sent < trickled.size() - 1 && !client.isClosed())
            client.send(trickled.mid(sent++, 1));
    });
    drip.start(100);
    QVERIFY(client.waitForClosed(10000));
    // An empty prompt means the head itself is trickled, so the head limit applies; otherwise the
    // limit of the whole request does.
    const int limit = prompt.isEmpty() ? headMs : requestMs;
    // Guards against closing too early, with 100 ms of tolerance: the body row must last at least
    // 2400 ms.
    QVERIFY2(elapsed.elapsed() >= limit - 100, qPrintable(QString::number(elapsed.elapsed())));
    const ParsedResponse answer = ParsedResponse::parse(client.received());
    QCOMPARE(answer.status, 408);
    QCOMPARE(answer.body, QByteArray("408 Request Timeout"));
}

void TestApiServer::unfinishedTlsHandshakeIsClosed()
{
    const TestChain &chain = testChain();
    const QString pemFile = testRoot() + QLatin1String("/bare.pem");
    QVERIFY(writePemFile(pemFile,
                         {chain.server.keyPem, chain.server.certificatePem, chain.intermediate.certificatePem}));
    HttpConnection::Limits limits;
    limits.handshakeMs = 1000;
    BareServer bare(limits);
    QVERIFY(bare.server.loadTlsCertificateFile(pemFile));
    QVERIFY(bare.listen());
    // A client that connects and sends a few bytes of a handshake, then nothing.
    RawHttpClient stalled;
    QVERIFY(stalled.connectTo(bare.port()));
    stalled.send(QByteArray("\x16\x03\x01\x02\x00\x01", 6));
    QElapsedTimer elapsed;
    elapsed.start();
    QVERIFY(stalled.waitForClosed(10000));
    QVERIFY(elapsed.elapsed() >= 800);
    QTRY_COMPARE(bare.server.connectionCount(), 0);
}

void TestApiServer::idleConnectionIsClosed()
{
    HttpConnection::Limits limits;
    limits.idleMs = 1000;
    BareServer bare(limits);
    QVERIFY(bare.listen());
    RawHttpClient client;
    QVERIFY(client.connectTo(bare.port()));
    client.send(versionRequest);
    QCOMPARE(ParsedResponse::parse(client.readResponse()).status, 200);
    // Measured from the complete answer, because the connection is idle only from then on.
    QElapsedTimer elapsed;
    elapsed.start();
    QVERIFY(client.waitForClosed(10000));
    QVERIFY(elapsed.elapsed() >= 800);
}

void TestApiServer::hundredsOfConnections()
{
    BareServer bare;
    QVERIFY(bare.listen());
    std::vector<std::unique_ptr<RawHttpClient>> clients;
    for (int i = 0; i < 300; ++i) {
        clients.push_back(std::make_unique<RawHttpClient>());
        clients.back()->socket().connectToHost(QStringLiteral("127.0.0.1"), bare.port());
    }
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(clients.begin(), clients.end(),
                                         [](const auto &c) {
                                             return c->socket().state() == QAbstractSocket::ConnectedState;
                                         }),
                             20000);
    for (auto &client : clients)
        client->send(versionRequest);
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(clients.begin(), clients.end(),
                                         [](const auto &c) {
                                             return RawHttpClient::completeResponseLength(c->received(), false) > 0;
                                         }),
                             20000);
    QCOMPARE(bare.server.connectionCount(), 300);
    clients.clear();
    QTRY_COMPARE(bare.server.connectionCount(), 0);
}

void TestApiServer::fullTableMakesRoomForNewClients_data()
{
    QTest::addColumn<bool>("trickling");

    QTest::newRow("idle keep-alive clients") << false;
    // Bytes of a request head that never completes are no use of the connection.
    QTest::newRow("clients that never finish their head") << true;
}

void TestApiServer::fullTableMakesRoomForNewClients()
{
    QFETCH(bool, trickling);

    BareServer bare({}, 10);
    QVERIFY(bare.listen());
    Clients crowd;
    QVERIFY(connectInTurn(crowd, 10, bare.port()));
    QTimer drip;
    if (trickling) {
        for (auto &client : crowd)
            client->send("GET /");
        // The most recent bytes come from the oldest connections: the order of use still decides.
        connect(&drip, &QTimer::timeout, this, [&] {
            for (auto &client : crowd) {
                if (!client->isClosed())
                    client->send("a");
            }
        });
        drip.start(50);
    } else {
        for (auto &client : crowd) {
            client->send(versionRequest);
            QCOMPARE(ParsedResponse::parse(client->readResponse()).status, 200);
        }
    }
    QTRY_COMPARE(bare.server.connectionCount(), 10);

    // Each new client takes the place of the connection unused for the longest time.
    const QString warning = QStringLiteral(
        "WARN: Too many open connections -- closing the longest idle ones for new ones \n");
    const int warningsBefore = ApiTest::countInLog(warning);
    Clients newcomers;
    for (int i = 0; i < 4; ++i) {
        QVERIFY(connectInTurn(newcomers, 1, bare.port()));
        newcomers.back()->send(versionRequest);
        QCOMPARE(ParsedResponse::parse(newcomers.back()->readResponse()).status, 200);
        QTRY_VERIFY(crowd[size_t(i)]->isClosed());
        QCOMPARE(closedCount(crowd), i + 1);
    }
    QCOMPARE(bare.server.connectionCount(), 10);
    // Once while the table stays full, not once per new client.
    QCOMPARE(ApiTest::countInLog(warning), warningsBefore + 1);
}

void TestApiServer::connectionsWaitingForAnswersKeepTheirPlace()
{
    BareServer bare({}, 5);
    QVERIFY(bare.listen());
    const QByteArray hold = "GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    Clients table;
    QVERIFY(connectInTurn(table, 5, bare.port()));
    // The oldest connection waits for its answer: the next oldest makes room.
    table[0]->send(hold);
    // The request must have reached the handler before the next client connects. Until then
    // connection 0 would still count as the oldest unused one and be closed.
    QTRY_COMPARE(bare.held.size(), 1);
    // The sixth client gets index 5 and takes the place of client 1 in the server's table.
    QVERIFY(connectInTurn(table, 1, bare.port()));
    QTRY_VERIFY(table[1]->isClosed());
    QCOMPARE(closedCount(table), 1);

    // All five wait: a new connection is refused, and the waiting ones are left alone.
    for (size_t i = 2; i < table.size(); ++i)
        table[i]->send(hold);
    // Client 0 and clients 2 to 5; client 1 is already closed.
    QTRY_COMPARE(bare.held.size(), 5);
    RawHttpClient refused;
    // Connects directly, since the server may close the connection before connectTo() could report
    // success.
    refused.socket().connectToHost(QStringLiteral("127.0.0.1"), bare.port());
    QVERIFY(refused.waitForClosed());
    QVERIFY(ApiTest::logText().contains(QLatin1String("WARN: Too many open connections -- refusing new ones")));
    QCOMPARE(closedCount(table), 1);
    bare.answerHeld();
    for (size_t i : {size_t(0), size_t(2), size_t(3), size_t(4), size_t(5)})
        QCOMPARE(ParsedResponse::parse(table[i]->readResponse()).status, 200);
    // Answered, they are idle again and make room.
    QCOMPARE(ParsedResponse::parse(RawHttpClient::exchange(bare.port(), versionRequest)).status, 200);
    // Client 1 from before, plus one of the five just answered, which gave way to the new
    // connection.
    QTRY_COMPARE(closedCount(table), 2);
}

HELPER_TEST_MAIN(TestApiServer)

#include "tst_apiserver.moc"
