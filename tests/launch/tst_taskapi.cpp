#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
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

const QByteArray pageOrigin = "https://app.kestrovia.example";
const QByteArray pageHeaders = "Origin: " + pageOrigin + "\r\n";
const QByteArray foreignPageHeaders = "Origin: https://evil.example\r\n";

// Two programs of one package, each noting its process id in the helper's temporary folder. "Args"
// prints how many arguments it got and each one in hexadecimal on a line of its own, and ends.
// "Child" does what its first argument says: prints "ready" and its process id, then exits with a
// code, kills itself with a signal, or runs until it is stopped (ending on the close request,
// leaving by itself on it, or ignoring it).
const QByteArray argsScript = "#!/bin/sh\necho $$ >> \"$TMPDIR/task-pids\"\necho \"count $#\"\n"
                              "for a in \"$@\"; do printf '%s' \"$a\" | od -An -v -tx1 | tr -d ' \\n'; echo; done\n"
                              "echo end\n";
const QByteArray childScript = "#!/bin/sh\necho $$ >> \"$TMPDIR/task-pids\"\n"
                               "case \"$1\" in\n"
                               "  polite) trap 'echo leaving; exit 0' TERM ;;\n"
                               "  stubborn) trap '' TERM ;;\n"
                               "esac\n"
                               "echo \"ready $$\"\n"
                               "case \"$1\" in\n"
                               "  exit) exit \"$2\" ;;\n"
                               "  signal) kill -s \"$2\" $$; sleep 5 ;;\n"
                               "esac\n"
                               "while :; do sleep 0.1; done\n";

bool processExists(qint64 pid)
{
    return ::kill(pid_t(pid), 0) == 0 || errno != ESRCH;
}

QStringList decodedArguments(const QString &stdoutText)
{
    QStringList lines = stdoutText.split(QLatin1Char('\n'));
    QStringList args;
    if (lines.isEmpty() || !lines.first().startsWith(QLatin1String("count ")))
        return {QStringLiteral("<no count>")};
    const int count = lines.takeFirst().mid(6).toInt();
    for (int i = 0; i < count && i < lines.size(); ++i)
        args << QString::fromUtf8(QByteArray::fromHex(lines.at(i).toLatin1()));
    if (lines.value(count) != QLatin1String("end"))
        args << QStringLiteral("<no end>");
    return args;
}

} // namespace

// The API a production page uses, against the real helper executable (built with the test key)
// and real programs from a signed package: arguments as a list, stop, and how a task's process ran
// and ended.
class TestTaskApi : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void argumentsReachTheProgram_data();
    void argumentsReachTheProgram();
    void argumentRefusals_data();
    void argumentRefusals();
    void stopEndsTheProcessTree_data();
    void stopEndsTheProcessTree();
    void stopAnswers_data();
    void stopAnswers();
    void exitCodesAndSignals_data();
    void exitCodesAndSignals();

private:
    ParsedResponse request(const QByteArray &method, const QByteArray &target, const QByteArray &headers,
                           const QByteArray &body = QByteArray());
    ParsedResponse launch(const QString &app, const QString &taskId, const QByteArray &arguments, int heartbeat = 0);
    QJsonObject status(const QString &taskId);
    ParsedResponse stop(const QString &taskId, const QByteArray &headers = pageHeaders);
    // Launches Child with the mode and waits until it runs; its status then.
    QJsonObject startChild(const QString &taskId, const QByteArray &mode, int heartbeat = 0);
    QJsonObject waitForEnd(const QString &taskId);
    int taskPidCount() const;

    std::unique_ptr<HttpServer> m_site;
    QMap<QString, HttpResponse> m_routes;
    std::unique_ptr<HelperProcess> m_helper;
    quint16 m_port = 0;
};

void TestTaskApi::initTestCase()
{
    const QString folder = testRoot();
    QVERIFY(writeZip(folder + QLatin1String("/probe.zip"),
                     {ZipEntry::folder("bin/"), ZipEntry {"bin/args.sh", argsScript, 1, true},
                      ZipEntry {"bin/child.sh", childScript, 1, true}}));
    const QByteArray package = readFile(folder + QLatin1String("/probe.zip"));
    const QString md5 = QString::fromLatin1(QCryptographicHash::hash(package, QCryptographicHash::Md5).toHex());
    const QString signature = QString::fromLatin1(
        signSha256(readFile(QStringLiteral(HELPER_TEST_PRIVATE_KEY)), package).toHex());
    QVERIFY(!signature.isEmpty());
    QString apps;
    for (const char *app : {"Args", "Child"}) {
        apps += QStringLiteral("<app name=\"%1\"><target os=\"linux\"><url>probe.zip</url><md5>%2</md5>"
                               "<signature>%3</signature><archiveType>zip</archiveType>"
                               "<executableName>bin/%4.sh</executableName></target></app>\n")
                    .arg(QLatin1String(app), md5, signature, QString::fromLatin1(app).toLower());
    }
    m_routes.insert(QStringLiteral("/apps/manifest.xml"),
                    HttpResponse::ok("<?xml version=\"1.0\"?>\n<helper version=\"1.0\">\n" + apps.toUtf8()
                                         + "</helper>\n",
                                     "application/xml"));
    m_routes.insert(QStringLiteral("/apps/probe.zip"), HttpResponse::ok(package, "application/zip"));
    m_site = std::make_unique<HttpServer>([this](const HttpRequest &request) {
        return m_routes.value(request.url().path(), HttpResponse::error(404, "Not Found", "no such file\n"));
    });
    QVERIFY(m_site->start());

    m_helper = std::make_unique<HelperProcess>(folder + QLatin1String("/helper"));
    m_helper->setProgram(QStringLiteral(HELPER_TESTKEY_EXECUTABLE_PATH));
    m_helper->environment().insert(QStringLiteral("KESTROVIA_HELPER_ALLOWED_ORIGINS"), QString::fromLatin1(pageOrigin));
    QVERIFY(m_helper->start());
    m_port = m_helper->waitForListeningPort();
    QVERIFY2(m_port != 0, qPrintable(m_helper->logText()));
}

void TestTaskApi::cleanupTestCase()
{
    // Launched applications outlive the helper: end those this test started.
    if (!m_helper)
        return;
    for (const QByteArray &line : readFile(m_helper->root() + QLatin1String("/tmp/task-pids")).split('\n')) {
        if (line.toLongLong() > 0)
            ::kill(pid_t(line.toLongLong()), SIGKILL);
    }
    QCOMPARE(m_helper->stop(SIGTERM), 0);
}

int TestTaskApi::taskPidCount() const
{
    return readFile(m_helper->root() + QLatin1String("/tmp/task-pids")).count('\n');
}

ParsedResponse TestTaskApi::request(const QByteArray &method, const QByteArray &target, const QByteArray &headers,
                                    const QByteArray &body)
{
    QByteArray head = method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(m_port) + "\r\n"
        + headers + "Connection: close\r\n";
    if (method != "GET")
        head += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + QByteArray::number(body.size())
            + "\r\n";
    // A launch is held until the helper has downloaded, verified and started the package.
    return ParsedResponse::parse(RawHttpClient::exchange(m_port, head + "\r\n" + body, 30000));
}

ParsedResponse TestTaskApi::launch(const QString &app, const QString &taskId, const QByteArray &arguments,
                                   int heartbeat)
{
    const QByteArray url = QUrl::toPercentEncoding(m_site->url(QStringLiteral("/apps/manifest.xml")).toString());
    return request("POST", "/api/v1/launch", pageHeaders,
                   "url=" + url + "&app=" + app.toUtf8() + "&taskId=" + QUrl::toPercentEncoding(taskId)
                       + "&heartbeat=" + QByteArray::number(heartbeat) + (arguments.isEmpty() ? "" : "&") + arguments);
}

QJsonObject TestTaskApi::status(const QString &taskId)
{
    const ParsedResponse answer = request("GET", "/api/v1/tasks/" + QUrl::toPercentEncoding(taskId), pageHeaders);
    return answer.status == 200 ? QJsonDocument::fromJson(answer.body).object() : QJsonObject();
}

ParsedResponse TestTaskApi::stop(const QString &taskId, const QByteArray &headers)
{
    return request("POST", "/api/v1/tasks/" + QUrl::toPercentEncoding(taskId) + "/stop", headers);
}

QJsonObject TestTaskApi::startChild(const QString &taskId, const QByteArray &mode, int heartbeat)
{
    const ParsedResponse launched = launch(QStringLiteral("Child"), taskId, "arg=" + mode, heartbeat);
    if (launched.status != 200)
        return QJsonObject();
    QJsonObject running;
    if (!QTest::qWaitFor(
            [&] {
                return (running = status(taskId))
                    .value(QStringLiteral("stdout"))
                    .toString()
                    .contains(QLatin1String("ready"));
            },
            15000))
        return QJsonObject();
    return running;
}

QJsonObject TestTaskApi::waitForEnd(const QString &taskId)
{
    QJsonObject ended;
    (void)QTest::qWaitFor([&] { return (ended = status(taskId)).value(QStringLiteral("terminated")).toBool(); }, 20000);
    return ended;
}

void TestTaskApi::argumentsReachTheProgram_data()
{
    QTest::addColumn<QByteArray>("arguments");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("spaces") << QByteArray("arg=a+b&arg=c%20%20d&arg=+") << QStringList {"a b", "c  d", " "};
    QTest::newRow("quotes and shell characters")
        << QByteArray("arg=%22x+y%22&arg=%27z%27&arg=%5C%22&arg=%24HOME&arg=*&arg=a%3Bb%7Cc")
        << QStringList {"\"x y\"", "'z'", "\\\"", "$HOME", "*", "a;b|c"};
    QTest::newRow("empty ones") << QByteArray("arg=&arg=x&arg=") << QStringList {"", "x", ""};
    QTest::newRow("unicode") << QByteArray("arg=%C3%A9t%C3%A9&arg=%E6%97%A5%E6%9C%AC+%F0%9F%98%80")
                             << QStringList {QStringLiteral("\u00e9t\u00e9"),
                                             QString::fromUtf8("\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80")};
    QByteArray many;
    QStringList manyExpected;
    for (int i = 0; i < 256; ++i) {
        many += (i ? "&arg=" : "arg=") + QByteArray::number(i) + "+x";
        manyExpected << QString::number(i) + QLatin1String(" x");
    }
    QTest::newRow("256") << many << manyExpected;
    QTest::newRow("one of 1023 bytes") << "arg=" + QByteArray(1023, 'a')
                                       << QStringList {QString(1023, QLatin1Char('a'))};
    // cla keeps its splitting at every single space; an empty or absent one is no argument.
    QTest::newRow("cla") << QByteArray("cla=a++b+%22c") << QStringList {"a", "", "b", "\"c"};
    QTest::newRow("empty cla") << QByteArray("cla=") << QStringList();
    QTest::newRow("neither cla nor arg") << QByteArray() << QStringList();
}

void TestTaskApi::argumentsReachTheProgram()
{
    QFETCH(QByteArray, arguments);
    QFETCH(QStringList, expected);

    const QString taskId = QStringLiteral("args-")
        + QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
    const ParsedResponse launched = launch(QStringLiteral("Args"), taskId, arguments);
    QCOMPARE(launched.status, 200);
    QCOMPARE(launched.body, "{\"data\": {\"code\": 0, \"taskId\": \"" + taskId.toUtf8() + "\"}}");
    const QJsonObject ended = waitForEnd(taskId);
    QCOMPARE(ended.value(QStringLiteral("exitCode")).toInt(-1), 0);
    QCOMPARE(ended.value(QStringLiteral("app")).toString(), QStringLiteral("Args"));
    QCOMPARE(decodedArguments(ended.value(QStringLiteral("stdout")).toString()), expected);
}

void TestTaskApi::argumentRefusals_data()
{
    QTest::addColumn<QByteArray>("arguments");
    QTest::addColumn<QByteArray>("msg");

    QByteArray many;
    for (int i = 0; i < 257; ++i)
        many += (i ? "&arg=" : "arg=") + QByteArray::number(i);
    QTest::newRow("257") << many << QByteArray("Invalid arguments: more than 256 arg");
    QTest::newRow("cla and arg") << QByteArray("cla=a&arg=b") << QByteArray("Invalid arguments: both cla and arg sent");
    QTest::newRow("one of 1024 bytes") << "arg=a&arg=" + QByteArray(1024, 'a')
                                       << QByteArray("Invalid arguments: an arg longer than 1023 bytes");
}

void TestTaskApi::argumentRefusals()
{
    QFETCH(QByteArray, arguments);
    QFETCH(QByteArray, msg);

    const int manifestRequests = m_site->requests().size();
    const int started = taskPidCount();
    const QString taskId = QStringLiteral("refused-")
        + QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
    const ParsedResponse answer = launch(QStringLiteral("Args"), taskId, arguments);
    QCOMPARE(answer.status, 500);
    QCOMPARE(answer.header("Access-Control-Allow-Origin"), pageOrigin);
    QCOMPARE(answer.body, "{\"data\": {\"code\": 1002, \"msg\": \"" + msg + "\"}}");
    // Nothing was fetched or started.
    QCOMPARE(m_site->requests().size(), manifestRequests);
    QCOMPARE(request("GET", "/api/v1/tasks/" + QUrl::toPercentEncoding(taskId), pageHeaders).status, 404);
    QCOMPARE(taskPidCount(), started);
    QVERIFY(m_helper->logText().contains(QLatin1String("ERROR: Launch refused: ") + QString::fromLatin1(msg)));
}

void TestTaskApi::stopEndsTheProcessTree_data()
{
    QTest::addColumn<QByteArray>("mode");
    QTest::addColumn<int>("heartbeat");
    QTest::addColumn<QString>("endKey");
    QTest::addColumn<QJsonValue>("endValue");
    QTest::addColumn<bool>("afterGrace");

    // The motivating case: without a heartbeat, nothing else would ever end it.
    QTest::newRow("no heartbeat, ends on the close request")
        << QByteArray("run") << 0 << QStringLiteral("exitSignal") << QJsonValue(QStringLiteral("SIGTERM")) << false;
    QTest::newRow("with a heartbeat") << QByteArray("run") << 30 << QStringLiteral("exitSignal")
                                      << QJsonValue(QStringLiteral("SIGTERM")) << false;
    QTest::newRow("leaves by itself on the close request")
        << QByteArray("polite") << 0 << QStringLiteral("exitCode") << QJsonValue(0) << false;
    QTest::newRow("ignores the close request, killed after the grace")
        << QByteArray("stubborn") << 0 << QStringLiteral("exitSignal") << QJsonValue(QStringLiteral("SIGKILL")) << true;
}

void TestTaskApi::stopEndsTheProcessTree()
{
    QFETCH(QByteArray, mode);
    QFETCH(int, heartbeat);
    QFETCH(QString, endKey);
    QFETCH(QJsonValue, endValue);
    QFETCH(bool, afterGrace);

    const QString taskId = QStringLiteral("stop-")
        + QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
    const QJsonObject running = startChild(taskId, mode, heartbeat);
    QVERIFY2(!running.isEmpty(), qPrintable(m_helper->logText().right(2000)));
    QCOMPARE(running.value(QStringLiteral("running")).toBool(), true);
    QCOMPARE(running.value(QStringLiteral("stopRequested")).toBool(), false);
    const qint64 pid
        = running.value(QStringLiteral("stdout")).toString().section(QLatin1Char(' '), 1, 1).trimmed().toLongLong();
    QCOMPARE(qint64(running.value(QStringLiteral("pid")).toDouble()), pid);
    QVERIFY(processExists(pid));

    QElapsedTimer clock;
    clock.start();
    const ParsedResponse answer = stop(taskId);
    QCOMPARE(answer.status, 200);
    QCOMPARE(answer.header("Content-Type"), QByteArray("application/json"));
    QCOMPARE(answer.header("Access-Control-Allow-Origin"), pageOrigin);
    QCOMPARE(answer.header("X-Powered-By"), QByteArray("Kestrovia"));
    const QJsonObject stopping = QJsonDocument::fromJson(answer.body).object();
    QCOMPARE(stopping.value(QStringLiteral("taskId")).toString(), taskId);
    QCOMPARE(stopping.value(QStringLiteral("stopRequested")).toBool(), true);
    QCOMPARE(stopping.contains(QStringLiteral("heartbeatFailure")), heartbeat > 0);
    QCOMPARE(stopping.value(QStringLiteral("heartbeatFailure")).toBool(), false);

    const QJsonObject ended = waitForEnd(taskId);
    QVERIFY2(ended.value(QStringLiteral("terminated")).toBool(), qPrintable(m_helper->logText().right(2000)));
    QVERIFY(!processExists(pid));
    QCOMPARE(clock.elapsed() >= TestTimings::terminateGrace, afterGrace);
    QCOMPARE(ended.value(endKey), endValue);
    QVERIFY(!ended.contains(endKey == QLatin1String("exitCode") ? QStringLiteral("exitSignal")
                                                                : QStringLiteral("exitCode")));
    QVERIFY(!ended.contains(QStringLiteral("pid")));
    QCOMPARE(ended.value(QStringLiteral("stopRequested")).toBool(), true);
    QCOMPARE(ended.value(QStringLiteral("heartbeatFailure")).toBool(), false);
    QCOMPARE(ended.value(QStringLiteral("running")).toBool(), false);
    QVERIFY(m_helper->logText().contains(QLatin1String("INFO: Stopping task on request, taskId: ") + taskId));

    // Stopping it again is no error and changes nothing.
    const ParsedResponse again = stop(taskId);
    QCOMPARE(again.status, 200);
    QCOMPARE(QJsonDocument::fromJson(again.body).object(), ended);
    // Its termination completes and the task is forgotten as any ended one.
    QTRY_COMPARE_WITH_TIMEOUT(request("GET", "/api/v1/tasks/" + QUrl::toPercentEncoding(taskId), pageHeaders).status,
                              404, 20000);
    QCOMPARE(stop(taskId).status, 404);
}

void TestTaskApi::stopAnswers_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<int>("expectedStatus");

    QTest::newRow("running, page of an allowed origin") << "running" << pageHeaders << 200;
    QTest::newRow("running, native tool") << "running" << nativeToolHeader << 200;
    QTest::newRow("running, page of a foreign origin") << "running" << foreignPageHeaders << 403;
    QTest::newRow("running, form of another site")
        << "running"
        << QByteArray("Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n") << 403;
    QTest::newRow("running, tool that does not name itself") << "running" << QByteArray() << 403;
    QTest::newRow("ended by itself") << "ended" << pageHeaders << 200;
    QTest::newRow("unknown") << "unknown" << pageHeaders << 404;
    QTest::newRow("unknown, page of a foreign origin") << "unknown" << foreignPageHeaders << 403;
}

void TestTaskApi::stopAnswers()
{
    QFETCH(QString, state);
    QFETCH(QByteArray, headers);
    QFETCH(int, expectedStatus);

    const QString taskId = QStringLiteral("answer-")
        + QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
    QJsonObject before;
    if (state == QLatin1String("running")) {
        before = startChild(taskId, "run");
        QVERIFY(!before.isEmpty());
    } else if (state == QLatin1String("ended")) {
        QVERIFY(!startChild(taskId, "exit&arg=5").isEmpty());
        before = waitForEnd(taskId);
        QCOMPARE(before.value(QStringLiteral("exitCode")).toInt(), 5);
    }

    const ParsedResponse answer = stop(taskId, headers);
    QCOMPARE(answer.status, expectedStatus);
    const QJsonObject after = status(taskId);
    if (expectedStatus == 403) {
        QCOMPARE(answer.body, QByteArray("403 Forbidden"));
        for (const auto &header : answer.headers)
            QVERIFY2(!header.first.startsWith("Access-Control-"), header.first.constData());
        // Nothing was done.
        if (state == QLatin1String("running")) {
            QCOMPARE(after.value(QStringLiteral("stopRequested")).toBool(), false);
            QCOMPARE(after.value(QStringLiteral("running")).toBool(), true);
            QCOMPARE(stop(taskId).status, 200);
        }
    } else if (expectedStatus == 404) {
        QCOMPARE(answer.body, QByteArray("404 Not Found"));
        QCOMPARE(answer.header("Access-Control-Allow-Origin"), pageOrigin);
    } else if (state == QLatin1String("ended")) {
        // An ended task is left as it is: it was not stopped.
        QCOMPARE(QJsonDocument::fromJson(answer.body).object(), before);
        QCOMPARE(after.value(QStringLiteral("stopRequested")).toBool(), false);
    } else {
        QCOMPARE(QJsonDocument::fromJson(answer.body).object().value(QStringLiteral("stopRequested")).toBool(), true);
        QCOMPARE(answer.header("Access-Control-Allow-Origin"),
                 headers.startsWith("Origin") ? pageOrigin : QByteArray("*"));
    }
    if (state == QLatin1String("running"))
        QCOMPARE(waitForEnd(taskId).value(QStringLiteral("exitSignal")).toString(), QStringLiteral("SIGTERM"));
}

void TestTaskApi::exitCodesAndSignals_data()
{
    QTest::addColumn<QByteArray>("mode");
    QTest::addColumn<QString>("endKey");
    QTest::addColumn<QJsonValue>("endValue");

    QTest::newRow("exit 0") << QByteArray("exit&arg=0") << QStringLiteral("exitCode") << QJsonValue(0);
    QTest::newRow("exit 3") << QByteArray("exit&arg=3") << QStringLiteral("exitCode") << QJsonValue(3);
    QTest::newRow("exit 255") << QByteArray("exit&arg=255") << QStringLiteral("exitCode") << QJsonValue(255);
    QTest::newRow("SIGKILL") << QByteArray("signal&arg=KILL") << QStringLiteral("exitSignal")
                             << QJsonValue(QStringLiteral("SIGKILL"));
    QTest::newRow("SIGSEGV") << QByteArray("signal&arg=SEGV") << QStringLiteral("exitSignal")
                             << QJsonValue(QStringLiteral("SIGSEGV"));
    QTest::newRow("SIGABRT") << QByteArray("signal&arg=ABRT") << QStringLiteral("exitSignal")
                             << QJsonValue(QStringLiteral("SIGABRT"));
    QTest::newRow("SIGTERM") << QByteArray("signal&arg=TERM") << QStringLiteral("exitSignal")
                             << QJsonValue(QStringLiteral("SIGTERM"));
    QTest::newRow("SIGUSR2") << QByteArray("signal&arg=USR2") << QStringLiteral("exitSignal")
                             << QJsonValue(QStringLiteral("SIGUSR2"));
    // A signal without a name of its own goes by its number.
    QTest::newRow("SIGRTMIN+5") << QByteArray("signal&arg=RTMIN%2B5") << QStringLiteral("exitSignal")
                                << QJsonValue(QString::number(SIGRTMIN + 5));
}

void TestTaskApi::exitCodesAndSignals()
{
    QFETCH(QByteArray, mode);
    QFETCH(QString, endKey);
    QFETCH(QJsonValue, endValue);

    static const QRegularExpression isoUtc(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$"));
    const QString taskId = QStringLiteral("end-")
        + QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
    const QDateTime before = QDateTime::currentDateTimeUtc().addMSecs(-5);
    QCOMPARE(launch(QStringLiteral("Child"), taskId, "arg=" + mode).status, 200);
    const QJsonObject ended = waitForEnd(taskId);
    QVERIFY2(ended.value(QStringLiteral("terminated")).toBool(), qPrintable(m_helper->logText().right(2000)));
    QCOMPARE(ended.value(endKey), endValue);
    QVERIFY(!ended.contains(endKey == QLatin1String("exitCode") ? QStringLiteral("exitSignal")
                                                                : QStringLiteral("exitCode")));
    QCOMPARE(ended.value(QStringLiteral("stopRequested")).toBool(), false);
    QVERIFY(!ended.contains(QStringLiteral("pid")));

    // Display times of the wall clock, in UTC with milliseconds, in their order.
    const QString startText = ended.value(QStringLiteral("startTime")).toString();
    const QString endText = ended.value(QStringLiteral("endTime")).toString();
    QVERIFY2(isoUtc.match(startText).hasMatch(), qPrintable(startText));
    QVERIFY2(isoUtc.match(endText).hasMatch(), qPrintable(endText));
    const QDateTime start = QDateTime::fromString(startText, Qt::ISODateWithMs);
    const QDateTime end = QDateTime::fromString(endText, Qt::ISODateWithMs);
    QVERIFY(before <= start);
    QVERIFY(start <= end);
    QVERIFY(end <= QDateTime::currentDateTimeUtc());
}

HELPER_TEST_MAIN(TestTaskApi)

#include "tst_taskapi.moc"
