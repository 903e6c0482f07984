#include <QScopeGuard>
#include <QtTest>

#include <memory>

#include "apicontroller.h"
#include "logcapture.h"
#include "logger.h"
#include "settings.h"
#include "apitestsupport.h"
#include "rawhttpclient.h"
#include "standinapplication.h"
#include "testenvironment.h"
#include "testfiles.h"

using HelperTest::ParsedResponse;
using HelperTest::RawHttpClient;
using HelperTest::nativeToolHeader;

// Who may use the API: the allowlist, the helper's own origin, native tools that name themselves,
// the Host check, and browser navigations, which may open the control panel's files only.
class TestApiOrigins : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void callers_data();
    void callers();
    void navigations_data();
    void navigations();
    void configSave_data();
    void configSave();
    void nativeToolMustNameItself_data();
    void nativeToolMustNameItself();
    void refusalsOfUnnamedClientsAreLoggedOncePerInterval();
    void privateNetworkPreflight_data();
    void privateNetworkPreflight();
    void allowlistFromTheSettings();

private:
    // Put together on each call, since the port is known only after the start and changes hands at
    // a restart. An origin has no slash at its end.
    QByteArray own() const { return "http://127.0.0.1:" + QByteArray::number(m_port); }
    ParsedResponse ask(const QByteArray &method, const QByteArray &target, const QByteArray &headers,
                       const QByteArray &body = QByteArray());

    // Must outlive the controller, which gets a raw pointer to it, and so is declared first.
    std::unique_ptr<StandInApplication> m_app;
    std::unique_ptr<KesHelper::ApiController> m_controller;
    quint16 m_port = 0;
};

void TestApiOrigins::initTestCase()
{
    // Set before the controller starts, because the list is read at the start. The entries are an
    // exact origin, a wildcard for subdomains and an origin with a port, parted once by a comma
    // and once by blanks only; callers_data() has rows for all three.
    qputenv("KESTROVIA_HELPER_ALLOWED_ORIGINS",
            "https://app.kestrovia.example, https://*.tools.example  http://localhost:8080");
    // A control panel of its own, in this test's private folder.
    QVERIFY(QDir::setCurrent(HelperTest::testRoot()));
    // navigations() expects exactly this text as the answer to /index.html.
    QVERIFY(HelperTest::writeFile(QStringLiteral("www/index.html"), "<title>panel</title>"));
    m_app = std::make_unique<StandInApplication>();
    m_controller = std::make_unique<KesHelper::ApiController>(m_app.get());
    m_controller->start();
    m_port = ApiTest::waitForListening(0);
    QVERIFY(m_port != 0);
}

void TestApiOrigins::cleanupTestCase()
{
    m_controller.reset();
}

ParsedResponse TestApiOrigins::ask(const QByteArray &method, const QByteArray &target, const QByteArray &headers,
                                   const QByteArray &body)
{
    // HTTP/1.1 needs a Host; the rows that are about it bring their own.
    QByteArray request = method + ' ' + target + " HTTP/1.1\r\n"
        + (QByteArray("\n" + headers.toLower()).contains("\nhost:") ? QByteArray() : QByteArray("Host: 127.0.0.1\r\n"))
        + headers;
    if (!body.isEmpty())
        request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n";
    return ParsedResponse::parse(RawHttpClient::exchange(m_port, request + "\r\n" + body));
}

void TestApiOrigins::callers_data()
{
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<bool>("ownOrigin"); // the helper's own origin, which the rows cannot spell
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("allowOrigin");

    // Ports of the range the helper listens in; which one does not matter to the Host check.
    const QByteArray first = QByteArray::number(HelperTest::portRange().first);
    const QByteArray last = QByteArray::number(HelperTest::portRange().last);
    QTest::newRow("native tool") << "Host: 127.0.0.1\r\n" + nativeToolHeader << false << 200 << QByteArray("*");
    QTest::newRow("localhost with port") << "Host: localhost:" + last + "\r\n" + nativeToolHeader << false << 200
                                         << QByteArray("*");
    QTest::newRow("IPv6 loopback") << "Host: [::1]:" + first + "\r\n" + nativeToolHeader << false << 200
                                   << QByteArray("*");
    QTest::newRow("foreign Host (rebinding)")
        << "Host: attacker.example:" + first + "\r\n" + nativeToolHeader << false << 403 << QByteArray();
    QTest::newRow("loopback-looking foreign Host")
        << "Host: 127.0.0.1.attacker.example\r\n" + nativeToolHeader << false << 403 << QByteArray();
    QTest::newRow("allowed origin") << QByteArray("Origin: https://app.kestrovia.example\r\n") << false << 200
                                    << QByteArray("https://app.kestrovia.example");
    QTest::newRow("allowed origin, default port spelled out")
        << QByteArray("Origin: https://app.kestrovia.example:443\r\n") << false << 200
        << QByteArray("https://app.kestrovia.example:443");
    QTest::newRow("allowed origin with its port")
        << QByteArray("Origin: http://localhost:8080\r\n") << false << 200 << QByteArray("http://localhost:8080");
    QTest::newRow("wildcard subdomain") << QByteArray("Origin: https://a.b.tools.example\r\n") << false << 200
                                        << QByteArray("https://a.b.tools.example");
    QTest::newRow("own origin") << QByteArray() << true << 200 << QByteArray();
    QTest::newRow("wildcard does not cover the bare domain")
        << QByteArray("Origin: https://tools.example\r\n") << false << 403 << QByteArray();
    QTest::newRow("suffix is no subdomain")
        << QByteArray("Origin: https://eviltools.example\r\n") << false << 403 << QByteArray();
    QTest::newRow("other scheme") << QByteArray("Origin: http://app.kestrovia.example\r\n") << false << 403
                                  << QByteArray();
    QTest::newRow("other port") << QByteArray("Origin: https://app.kestrovia.example:8443\r\n") << false << 403
                                << QByteArray();
    QTest::newRow("allowed port only for its entry")
        << QByteArray("Origin: http://localhost:8081\r\n") << false << 403 << QByteArray();
    QTest::newRow("foreign origin") << QByteArray("Origin: https://evil.example\r\n") << false << 403 << QByteArray();
    QTest::newRow("null origin") << QByteArray("Origin: null\r\n") << false << 403 << QByteArray();
    QTest::newRow("origin with a path") << QByteArray("Origin: https://app.kestrovia.example/x\r\n") << false << 403
                                        << QByteArray();
    QTest::newRow("empty origin counts as absent")
        << "Origin: \r\n" + nativeToolHeader << false << 200 << QByteArray("*");
    QTest::newRow("cross-site without origin")
        << QByteArray("Sec-Fetch-Site: cross-site\r\n") << false << 403 << QByteArray();
    QTest::newRow("same-site without origin")
        << QByteArray("Sec-Fetch-Site: same-site\r\n") << false << 403 << QByteArray();
    QTest::newRow("same-origin without origin")
        << QByteArray("Sec-Fetch-Site: same-origin\r\n") << false << 200 << QByteArray("*");
    QTest::newRow("fetch of the helper's own page")
        << QByteArray("Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n") << false
        << 200 << QByteArray("*");
    QTest::newRow("image of the helper's own page")
        << QByteArray("Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n") << false
        << 200 << QByteArray("*");
    QTest::newRow("fetch of an allowed page")
        << QByteArray("Origin: https://app.kestrovia.example\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\n"
                      "Sec-Fetch-Dest: empty\r\n")
        << false << 200 << QByteArray("https://app.kestrovia.example");
}

// Each row is sent to three requests that must agree: a read, a launch and a preflight. A
// permitted preflight is answered with 204 and no content, a refused one with the same 403 as the
// others.
void TestApiOrigins::callers()
{
    QFETCH(QByteArray, headers);
    QFETCH(bool, ownOrigin);
    QFETCH(int, status);
    QFETCH(QByteArray, allowOrigin);
    if (ownOrigin) {
        headers = "Origin: " + own() + "\r\n";
        allowOrigin = own();
    }

    // The list is shared by all rows, so it is emptied for the counts below to mean this row
    // alone.
    m_app->requests.clear();
    const ParsedResponse version = ask("GET", "/api/v1/version", headers);
    QCOMPARE(version.status, status);
    QCOMPARE(version.header("Access-Control-Allow-Origin"), allowOrigin);
    const ParsedResponse launch = ask("GET", "/api/v1/launch?taskId=t", headers);
    QCOMPARE(launch.status, status);
    const ParsedResponse preflight = ask("OPTIONS", "/api/v1/launch", headers);
    QCOMPARE(preflight.status, status == 200 ? 204 : 403);
    if (status == 403) {
        // Refused: the plain page, no CORS header at all, and nothing reached the application.
        QCOMPARE(version.statusLine, QByteArray("HTTP/1.1 403 Forbidden"));
        QCOMPARE(version.body, QByteArray("403 Forbidden"));
        for (const auto &header : version.headers)
            QVERIFY2(!header.first.startsWith("Access-Control-"), header.first.constData());
        QVERIFY(m_app->requests.isEmpty());
    } else {
        // Just the launch is handed to the application; the version and the preflight are answered
        // without it.
        QCOMPARE(m_app->requests.size(), 1);
    }
}

void TestApiOrigins::navigations_data()
{
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<bool>("ownOrigin");
    // Whether the caller may open the control panel's files (and gets preflight answers).
    QTest::addColumn<bool>("panelOpens");

    const QByteArray typed = "Sec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n"
                             "Sec-Fetch-User: ?1\r\n";
    QTest::newRow("typed address, bookmark, link from a mail program, redirect after one") << typed << false << true;
    QTest::newRow("Sec-Fetch-Site none alone") << QByteArray("Sec-Fetch-Site: none\r\n") << false << true;
    QTest::newRow("upper-case values") << QByteArray("Sec-Fetch-Site: NONE\r\nSec-Fetch-Mode: Navigate\r\n") << false
                                       << true;
    QTest::newRow("link on the helper's own page")
        << QByteArray("Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n")
        << false << true;
    QTest::newRow("navigate mode alone") << QByteArray("Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: NAVIGATE\r\n")
                                         << false << true;
    for (const char *destination : {"document", "embed", "frame", "iframe", "object", "IFrame"}) {
        QTest::addRow("destination %s of the helper's own page", destination)
            << "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: " + QByteArray(destination)
                + "\r\n"
            << false << true;
    }
    QTest::newRow("form of an allowed page posted as a navigation") << QByteArray(
        "Origin: https://app.kestrovia.example\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\n"
        "Sec-Fetch-Dest: document\r\n") << false << true;
    QTest::newRow("frame on an allowed page") << QByteArray(
        "Origin: https://app.kestrovia.example\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\n"
        "Sec-Fetch-Dest: iframe\r\n") << false << true;
    QTest::newRow("form of the helper's own page posted as a navigation")
        << QByteArray("Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n") << true
        << true;
    QTest::newRow("link or redirect from another site")
        << QByteArray("Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n") << false
        << false;
}

void TestApiOrigins::navigations()
{
    QFETCH(QByteArray, headers);
    QFETCH(bool, ownOrigin);
    QFETCH(bool, panelOpens);
    if (ownOrigin)
        headers += "Origin: " + own() + "\r\n";

    m_app->requests.clear();
    const int modified = m_app->settingsModifiedCount;
    KesHelper::Settings().remove(QStringLiteral("config/updateInterval"));
    const QList<QPair<QByteArray, QByteArray>> apiRequests = {
        {"GET", "/api/v1/version"},
        {"GET", "/api/v1/launch?url=https%3A%2F%2Fapp.kestrovia.example%2Fm.xml&app=A&taskId=t"},
        {"POST", "/api/v1/launch"},
        {"PUT", "/api/v1/launch"},
        {"GET", "/api/v1/tasks"},
        {"GET", "/api/v1/tasks/t"},
        {"GET", "/api/v1/tasks/t/heartbeat"},
        {"POST", "/api/v1/tasks/t/stop"},
        {"GET", "/api/v1/config"},
        {"POST", "/api/v1/config"},
        {"GET", "/API/V1/no-such-route"},
        {"GET", "/Api"},
        {"DELETE", "/api/v1/tasks"},
    };
    for (const auto &request : apiRequests) {
        const QByteArray body = request.first == "GET" || request.first == "DELETE"
            ? QByteArray()
            : QByteArray("url=https%3A%2F%2Fapp.kestrovia.example%2Fm.xml&app=A&taskId=t&updateInterval=600");
        const ParsedResponse answer = ask(request.first, request.second, headers, body);
        const QByteArray what = request.first + ' ' + request.second;
        QVERIFY2(answer.statusLine == "HTTP/1.1 403 Forbidden",
                 QByteArray(what + " got " + answer.statusLine).constData());
        QCOMPARE(answer.body, QByteArray("403 Forbidden"));
        for (const auto &header : answer.headers)
            QVERIFY2(!header.first.startsWith("Access-Control-"), what.constData());
    }
    // Nothing was done: no request reached the application, no setting changed.
    QVERIFY(m_app->requests.isEmpty());
    QCOMPARE(KesHelper::Settings().updateIntervalSetting(), QString());
    QCOMPARE(m_app->settingsModifiedCount, modified);

    const ParsedResponse panel = ask("GET", "/index.html", headers);
    QCOMPARE(panel.status, panelOpens ? 200 : 403);
    if (panelOpens)
        QCOMPARE(panel.body, QByteArray("<title>panel</title>"));
    QCOMPARE(ask("OPTIONS", "/api/v1/launch", headers).status, panelOpens ? 204 : 403);
}

void TestApiOrigins::configSave_data()
{
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<bool>("ownOrigin");
    QTest::addColumn<int>("status");

    QTest::newRow("native tool") << nativeToolHeader << false << 200;
    QTest::newRow("own page") << QByteArray() << true << 200;
    QTest::newRow("own page, no origin sent") << QByteArray("Sec-Fetch-Site: same-origin\r\n") << false << 200;
    QTest::newRow("allowed maker page") << QByteArray("Origin: https://app.kestrovia.example\r\n") << false << 403;
    QTest::newRow("foreign page") << QByteArray("Origin: https://evil.example\r\n") << false << 403;
    QTest::newRow("cross-site form") << QByteArray("Sec-Fetch-Site: cross-site\r\n") << false << 403;
}

void TestApiOrigins::configSave()
{
    QFETCH(QByteArray, headers);
    QFETCH(bool, ownOrigin);
    QFETCH(int, status);
    if (ownOrigin)
        headers = "Origin: " + own() + "\r\n";

    // With the key gone, "600" afterwards can come only from this save, and a refused one must
    // leave it empty.
    KesHelper::Settings().remove(QStringLiteral("config/updateInterval"));
    const int modified = m_app->settingsModifiedCount;
    // The level goes along because a save without it would set 0, where nothing is logged any
    // more.
    QCOMPARE(ask("POST", "/api/v1/config", headers, "updateInterval=600&logLevel=4").status, status);
    QCOMPARE(KesHelper::Settings().updateIntervalSetting(), status == 200 ? QStringLiteral("600") : QString());
    if (status == 200)
        QTRY_COMPARE(m_app->settingsModifiedCount, modified + 1);
    // Reading it is allowed to every permitted caller.
    if (!headers.contains("evil") && !headers.contains("cross-site"))
        QCOMPARE(ask("GET", "/api/v1/config", headers).status, 200);
}

void TestApiOrigins::nativeToolMustNameItself_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<int>("status");

    struct Route
    {
        const char *method;
        const char *target;
        int status; // for a caller that may use the API
        bool savesSettings;
    };
    const Route routes[] = {
        {"GET", "/api/v1/version", 200, false},
        {"GET", "/api/v1/launch?url=https%3A%2F%2Fapp.kestrovia.example%2Fm.xml&app=A&cla=--x&taskId=t", 200, false},
        {"POST", "/api/v1/launch", 200, false},
        {"GET", "/api/v1/tasks", 200, false},
        {"GET", "/api/v1/tasks/t", 200, false},
        {"GET", "/api/v1/tasks/t/heartbeat", 200, false},
        {"POST", "/api/v1/tasks/t/stop", 200, false},
        {"GET", "/api/v1/config", 200, false},
        {"POST", "/api/v1/config", 200, true},
        {"PUT", "/api/v1/config", 200, true},
        {"GET", "/api/v1/no-such-route", 404, false},
        {"DELETE", "/api/v1/tasks", 405, false},
        {"OPTIONS", "/api/v1/launch", 204, false},
        {"GET", "/index.html", 200, false},
    };
    struct Caller
    {
        const char *name;
        const char *headers;
    };
    // The header counts only where neither Origin nor Sec-Fetch-Site tells who sends the request.
    const Caller callers[] = {
        {"no Origin, no Sec-Fetch-Site", ""},
        {"allowed origin", "Origin: https://app.kestrovia.example\r\n"},
        {"foreign origin", "Origin: https://evil.example\r\n"},
        {"own page without Origin", "Sec-Fetch-Site: same-origin\r\n"},
        {"cross-site without Origin", "Sec-Fetch-Site: cross-site\r\n"},
    };
    const QPair<const char *, QByteArray> clientHeaders[] = {
        {"header present", "X-Kestrovia-Client: curl\r\n"},
        {"header absent", QByteArray()},
        {"header empty", "X-Kestrovia-Client: \r\n"},
        {"header blank", "X-Kestrovia-Client:   \r\n"},
    };
    for (const Route &route : routes) {
        for (const Caller &caller : callers) {
            for (const auto &clientHeader : clientHeaders) {
                const QByteArray callerHeaders(caller.headers);
                const bool named = !clientHeader.second.isEmpty() && !clientHeader.second.endsWith(" \r\n");
                const bool underApi = QByteArray(route.target).startsWith("/api/");
                int status = route.status;
                if (callerHeaders.contains("evil") || callerHeaders.contains("cross-site"))
                    status = 403;
                else if (callerHeaders.isEmpty() && !named && underApi && route.status != 204
                         && qstrcmp(route.target, "/api/v1/version") != 0)
                    status = 403;
                else if (route.savesSettings && callerHeaders.startsWith("Origin:"))
                    status = 403; // a page of another site never saves settings, with or without the header
                QTest::addRow("%s %s, %s, %s", route.method, route.target, caller.name, clientHeader.first)
                    << QByteArray(route.method) << QByteArray(route.target) << callerHeaders + clientHeader.second
                    << status;
            }
        }
    }
}

void TestApiOrigins::nativeToolMustNameItself()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, headers);
    QFETCH(int, status);

    m_app->requests.clear();
    KesHelper::Settings().remove(QStringLiteral("config/updateInterval"));
    const int modified = m_app->settingsModifiedCount;
    // A saved form sets every field: the log level stays at INFO, which the other tests read.
    const QByteArray body = method == "POST" || method == "PUT"
        ? QByteArray("url=https%3A%2F%2Fapp.kestrovia.example%2Fm.xml&app=A&taskId=t&updateInterval=600&logLevel=4")
        : QByteArray();
    const ParsedResponse answer = ask(method, target, headers, body);
    QCOMPARE(answer.status, status);
    if (status == 403) {
        QCOMPARE(answer.statusLine, QByteArray("HTTP/1.1 403 Forbidden"));
        QCOMPARE(answer.body, QByteArray("403 Forbidden"));
        for (const auto &header : answer.headers)
            QVERIFY2(!header.first.startsWith("Access-Control-"), header.first.constData());
        // Nothing was done: no launch, no heartbeat, no status read, no setting changed.
        QVERIFY(m_app->requests.isEmpty());
        QCOMPARE(KesHelper::Settings().updateIntervalSetting(), QString());
        QCOMPARE(m_app->settingsModifiedCount, modified);
    } else if (target.startsWith("/api/v1/launch") && method != "OPTIONS") {
        QCOMPARE(m_app->requests.size(), 1);
        QCOMPARE(m_app->requests.first().app, QStringLiteral("A"));
    } else if (target.endsWith("/stop")) {
        QCOMPARE(m_app->requests.size(), 1);
        QCOMPARE(m_app->requests.first().kind, int(StandInApplication::TaskStop));
    }
}

void TestApiOrigins::refusalsOfUnnamedClientsAreLoggedOncePerInterval()
{
    // A worker of its own with a short interval, in place of the shared one for a while.
    m_controller->stop();
    const int before = ApiTest::listeningLines();
    KesHelper::ApiWorker::Limits limits;
    limits.refusalLogMs = 1000;
    StandInApplication app;
    auto controller = std::make_unique<KesHelper::ApiController>(&app, limits);
    const auto restore = qScopeGuard([&] {
        controller.reset();
        const int stopped = ApiTest::listeningLines();
        m_controller->start();
        m_port = ApiTest::waitForListening(stopped);
    });
    controller->start();
    m_port = ApiTest::waitForListening(before);
    QVERIFY(m_port != 0);

    const QString line = QStringLiteral(
        "WARN: Refused GET /api/v1/launch: no Fetch Metadata and no X-Kestrovia-Client header ");
    const HelperTest::LogCapture log(KesHelper::logFilePath());
    QElapsedTimer interval;
    interval.start();
    for (int i = 0; i < 3; ++i)
        QCOMPARE(ask("GET", "/api/v1/launch?taskId=t", QByteArray()).status, 403);
    // Served requests and what an unnamed client may read are no refusals.
    QCOMPARE(ask("GET", "/api/v1/version", QByteArray()).status, 200);
    QCOMPARE(ask("GET", "/api/v1/launch?taskId=t", nativeToolHeader).status, 200);
    QVERIFY2(!interval.hasExpired(limits.refusalLogMs), "the requests took longer than the interval");
    QStringList refusals = log.lines(QStringLiteral("WARN: Refused"));
    QCOMPARE(refusals.size(), 1);
    QVERIFY2(refusals.first().endsWith(line), qPrintable(refusals.first()));

    // The next refusal of the kind after the interval, on any route, tells how many were left out.
    QTRY_VERIFY(interval.hasExpired(limits.refusalLogMs));
    QCOMPARE(ask("POST", "/api/v1/config", QByteArray(), "updateInterval=600").status, 403);
    refusals = log.lines(QStringLiteral("WARN: Refused"));
    QCOMPARE(refusals.size(), 2);
    QVERIFY2(refusals.last().endsWith(QLatin1String("WARN: Refused POST /api/v1/config: no Fetch Metadata and no "
                                                    "X-Kestrovia-Client header (2 more since the last line) ")),
             qPrintable(refusals.last()));
}

void TestApiOrigins::privateNetworkPreflight_data()
{
    QTest::addColumn<QByteArray>("headers");

    QTest::newRow("allowed origin asks") << QByteArray("Origin: https://app.kestrovia.example\r\n"
                                                       "Access-Control-Request-Private-Network: true\r\n");
    QTest::newRow("allowed origin does not ask") << QByteArray("Origin: https://app.kestrovia.example\r\n");
    QTest::newRow("native tool asks") << QByteArray("Access-Control-Request-Private-Network: true\r\n");
}

// The earlier private-network scheme is answered by no one: no browser reads its header any more.
void TestApiOrigins::privateNetworkPreflight()
{
    QFETCH(QByteArray, headers);

    const ParsedResponse answer = ask("OPTIONS", "/api/v1/launch", headers);
    QCOMPARE(answer.status, 204);
    for (const auto &header : answer.headers)
        QVERIFY2(header.first.compare("Access-Control-Allow-Private-Network", Qt::CaseInsensitive) != 0,
                 header.first.constData());
    QCOMPARE(answer.header("Access-Control-Allow-Methods"), QByteArray("PUT, POST, GET, OPTIONS"));
}

// Goes through the sources of the allowlist in turn by restarting the same controller. The
// environment variable is not put back, so tests that count on its origins have to run earlier.
void TestApiOrigins::allowlistFromTheSettings()
{
    // Without the environment override the stored list decides, read at the next start.
    qunsetenv("KESTROVIA_HELPER_ALLOWED_ORIGINS");
    KesHelper::Settings().setValue(QStringLiteral("config/allowedOrigins"), QStringLiteral("https://stored.example"));
    m_controller->stop();
    // Taken between stop and start, so that waitForListening() waits for the line of this restart.
    // The port is read anew each time, since it need not be the same.
    const int before = ApiTest::listeningLines();
    m_controller->start();
    m_port = ApiTest::waitForListening(before);
    QVERIFY(m_port != 0);
    QCOMPARE(ask("GET", "/api/v1/version", "Origin: https://stored.example\r\n").status, 200);
    // This origin was listed in the environment only, so refusing it shows that the lists replace
    // each other and are not merged.
    QCOMPARE(ask("GET", "/api/v1/version", "Origin: https://app.kestrovia.example\r\n").status, 403);
    // With nothing stored, the built-in list applies.
    KesHelper::Settings().remove(QStringLiteral("config/allowedOrigins"));
    m_controller->stop();
    m_controller->start();
    // The restart above has added one listening line since the count was taken. If before was 1,
    // there are 2 lines by now and the third is awaited.
    m_port = ApiTest::waitForListening(before + 1);
    QCOMPARE(ask("GET", "/api/v1/version", "Origin: https://www.kestrovia.example\r\n").status, 200);
    QCOMPARE(ask("GET", "/api/v1/version", "Origin: https://stored.example\r\n").status, 403);
}

HELPER_TEST_MAIN(TestApiOrigins)

#include "tst_apiorigins.moc"
