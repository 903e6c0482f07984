#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <memory>

#include "helperprocess.h"
#include "rawhttpclient.h"
#include "testenvironment.h"
#include "testfiles.h"
#include "testhttpserver.h"
#include "testpki.h"
#include "testzip.h"

using namespace HelperTest;

namespace {

// Goes both into the helper's list of allowed origins and into the Origin header of the requests,
// so the same text has to come back in Access-Control-Allow-Origin.
const QByteArray pageOrigin = "https://app.kestrovia.example";

// Signs the raw bytes with the test private key and returns hexadecimal text, the form in which
// the manifest's signature element carries it.
QString hexSignature(const QByteArray &data)
{
    return QString::fromLatin1(signSha256(readFile(QStringLiteral(HELPER_TEST_PRIVATE_KEY)), data).toHex());
}

// A console program that prints a marker with its arguments on both output channels, notes its
// process id in the helper's temporary folder and runs until it is asked to stop.
QByteArray makePackage(const QString &path)
{
    // The shell runs the TERM trap only once the current sleep returns, so stopping can take about
    // 0.2 s. echo joins its arguments with single spaces, which is why the form value "one two"
    // shows up as "hello-e2e one two". Process ids are appended, so the file gains a line for each
    // start and keeps those of ended processes.
    const QByteArray script = "#!/bin/sh\necho $$ >> \"$TMPDIR/task-pids\"\ntrap 'echo stopping; exit 0' TERM\n"
                              "echo hello-e2e \"$@\"\necho on-stderr >&2\nwhile :; do sleep 0.2; done\n";
    // Stored, not deflated: the package then surely holds a line feed, which a download needs.
    if (!writeZip(path, {ZipEntry::folder("bin/"), ZipEntry {"bin/run.sh", script, 1, true}}))
        return QByteArray();
    // Reading the archive back yields the very bytes that are hashed, signed and served. An empty
    // result stands for a failure, which initTestCase checks.
    return readFile(path);
}

// Signal 0 delivers nothing and only asks whether the process could be signalled. An error other
// than ESRCH, such as EPERM, still means that it exists. A zombie also answers, so this turns
// false only after the ended process has been reaped.
bool processExists(qint64 pid)
{
    return ::kill(pid_t(pid), 0) == 0 || errno != ESRCH;
}

// A task's status as it was before the keys that came later (the application, the process id, the
// times, how it ended, a stop request), in the helper's compact form: the keys a page read before
// keep their bytes.
QByteArray withoutLaterKeys(const QByteArray &status)
{
    QJsonObject object = QJsonDocument::fromJson(status).object();
    for (const char *key : {"app", "pid", "startTime", "endTime", "exitCode", "exitSignal", "stopRequested"})
        object.remove(QLatin1String(key));
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

// The real helper executable (built with the test key) over TLS, as a page of an allowed origin
// uses it: launch from a manifest and a signed ZIP package on a real HTTPS server, task status,
// heartbeats, termination when they stop, and the end of the task the ended-task lifetime later
// (short in tests: TestTimings).
class TestLaunchEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void launchSuperviseAndForget();
    void secondLaunchReusesOnlyAVerifiedCopy();
    void refusalsAsThePageSeesThem_data();
    void refusalsAsThePageSeesThem();
    void redirectedDownloads_data();
    void redirectedDownloads();
    void statusShowsTheTaskAndItsOrigin();

private:
    ParsedResponse get(const QByteArray &target);
    ParsedResponse launch(const QUrlQuery &form);
    ParsedResponse exchange(const QByteArray &request);
    QJsonObject taskStatus(const QString &taskId);
    QList<qint64> taskPids() const;
    int packageDownloads() const;
    QUrlQuery launchForm(const QString &taskId, int heartbeat) const;

    Certificate m_root;
    std::unique_ptr<HttpServer> m_site;
    // Plain HTTP, for redirects up to https and down to http.
    std::unique_ptr<HttpServer> m_plainSite;
    // Maps a URL path to its canned answer. The site's handler looks it up at each request, so it
    // is filled before the server starts.
    QMap<QString, HttpResponse> m_routes;
    std::unique_ptr<HelperProcess> m_helper;
    // Stays 0 until the helper has reported its listening port; every request needs it for the
    // connection and the Host header.
    quint16 m_port = 0;
    // The bytes served as demo.zip; hash and signature in the good manifest belong to exactly
    // these.
    QByteArray m_package;
    // Lower-case hexadecimal MD5 of m_package. It stands in the manifest and also names the
    // package folder, checksum_ followed by this text, from which the tests build their expected
    // paths.
    QString m_md5;
};

void TestLaunchEndToEnd::initTestCase()
{
    m_root = createCertificateAuthority(QStringLiteral("Kestrovia End-to-End Root"));
    const QString folder = testRoot();
    const QString listenerPem = folder + QLatin1String("/listener.pem");
    const Certificate listener = issueCertificate(m_root, QStringLiteral("localhost"));
    QVERIFY(writePemFile(listenerPem, {listener.keyPem, listener.certificatePem, m_root.certificatePem}));
    const QString rootPem = folder + QLatin1String("/root.pem");
    QVERIFY(writePemFile(rootPem, {m_root.certificatePem}));

    m_package = makePackage(folder + QLatin1String("/demo.zip"));
    QVERIFY(!m_package.isEmpty());
    m_md5 = QString::fromLatin1(QCryptographicHash::hash(m_package, QCryptographicHash::Md5).toHex());
    const QString signature = hexSignature(m_package);
    QVERIFY(!signature.isEmpty());
    const auto manifest = [](const QString &targets) {
        return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<helper version=\"1.0\">\n"
                              "  <app name=\"Demo\">%1</app>\n</helper>\n")
            .arg(targets)
            .toUtf8();
    };
    const auto target = [](const QString &url, const QString &md5, const QString &signature) {
        return QStringLiteral("<target os=\"linux\"><url>%1</url><md5>%2</md5><signature>%3</signature>"
                              "<archiveType>zip</archiveType><executableName>bin/run.sh</executableName></target>")
            .arg(url, md5, signature);
    };
    m_routes.insert(QStringLiteral("/apps/manifest.xml"),
                    HttpResponse::ok(manifest(target(QStringLiteral("packages/demo.zip"), m_md5, signature)),
                                     "application/xml"));
    m_routes.insert(QStringLiteral("/apps/packages/demo.zip"), HttpResponse::ok(m_package, "application/zip"));
    // The same package under a signature it does not carry.
    const QString forged = hexSignature(m_package + "tampered");
    m_routes.insert(QStringLiteral("/apps/forged.xml"),
                    HttpResponse::ok(manifest(target(QStringLiteral("packages/demo.zip"), QStringLiteral("forged"),
                                                     forged))));
    m_routes.insert(QStringLiteral("/apps/hostile.xml"),
                    HttpResponse::ok(manifest(target(QStringLiteral("packages/..%5Cdemo.zip"), m_md5, signature)
                                              + target(QStringLiteral("packages/demo.zip"), QStringLiteral("../x"),
                                                       signature))));
    m_routes.insert(QStringLiteral("/apps/missing.xml"),
                    HttpResponse::ok(manifest(target(QStringLiteral("packages/none.zip"), QStringLiteral("missing"),
                                                     signature))));
    m_site = std::make_unique<HttpServer>([this](const HttpRequest &request) {
        return m_routes.value(request.url().path(), HttpResponse::error(404, "Not Found", "no such file\n"));
    });
    m_site->enableTls(issueCertificate(m_root, QStringLiteral("localhost")));
    QVERIFY(m_site->start());
    m_plainSite = std::make_unique<HttpServer>([this](const HttpRequest &request) {
        return m_routes.value(QStringLiteral("plain:") + request.url().path(),
                              HttpResponse::error(404, "Not Found", "no such file\n"));
    });
    QVERIFY(m_plainSite->start());

    // A site that moved its files to a release store or a CDN, which redirect; the redirected
    // package is trusted through its signature alone, wherever it came from.
    const auto https = [this](const char *path) {
        return m_site->url(QLatin1String(path), QStringLiteral("localhost")).toEncoded();
    };
    const auto plain = [this](const char *path) { return m_plainSite->url(QLatin1String(path)).toEncoded(); };
    const auto stored = [&](const char *md5, const char *package) {
        return HttpResponse::ok(manifest(target(QString::fromLatin1(package), QString::fromLatin1(md5), signature)));
    };
    m_routes.insert(QStringLiteral("plain:/apps/manifest.xml"),
                    HttpResponse::redirect(301, https("/apps/manifest.xml")));
    m_routes.insert(QStringLiteral("/apps/moved.xml"), HttpResponse::redirect(302, https("/cdn/moved.xml")));
    m_routes.insert(QStringLiteral("/cdn/moved.xml"), stored("moved", "/store/demo.zip"));
    m_routes.insert(QStringLiteral("/store/demo.zip"), HttpResponse::redirect(307, https("/cdn/packages/demo.zip")));
    m_routes.insert(QStringLiteral("/cdn/packages/demo.zip"), HttpResponse::ok(m_package, "application/zip"));
    m_routes.insert(QStringLiteral("/apps/swapped.xml"), stored("swapped", "/store/swapped.zip"));
    m_routes.insert(QStringLiteral("/store/swapped.zip"), HttpResponse::redirect(302, https("/cdn/other.zip")));
    m_routes.insert(QStringLiteral("/cdn/other.zip"), HttpResponse::ok(m_package + "appended", "application/zip"));
    m_routes.insert(QStringLiteral("/apps/down.xml"), stored("down", "/store/down.zip"));
    m_routes.insert(QStringLiteral("/store/down.zip"), HttpResponse::redirect(302, plain("/demo.zip")));
    m_routes.insert(QStringLiteral("plain:/demo.zip"), HttpResponse::ok(m_package, "application/zip"));

    m_helper = std::make_unique<HelperProcess>(folder + QLatin1String("/helper"));
    m_helper->setProgram(QStringLiteral(HELPER_TESTKEY_EXECUTABLE_PATH));
    m_helper->environment().insert(QStringLiteral("KESTROVIA_HELPER_ALLOWED_ORIGINS"), QString::fromLatin1(pageOrigin));
    // The web site's certificate comes from the test's own root.
    m_helper->environment().insert(QStringLiteral("KESTROVIA_HELPER_CA_CERTIFICATES"), rootPem);
    QDir().mkpath(QFileInfo(m_helper->settingsFilePath()).path());
    QFile settings(m_helper->settingsFilePath());
    QVERIFY(settings.open(QIODevice::WriteOnly));
    settings.write("[config]\nlogLevel=5\ntlsCertificateFile=" + QFile::encodeName(listenerPem) + "\n");
    settings.close();
    QVERIFY(m_helper->start());
    m_port = m_helper->waitForListeningPort();
    QVERIFY2(m_port != 0, qPrintable(m_helper->logText()));
}

// Qt Test calls this even after a failed initTestCase, hence the check for a helper that was never
// created. SIGKILL is used for the applications because the script traps TERM, while the helper
// itself gets SIGTERM and has to exit with code 0.
void TestLaunchEndToEnd::cleanupTestCase()
{
    // Launched applications outlive the helper: end those this test started.
    for (const qint64 pid : taskPids())
        ::kill(pid_t(pid), SIGKILL);
    if (m_helper)
        QCOMPARE(m_helper->stop(SIGTERM), 0);
}

// Returns the ids of all applications started so far, in order of their start, whether or not they
// still run. The size therefore counts starts, and a refused launch must leave it unchanged.
QList<qint64> TestLaunchEndToEnd::taskPids() const
{
    QList<qint64> pids;
    if (!m_helper)
        return pids;
    const QByteArray text = readFile(m_helper->root() + QLatin1String("/tmp/task-pids"));
    for (const QByteArray &line : text.split('\n')) {
        // The text ends in a line feed, so split leaves an empty last part: "4711\n" gives "4711"
        // and "". The empty part converts to 0 and is dropped, which also keeps 0 away from kill,
        // where it would address the test's own process group.
        if (line.toLongLong() > 0)
            pids.append(line.toLongLong());
    }
    return pids;
}

// Counts the requests for the package path since the site started. The "not a manifest" row asks
// for the same path as its manifest and adds to the count too, but it runs after the tests that
// compare it.
int TestLaunchEndToEnd::packageDownloads() const
{
    int count = 0;
    for (const HttpRequest &request : m_site->requests())
        count += request.url().path() == QLatin1String("/apps/packages/demo.zip") ? 1 : 0;
    return count;
}

QUrlQuery TestLaunchEndToEnd::launchForm(const QString &taskId, int heartbeat) const
{
    QUrlQuery form;
    form.addQueryItem(QStringLiteral("url"),
                      m_site->url(QStringLiteral("/apps/manifest.xml"), QStringLiteral("localhost")).toString());
    form.addQueryItem(QStringLiteral("app"), QStringLiteral("Demo"));
    form.addQueryItem(QStringLiteral("cla"), QStringLiteral("one two"));
    form.addQueryItem(QStringLiteral("taskId"), taskId);
    form.addQueryItem(QStringLiteral("heartbeat"), QString::number(heartbeat));
    return form;
}

// Sends one complete request over a new TLS connection that trusts only the test's root. If the
// connection fails, an empty response is returned, so the failure appears in the caller's
// comparison of status or body.
ParsedResponse TestLaunchEndToEnd::exchange(const QByteArray &request)
{
    RawHttpClient client;
    if (!client.connectTo(m_port, {m_root.certificate()}))
        return ParsedResponse();
    client.send(request);
    // A launch is held until the helper has downloaded, verified and started the package.
    return ParsedResponse::parse(client.readResponse(30000));
}

// The target goes into the request line unchanged, so a caller has to percent-encode it first, as
// taskStatus does with the task id.
ParsedResponse TestLaunchEndToEnd::get(const QByteArray &target)
{
    return exchange("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(m_port)
                    + "\r\nOrigin: " + pageOrigin + "\r\nConnection: close\r\n\r\n");
}

ParsedResponse TestLaunchEndToEnd::launch(const QUrlQuery &form)
{
    const QByteArray body = form.toString(QUrl::FullyEncoded).toLatin1();
    return exchange("POST /api/v1/launch HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(m_port) + "\r\nOrigin: "
                    + pageOrigin + "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: "
                    + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

// Returns an empty object for any status but 200. Missing values then read as false or as an empty
// string, so a polling check simply tries again until the task is known.
QJsonObject TestLaunchEndToEnd::taskStatus(const QString &taskId)
{
    const ParsedResponse answer = get("/api/v1/tasks/" + QUrl::toPercentEncoding(taskId));
    return answer.status == 200 ? QJsonDocument::fromJson(answer.body).object() : QJsonObject();
}

void TestLaunchEndToEnd::launchSuperviseAndForget()
{
    const QString taskId = QStringLiteral("e2e-task");
    const ParsedResponse launched = launch(launchForm(taskId, 2));
    QCOMPARE(launched.status, 200);
    QCOMPARE(launched.header("Content-Type"), QByteArray("application/json"));
    QCOMPARE(launched.header("Access-Control-Allow-Origin"), pageOrigin);
    QCOMPARE(launched.body, QByteArray("{\"data\": {\"code\": 0, \"taskId\": \"e2e-task\"}}"));

    // The task runs from its package folder and its output is in the status.
    const QString executable = m_helper->root() + QLatin1String("/tmp/KestroviaHelper_Demo/checksum_") + m_md5
        + QLatin1String("/bin/run.sh");
    const QByteArray running = "{\"filename\":\"" + executable.toUtf8()
        + "\",\"heartbeat\":2,\"heartbeatFailure\":false,\"running\":true,"
          "\"stdout\":\"hello-e2e one two\\non-stderr\\n\",\"taskId\":\"e2e-task\",\"terminated\":false}";
    QTRY_COMPARE_WITH_TIMEOUT(withoutLaterKeys(get("/api/v1/tasks/e2e-task").body), running, 15000);
    const ParsedResponse status = get("/api/v1/tasks/e2e-task");
    QCOMPARE(status.header("X-Powered-By"), QByteArray("Kestrovia"));
    QCOMPARE(status.header("Access-Control-Allow-Origin"), pageOrigin);
    // The later keys come in their alphabetical places, in the same compact form.
    QCOMPARE(status.body, QJsonDocument::fromJson(status.body).toJson(QJsonDocument::Compact));
    const QByteArray all = get("/api/v1/tasks").body;
    QVERIFY2(all.startsWith("{\"tasks\": [{") && all.endsWith("}]}"), all.constData());
    QCOMPARE(withoutLaterKeys(all.mid(11, all.size() - 13)), running);
    QCOMPARE(taskPids().size(), 1);
    const qint64 pid = taskPids().first();
    QCOMPARE(QJsonDocument::fromJson(status.body).object().value(QStringLiteral("pid")).toDouble(), double(pid));
    QCOMPARE(QJsonDocument::fromJson(status.body).object().value(QStringLiteral("app")).toString(),
             QStringLiteral("Demo"));

    // Heartbeats for three times the period keep it alive.
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 6000) {
        const ParsedResponse beat = get("/api/v1/tasks/e2e-task/heartbeat");
        QCOMPARE(beat.status, 200);
        QCOMPARE(beat.body, QByteArray("{\"data\": {\"code\": 0, \"msg\": \"Success\"}}"));
        QTest::qWait(500);
    }
    QCOMPARE(withoutLaterKeys(get("/api/v1/tasks/e2e-task").body), running);
    QVERIFY(processExists(pid));

    // Once they stop, the task is terminated for it: asked to close, which this program obeys.
    QJsonObject ended;
    QTRY_VERIFY_WITH_TIMEOUT((ended = taskStatus(taskId)).value(QStringLiteral("terminated")).toBool(), 20000);
    const qint64 endedAt = clock.elapsed();
    QCOMPARE(ended.value(QStringLiteral("heartbeatFailure")).toBool(), true);
    QCOMPARE(ended.value(QStringLiteral("stopRequested")).toBool(), false);
    QCOMPARE(ended.value(QStringLiteral("running")).toBool(), false);
    // The program obeyed the close request and left by itself.
    QCOMPARE(ended.value(QStringLiteral("exitCode")).toInt(-1), 0);
    QVERIFY(!ended.contains(QStringLiteral("exitSignal")) && !ended.contains(QStringLiteral("pid")));
    QCOMPARE(ended.value(QStringLiteral("stdout")).toString(),
             QStringLiteral("hello-e2e one two\non-stderr\nstopping\n"));
    QVERIFY(!processExists(pid));
    QVERIFY(m_helper->logText().contains(QLatin1String("INFO: Heartbeat timeout, going to terminate process, diff(")));
    const ParsedResponse late = get("/api/v1/tasks/e2e-task/heartbeat");
    QCOMPARE(late.status, 500);
    QCOMPARE(late.body, QByteArray("{\"data\": {\"code\": 1000, \"msg\": \"Process is terminated\"}}"));

    // The lifetime after its end it is gone, with its output file: the lifetime of the helper's
    // timings, not its 40 s default.
    const QString output = QFileInfo(executable).path() + QLatin1String("/e2e-task-stdout.txt");
    QVERIFY2(QFileInfo::exists(output), qPrintable(output));
    QTRY_COMPARE_WITH_TIMEOUT(get("/api/v1/tasks/e2e-task").status, 404, 20000);
    QVERIFY2(clock.elapsed() - endedAt > TestTimings::endedTaskLifetime - 1000,
             qPrintable(QString::number(clock.elapsed() - endedAt)));
    const ParsedResponse gone = get("/api/v1/tasks/e2e-task");
    QCOMPARE(gone.body, QByteArray("404 Not Found"));
    QCOMPARE(gone.header("Access-Control-Allow-Origin"), pageOrigin);
    const ParsedResponse unknown = get("/api/v1/tasks/e2e-task/heartbeat");
    QCOMPARE(unknown.status, 500);
    QCOMPARE(unknown.body,
             QByteArray("{\"data\": {\"code\": 2000, \"msg\": \"Failed to find process with corresponding taskId\"}}"));
    QCOMPARE(get("/api/v1/tasks").body, QByteArray("{\"tasks\": []}"));
    QVERIFY(!QFileInfo::exists(output));
}

void TestLaunchEndToEnd::secondLaunchReusesOnlyAVerifiedCopy()
{
    // The package folder of the first launch holds a copy that still verifies: no download.
    const int downloads = packageDownloads();
    QCOMPARE(downloads, 1);
    QCOMPARE(launch(launchForm(QStringLiteral("reused"), 1)).body,
             QByteArray("{\"data\": {\"code\": 0, \"taskId\": \"reused\"}}"));
    QCOMPARE(packageDownloads(), downloads);
    const QString appFolder = m_helper->root() + QLatin1String("/tmp/KestroviaHelper_Demo/");
    QTRY_VERIFY_WITH_TIMEOUT(taskStatus(QStringLiteral("reused"))
                                 .value(QStringLiteral("stdout"))
                                 .toString()
                                 .startsWith(QLatin1String("hello-e2e")),
                             15000);
    QCOMPARE(taskStatus(QStringLiteral("reused")).value(QStringLiteral("filename")).toString(),
             appFolder + QLatin1String("checksum_") + m_md5 + QLatin1String("/bin/run.sh"));

    // A copy changed on disk is neither used nor overwritten: a new download into a new folder.
    QFile cached(appFolder + QLatin1String("checksum_") + m_md5 + QLatin1String("/demo.zip"));
    QVERIFY(cached.open(QIODevice::ReadWrite));
    QVERIFY(cached.seek(cached.size() / 2));
    QVERIFY(cached.write("corrupt") == 7);
    cached.close();
    QCOMPARE(launch(launchForm(QStringLiteral("after-corruption"), 1)).body,
             QByteArray("{\"data\": {\"code\": 0, \"taskId\": \"after-corruption\"}}"));
    QCOMPARE(packageDownloads(), downloads + 1);
    QTRY_VERIFY_WITH_TIMEOUT(taskStatus(QStringLiteral("after-corruption")).contains(QStringLiteral("filename")),
                             15000);
    QCOMPARE(taskStatus(QStringLiteral("after-corruption")).value(QStringLiteral("filename")).toString(),
             appFolder + QLatin1String("checksum_") + m_md5 + QLatin1String("_1/bin/run.sh"));

    // Both end once their one-second heartbeat lapses.
    QTRY_VERIFY_WITH_TIMEOUT(
        taskStatus(QStringLiteral("reused")).value(QStringLiteral("terminated")).toBool()
            && taskStatus(QStringLiteral("after-corruption")).value(QStringLiteral("terminated")).toBool(),
        20000);
}

void TestLaunchEndToEnd::refusalsAsThePageSeesThem_data()
{
    QTest::addColumn<QString>("manifestPath");
    QTest::addColumn<QString>("app");
    QTest::addColumn<QString>("taskId");
    QTest::addColumn<QByteArray>("body");

    const QString manifest = QStringLiteral("/apps/manifest.xml");
    QTest::newRow("no manifest URL") << QString() << QStringLiteral("Demo") << QStringLiteral("r1")
                                     << QByteArray("{\"data\": {\"code\": 1000, \"msg\": \"Invalid manifest URL\"}}");
    QTest::newRow("task id with a path") << manifest << QStringLiteral("Demo") << QStringLiteral("../../r2")
                                         << QByteArray("{\"data\": {\"code\": 1001, \"msg\": \"Invalid task id\"}}");
    QTest::newRow("missing manifest")
        << QStringLiteral("/apps/none.xml") << QStringLiteral("Demo") << QStringLiteral("r3")
        << QByteArray("{\"data\": {\"code\": 2001, \"msg\": \"Could not prepare manifest file\"}}");
    QTest::newRow("not a manifest") << QStringLiteral("/apps/packages/demo.zip") << QStringLiteral("Demo")
                                    << QStringLiteral("r4")
                                    << QByteArray(
                                           "{\"data\": {\"code\": 5000, \"msg\": \"Could not parse manifest file\"}}");
    QTest::newRow("unknown application") << manifest << QStringLiteral("Other") << QStringLiteral("r5")
                                         << QByteArray(
                                                "{\"data\": {\"code\": 6000, \"msg\": \"Unknown application\"}}");
    QTest::newRow("hostile package names")
        << QStringLiteral("/apps/hostile.xml") << QStringLiteral("Demo") << QStringLiteral("r6")
        << QByteArray("{\"data\": {\"code\": 6000, \"msg\": \"Unknown application\"}}");
    QTest::newRow("missing package") << QStringLiteral("/apps/missing.xml") << QStringLiteral("Demo")
                                     << QStringLiteral("r8")
                                     << QByteArray(
                                            "{\"data\": {\"code\": 2002, \"msg\": \"Could not prepare app file\"}}");
    QTest::newRow("forged signature")
        << QStringLiteral("/apps/forged.xml") << QStringLiteral("Demo") << QStringLiteral("r7")
        << QByteArray("{\"data\": {\"code\": 7000, \"msg\": \"Could not validate app signature\"}}");
}

void TestLaunchEndToEnd::refusalsAsThePageSeesThem()
{
    QFETCH(QString, manifestPath);
    QFETCH(QString, app);
    QFETCH(QString, taskId);
    QFETCH(QByteArray, body);

    const int pidsBefore = taskPids().size();
    QUrlQuery form;
    if (!manifestPath.isEmpty())
        form.addQueryItem(QStringLiteral("url"), m_site->url(manifestPath, QStringLiteral("localhost")).toString());
    form.addQueryItem(QStringLiteral("app"), app);
    form.addQueryItem(QStringLiteral("taskId"), taskId);
    const ParsedResponse answer = launch(form);
    QCOMPARE(answer.status, 500);
    QCOMPARE(answer.header("Access-Control-Allow-Origin"), pageOrigin);
    QCOMPARE(answer.body, body);
    // Nothing was started, and nothing was written outside the helper's application folders.
    QVERIFY(!get("/api/v1/tasks").body.contains("\"taskId\":\"" + taskId.toUtf8() + '"'));
    QCOMPARE(taskPids().size(), pidsBefore);
    const QStringList written = QDir(m_helper->root() + QLatin1String("/tmp"))
                                    .entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    for (const QString &name : written)
        QVERIFY2(name.startsWith(QLatin1String("KestroviaHelper_")) || name == QLatin1String("task-pids")
                     || name == QLatin1String("com.kestrovia.helper"),
                 qPrintable(name));
}

void TestLaunchEndToEnd::redirectedDownloads_data()
{
    QTest::addColumn<QString>("manifestUrl");
    QTest::addColumn<QString>("taskId");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("logged");

    QTest::newRow("manifest up from http")
        << m_plainSite->url(QStringLiteral("/apps/manifest.xml")).toString() << QStringLiteral("up-from-http")
        << QByteArray("{\"data\": {\"code\": 0, \"taskId\": \"up-from-http\"}}")
        << QStringLiteral("INFO: Redirect 1 from http://127.0.0.1:");
    QTest::newRow("manifest and package moved")
        << m_site->url(QStringLiteral("/apps/moved.xml"), QStringLiteral("localhost")).toString()
        << QStringLiteral("moved") << QByteArray("{\"data\": {\"code\": 0, \"taskId\": \"moved\"}}")
        << QStringLiteral("/store/demo.zip to https://localhost:");
    QTest::newRow("package swapped on the way")
        << m_site->url(QStringLiteral("/apps/swapped.xml"), QStringLiteral("localhost")).toString()
        << QStringLiteral("swapped")
        << QByteArray("{\"data\": {\"code\": 7000, \"msg\": \"Could not validate app signature\"}}")
        << QStringLiteral("/checksum_swapped/swapped.zip trusted keys (SHA-256): ");
    QTest::newRow("package down to http")
        << m_site->url(QStringLiteral("/apps/down.xml"), QStringLiteral("localhost")).toString()
        << QStringLiteral("down") << QByteArray("{\"data\": {\"code\": 2002, \"msg\": \"Could not prepare app file\"}}")
        << QStringLiteral("/demo.zip refused: redirects are followed to https only");
}

void TestLaunchEndToEnd::redirectedDownloads()
{
    QFETCH(QString, manifestUrl);
    QFETCH(QString, taskId);
    QFETCH(QByteArray, body);
    QFETCH(QString, logged);

    const int plainRequests = int(m_plainSite->requests().size());
    QUrlQuery form;
    form.addQueryItem(QStringLiteral("url"), manifestUrl);
    form.addQueryItem(QStringLiteral("app"), QStringLiteral("Demo"));
    form.addQueryItem(QStringLiteral("taskId"), taskId);
    form.addQueryItem(QStringLiteral("heartbeat"), QStringLiteral("1"));
    QCOMPARE(launch(form).body, body);
    QVERIFY2(m_helper->logText().contains(logged), qPrintable(logged));
    if (body.contains("\"code\": 0,")) {
        QTRY_VERIFY_WITH_TIMEOUT(
            taskStatus(taskId).value(QStringLiteral("stdout")).toString().startsWith(QLatin1String("hello-e2e")),
            15000);
        // Ends once its heartbeat lapses.
        QTRY_VERIFY_WITH_TIMEOUT(taskStatus(taskId).value(QStringLiteral("terminated")).toBool(), 20000);
    } else {
        QVERIFY(!get("/api/v1/tasks").body.contains("\"taskId\":\"" + taskId.toUtf8() + '"'));
    }
    // Nothing was fetched where a redirect down to http led.
    if (taskId == QLatin1String("down"))
        QCOMPARE(int(m_plainSite->requests().size()), plainRequests);
}

void TestLaunchEndToEnd::statusShowsTheTaskAndItsOrigin()
{
    const QString taskId = QStringLiteral("status-task");
    QCOMPARE(launch(launchForm(taskId, 0)).status, 200);
    QTRY_VERIFY_WITH_TIMEOUT(taskStatus(taskId).value(QStringLiteral("running")).toBool(), 15000);
    QTRY_VERIFY(!taskPids().isEmpty() && processExists(taskPids().last()));
    const QString log = m_helper->logText();
    QVERIFY2(log.contains(QLatin1String(") Launch of Demo asked by origin " + pageOrigin + " \n")), qPrintable(log));
    QVERIFY2(log.contains(QLatin1String(") Started task status-task of Demo for origin " + pageOrigin + " \n")),
             qPrintable(log));

    // Asked over the listener's TLS, as this user's own tool.
    QProcess status;
    status.setProcessEnvironment(m_helper->environment());
    status.start(QStringLiteral(HELPER_TESTKEY_EXECUTABLE_PATH),
                 {QStringLiteral("--status"), QStringLiteral("--json")});
    QVERIFY(status.waitForFinished(30000));
    QCOMPARE(status.exitCode(), 0);
    const QJsonObject document = QJsonDocument::fromJson(status.readAllStandardOutput()).object();
    QCOMPARE(document.value(QStringLiteral("listener")).toObject().value(QStringLiteral("scheme")).toString(),
             QStringLiteral("https"));
    QJsonObject task;
    for (const QJsonValue &value : document.value(QStringLiteral("tasks")).toArray()) {
        if (value.toObject().value(QStringLiteral("taskId")).toString() == taskId)
            task = value.toObject();
    }
    QCOMPARE(task.value(QStringLiteral("app")).toString(), QStringLiteral("Demo"));
    QCOMPARE(task.value(QStringLiteral("origin")).toString(), QString::fromLatin1(pageOrigin));
    QCOMPARE(task.value(QStringLiteral("state")).toString(), QStringLiteral("running"));
    QCOMPARE(qint64(task.value(QStringLiteral("pid")).toDouble()), taskPids().last());
    QVERIFY(task.value(QStringLiteral("ageSeconds")).toInt(-1) >= 0);
}

HELPER_TEST_MAIN(TestLaunchEndToEnd)

#include "tst_launchendtoend.moc"
