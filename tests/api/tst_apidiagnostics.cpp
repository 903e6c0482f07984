#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <memory>

#include "apicontroller.h"
#include "apitestsupport.h"
#include "logcapture.h"
#include "rawhttpclient.h"
#include "standinapplication.h"
#include "testenvironment.h"
#include "testfiles.h"

using HelperTest::ParsedResponse;
using HelperTest::RawHttpClient;
using HelperTest::nativeToolHeader;

namespace {

const QByteArray allowed = "https://app.kestrovia.example";

QStringList warnings(const HelperTest::LogCapture &log)
{
    QStringList lines;
    for (const QString &line : log.lines(QStringLiteral("WARN: ")))
        lines << line.mid(line.indexOf(QLatin1String("WARN: ")));
    return lines;
}

} // namespace

// What support sees of the API: a WARN line for each refused request (one per kind and origin in
// an interval), the diagnostics route for the helper's own pages and native tools, and the origin
// that each launch names.
class TestApiDiagnostics : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void refusalsLeaveATrace_data();
    void refusalsLeaveATrace();
    void servedRequestsAreNoRefusals();
    void oneLinePerOriginInAnInterval();
    void diagnosticsForOwnPagesAndToolsOnly_data();
    void diagnosticsForOwnPagesAndToolsOnly();
    void launchNamesTheOrigin_data();
    void launchNamesTheOrigin();

private:
    void startWorker(int refusalLogMs = 60000);
    QByteArray own() const { return "http://127.0.0.1:" + QByteArray::number(m_port); }
    ParsedResponse ask(const QByteArray &method, const QByteArray &target, const QByteArray &headers,
                       const QByteArray &body = QByteArray());
    QJsonObject diagnostics();

    std::unique_ptr<StandInApplication> m_app;
    std::unique_ptr<KesHelper::ApiController> m_controller;
    quint16 m_port = 0;
};

void TestApiDiagnostics::initTestCase()
{
    qputenv("KESTROVIA_HELPER_ALLOWED_ORIGINS", allowed + " https://*.tools.example not-an-origin");
    // A control panel of its own, in this test's private folder.
    QVERIFY(QDir::setCurrent(HelperTest::testRoot()));
    QVERIFY(HelperTest::writeFile(QStringLiteral("www/index.html"), "<title>panel</title>"));
}

// A worker of its own for each test: the refusal trace starts empty.
void TestApiDiagnostics::init()
{
    startWorker();
}

void TestApiDiagnostics::cleanup()
{
    m_controller.reset();
    m_app.reset();
}

void TestApiDiagnostics::startWorker(int refusalLogMs)
{
    m_controller.reset();
    const int before = ApiTest::listeningLines();
    KesHelper::ApiWorker::Limits limits;
    limits.refusalLogMs = refusalLogMs;
    m_app = std::make_unique<StandInApplication>();
    m_controller = std::make_unique<KesHelper::ApiController>(m_app.get(), limits);
    m_controller->start();
    m_port = ApiTest::waitForListening(before);
    QVERIFY(m_port != 0);
}

ParsedResponse TestApiDiagnostics::ask(const QByteArray &method, const QByteArray &target, const QByteArray &headers,
                                       const QByteArray &body)
{
    QByteArray request = method + ' ' + target + " HTTP/1.1\r\n"
        + (QByteArray("\n" + headers.toLower()).contains("\nhost:") ? QByteArray() : QByteArray("Host: 127.0.0.1\r\n"))
        + headers;
    if (!body.isEmpty())
        request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n";
    return ParsedResponse::parse(RawHttpClient::exchange(m_port, request + "\r\n" + body));
}

QJsonObject TestApiDiagnostics::diagnostics()
{
    const ParsedResponse answer = ask("GET", "/api/v1/diagnostics", nativeToolHeader);
    return answer.status == 200 ? QJsonDocument::fromJson(answer.body).object() : QJsonObject();
}

void TestApiDiagnostics::refusalsLeaveATrace_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("line"); // after "WARN: "

    QTest::newRow("foreign origin, its query left out")
        << QByteArray("GET") << QByteArray("/api/v1/launch?url=https%3A%2F%2Fuser%3Asecret%40x.example%2Fm.xml&app=A")
        << QByteArray("Origin: https://x.example\r\n") << "origin"
        << "Refused GET /api/v1/launch from origin https://x.example: origin not allowed";
    QTest::newRow("null origin, a preflight")
        << QByteArray("OPTIONS") << QByteArray("/api/v1/launch") << QByteArray("Origin: null\r\n") << "origin"
        << "Refused OPTIONS /api/v1/launch from origin null: origin not allowed";
    QTest::newRow("wildcard does not cover the bare domain")
        << QByteArray("GET") << QByteArray("/api/v1/tasks") << QByteArray("Origin: https://tools.example\r\n")
        << "origin"
        << "Refused GET /api/v1/tasks from origin https://tools.example: origin not allowed";
    QTest::newRow("image on another site")
        << QByteArray("GET") << QByteArray("/index.html")
        << QByteArray("Sec-Fetch-Site: cross-site\r\nSec-Fetch-Dest: image\r\n") << "cross-site"
        << "Refused GET /index.html: Sec-Fetch-Site cross-site without Origin";
    QTest::newRow("form of a sibling site") << QByteArray("POST") << QByteArray("/api/v1/config")
                                            << QByteArray("Sec-Fetch-Site: same-site\r\n") << "cross-site"
                                            << "Refused POST /api/v1/config: Sec-Fetch-Site same-site without Origin";
    QTest::newRow("navigation from an allowed page")
        << QByteArray("POST") << QByteArray("/api/v1/launch")
        << "Origin: " + allowed
            + "\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n"
        << "navigation"
        << QString::fromLatin1("Refused POST /api/v1/launch from origin " + allowed
                               + ": a browser navigation never uses the API");
    QTest::newRow("address typed") << QByteArray("GET") << QByteArray("/api/v1/tasks?heartbeat=1")
                                   << QByteArray("Sec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\n") << "navigation"
                                   << "Refused GET /api/v1/tasks: a browser navigation never uses the API";
    QTest::newRow("no Fetch Metadata")
        << QByteArray("GET") << QByteArray("/api/v1/tasks/t/heartbeat") << QByteArray() << "no Fetch Metadata"
        << "Refused GET /api/v1/tasks/t/heartbeat: no Fetch Metadata and no X-Kestrovia-Client header";
    QTest::newRow("DNS rebinding") << QByteArray("GET") << QByteArray("/api/v1/tasks")
                                   << QByteArray(
                                          "Host: attacker.example:8080\r\nOrigin: http://attacker.example:8080\r\n")
                                   << "host"
                                   << "Refused GET /api/v1/tasks from origin http://attacker.example:8080: Host "
                                      "attacker.example:8080 is no name of this helper";
    QTest::newRow("settings saved by an allowed page")
        << QByteArray("POST") << QByteArray("/api/v1/config") << "Origin: " + allowed + "\r\n"
        << "settings"
        << QString::fromLatin1("Refused POST /api/v1/config from origin " + allowed
                               + ": only the helper's own pages and native tools may save settings");
    QTest::newRow("diagnostics read by an allowed page")
        << QByteArray("GET") << QByteArray("/api/v1/diagnostics") << "Origin: " + allowed + "\r\n"
        << "diagnostics"
        << QString::fromLatin1("Refused GET /api/v1/diagnostics from origin " + allowed
                               + ": only the helper's own pages and native tools may read diagnostics");
    QTest::newRow("a line feed in the path cannot forge a line")
        << QByteArray("GET") << QByteArray("/api/v1/tasks%0A2030-01-01%20WARN:%20forged") << QByteArray()
        << "no Fetch Metadata"
        << "Refused GET /api/v1/tasks\\n2030-01-01 WARN: forged: no Fetch Metadata and no X-Kestrovia-Client header";
}

void TestApiDiagnostics::refusalsLeaveATrace()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, headers);
    QFETCH(QString, kind);
    QFETCH(QString, line);

    const HelperTest::LogCapture log(KesHelper::logFilePath());
    const QByteArray body = method == "POST" ? QByteArray("updateInterval=600") : QByteArray();
    QCOMPARE(ask(method, target, headers, body).status, 403);
    QCOMPARE(warnings(log), QStringList {QStringLiteral("WARN: ") + line + QLatin1Char(' ')});
    QVERIFY(m_app->requests.isEmpty());

    // Kept for diagnostics, the path without its query.
    const QJsonArray refusals = diagnostics().value(QStringLiteral("refusals")).toArray();
    QCOMPARE(refusals.size(), 1);
    const QJsonObject refusal = refusals.first().toObject();
    QCOMPARE(refusal.value(QStringLiteral("kind")).toString(), kind);
    QCOMPARE(refusal.value(QStringLiteral("method")).toString(), QString::fromLatin1(method));
    QCOMPARE(refusal.value(QStringLiteral("path")).toString(),
             QString::fromUtf8(QByteArray::fromPercentEncoding(target.split('?').first())));
    const int originAt = headers.indexOf("Origin: ");
    QCOMPARE(refusal.value(QStringLiteral("origin")).toString(),
             originAt < 0
                 ? QString()
                 : QString::fromLatin1(headers.mid(originAt + 8, headers.indexOf('\r', originAt) - originAt - 8)));
    QVERIFY(line.endsWith(refusal.value(QStringLiteral("reason")).toString()));
}

void TestApiDiagnostics::servedRequestsAreNoRefusals()
{
    const HelperTest::LogCapture log(KesHelper::logFilePath());
    QCOMPARE(ask("GET", "/api/v1/launch?taskId=t", nativeToolHeader).status, 200);
    QCOMPARE(ask("GET", "/api/v1/tasks", "Origin: " + allowed + "\r\n").status, 200);
    QCOMPARE(ask("GET", "/api/v1/tasks", "Origin: https://a.tools.example\r\n").status, 200);
    QCOMPARE(ask("POST", "/api/v1/config", "Origin: " + own() + "\r\n", "logLevel=4").status, 200);
    QCOMPARE(ask("GET", "/api/v1/version", QByteArray()).status, 200);
    QCOMPARE(ask("GET", "/index.html", "Sec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\n").status, 200);
    QCOMPARE(ask("GET", "/api/v1/no-such-route", nativeToolHeader).status, 404);
    QCOMPARE(warnings(log), QStringList());
    QCOMPARE(diagnostics().value(QStringLiteral("refusals")).toArray(), QJsonArray());
}

void TestApiDiagnostics::oneLinePerOriginInAnInterval()
{
    const int intervalMs = 1000;
    startWorker(intervalMs);
    const HelperTest::LogCapture log(KesHelper::logFilePath());
    QElapsedTimer interval;
    interval.start();
    for (const QByteArray &target :
         {QByteArray("/api/v1/launch"), QByteArray("/api/v1/tasks"), QByteArray("/api/v1/config")}) {
        QCOMPARE(ask("GET", target, "Origin: https://x.example\r\n").status, 403);
        QCOMPARE(ask("GET", target, "Origin: https://y.example\r\n").status, 403);
        QCOMPARE(ask("GET", target, "Sec-Fetch-Site: none\r\n").status, 403);
    }
    QVERIFY2(!interval.hasExpired(intervalMs), "the requests took longer than the interval");
    const QStringList first = {
        QStringLiteral("WARN: Refused GET /api/v1/launch from origin https://x.example: origin not allowed "),
        QStringLiteral("WARN: Refused GET /api/v1/launch from origin https://y.example: origin not allowed "),
        QStringLiteral("WARN: Refused GET /api/v1/launch: a browser navigation never uses the API "),
    };
    QCOMPARE(warnings(log), first);
    // Each was kept, the log's lines or not.
    QCOMPARE(diagnostics().value(QStringLiteral("refusals")).toArray().size(), 9);

    QTRY_VERIFY(interval.hasExpired(intervalMs));
    QCOMPARE(ask("PUT", "/api/v1/config", "Origin: https://x.example\r\n").status, 403);
    QCOMPARE(warnings(log),
             first
                 + QStringList {
                     QStringLiteral("WARN: Refused PUT /api/v1/config from origin https://x.example: origin not "
                                    "allowed (2 more since the last line) ")});
}

void TestApiDiagnostics::diagnosticsForOwnPagesAndToolsOnly_data()
{
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<bool>("ownOrigin");
    QTest::addColumn<int>("status");

    QTest::newRow("native tool") << nativeToolHeader << false << 200;
    QTest::newRow("control panel") << QByteArray() << true << 200;
    QTest::newRow("control panel, no Origin sent") << QByteArray("Sec-Fetch-Site: same-origin\r\n") << false << 200;
    QTest::newRow("allowed page") << "Origin: " + allowed + "\r\n" << false << 403;
    QTest::newRow("allowed page naming itself a tool")
        << "Origin: " + allowed + "\r\n" + nativeToolHeader << false << 403;
    QTest::newRow("foreign page") << QByteArray("Origin: https://evil.example\r\n") << false << 403;
    QTest::newRow("tool that does not name itself") << QByteArray() << false << 403;
    QTest::newRow("address typed") << QByteArray("Sec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\n") << false
                                   << 403;
}

void TestApiDiagnostics::diagnosticsForOwnPagesAndToolsOnly()
{
    QFETCH(QByteArray, headers);
    QFETCH(bool, ownOrigin);
    QFETCH(int, status);
    if (ownOrigin)
        headers = "Origin: " + own() + "\r\n";

    const ParsedResponse answer = ask("GET", "/api/v1/diagnostics", headers);
    QCOMPARE(answer.status, status);
    if (status != 200) {
        QCOMPARE(answer.body, QByteArray("403 Forbidden"));
        QVERIFY(m_app->requests.isEmpty());
        return;
    }
    QCOMPARE(m_app->requests.size(), 1);
    QCOMPARE(m_app->requests.first().kind, int(StandInApplication::Diagnostics));
    QCOMPARE(answer.header("Content-Type"), QByteArray("application/json"));
    QCOMPARE(answer.header("Access-Control-Allow-Origin"), ownOrigin ? own() : QByteArray("*"));
    // The application's part, and the API thread's beside it.
    const QJsonObject document = QJsonDocument::fromJson(answer.body).object();
    QCOMPARE(document.value(QStringLiteral("version")).toString(), QStringLiteral("stand-in"));
    const QJsonObject listener = document.value(QStringLiteral("listener")).toObject();
    QCOMPARE(listener.value(QStringLiteral("scheme")).toString(), QStringLiteral("http"));
    QCOMPARE(listener.value(QStringLiteral("address")).toString(), QStringLiteral("127.0.0.1"));
    QCOMPARE(listener.value(QStringLiteral("port")).toInt(), int(m_port));
    QCOMPARE(document.value(QStringLiteral("allowedOrigins")).toArray(),
             QJsonArray({QString::fromLatin1(allowed), QStringLiteral("https://*.tools.example")}));
    QCOMPARE(document.value(QStringLiteral("ignoredOrigins")).toArray(), QJsonArray({QStringLiteral("not-an-origin")}));
    QCOMPARE(document.value(QStringLiteral("refusals")).toArray(), QJsonArray());
}

void TestApiDiagnostics::launchNamesTheOrigin_data()
{
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<bool>("ownOrigin");
    QTest::addColumn<QString>("origin"); // <own> for the helper's own origin
    QTest::addColumn<QString>("caller");

    QTest::newRow("allowed page") << "Origin: " + allowed + "\r\n"
                                  << false << QString::fromLatin1(allowed) << "origin " + QString::fromLatin1(allowed);
    QTest::newRow("native tool") << nativeToolHeader << false << QString()
                                 << QStringLiteral("native tool helper-tests");
    QTest::newRow("control panel") << QByteArray() << true << QStringLiteral("<own>") << QStringLiteral("origin <own>");
    QTest::newRow("control panel, no Origin sent") << QByteArray("Sec-Fetch-Site: same-origin\r\n") << false
                                                   << QStringLiteral("<own>") << QStringLiteral("origin <own>");
}

void TestApiDiagnostics::launchNamesTheOrigin()
{
    QFETCH(QByteArray, headers);
    QFETCH(bool, ownOrigin);
    QFETCH(QString, origin);
    QFETCH(QString, caller);
    if (ownOrigin)
        headers = "Origin: " + own() + "\r\n";
    origin.replace(QLatin1String("<own>"), QString::fromLatin1(own()));
    caller.replace(QLatin1String("<own>"), QString::fromLatin1(own()));
    headers = "Host: 127.0.0.1:" + QByteArray::number(m_port) + "\r\n" + headers;

    const HelperTest::LogCapture log(KesHelper::logFilePath());
    QCOMPARE(ask("GET", "/api/v1/launch?url=https%3A%2F%2Fx.example%2Fm.xml&app=Demo&taskId=t", headers).status, 200);
    QCOMPARE(m_app->requests.size(), 1);
    const StandInApplication::Request &launch = m_app->requests.first();
    QCOMPARE(launch.origin, origin);
    const QString line = QStringLiteral("INFO: ( %1 ) Launch of Demo asked by %2 \n").arg(launch.requestId).arg(caller);
    QVERIFY2(log.count(line.trimmed()) == 1, qPrintable(log.lines().join(QString())));
}

HELPER_TEST_MAIN(TestApiDiagnostics)

#include "tst_apidiagnostics.moc"
