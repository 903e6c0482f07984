#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <memory>
#include <vector>

#include "eventstreamclient.h"
#include "taskfixture.h"

using namespace HelperTest;

namespace {

const QByteArray page = "Origin: https://app.kestrovia.example\r\nSec-Fetch-Site: cross-site\r\n"
                        "Sec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n";

// Stays until asked to stop. Utf8 writes characters of two, three and four bytes, each split over
// two writes with a pause between, then stays too.
const QByteArray stayScript = "trap 'echo bye; exit 0' TERM\necho ready\nwhile :; do sleep 0.1; done\n";
const QByteArray utf8Script = "trap 'exit 0' TERM\n"
                              "printf 'one \\303'; sleep 0.4; printf '\\251 two \\342\\202'; sleep 0.4\n"
                              "printf '\\254 three \\360\\237'; sleep 0.4; printf '\\230\\200 end\\n'\n"
                              "while :; do sleep 0.1; done\n";
const QString utf8Text = QString::fromUtf8("one \xc3\xa9 two \xe2\x82\xac three \xf0\x9f\x98\x80 end\n");

QByteArray eventsOf(const QString &taskId)
{
    return "/api/v1/tasks/" + QUrl::toPercentEncoding(taskId) + "/events";
}

} // namespace

// The event stream of a task against the real helper and real programs, read over a real socket:
// progress, state, output cut at characters, resuming by Last-Event-ID, the last state and the end,
// the keep-alive comment, the limits, and the stream as the task's heartbeat.
class TestTaskEvents : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void streamOfALaunchOnItsWay();
    void streamOfALaunchThatFails();
    void outputIsCutAtCharactersAndResumes();
    void lastStateThenTheEnd();
    void keepAliveComments();
    void streamLimits();
    void streamKeepsTheTaskAlive();

private:
    // Opens a stream of the task as the page; its client.
    std::unique_ptr<EventStreamClient> open(const QString &taskId, const QByteArray &extraHeaders = QByteArray());
    bool startStay(const QString &taskId, int heartbeat = 0);

    TaskFixture m_fixture;
};

void TestTaskEvents::initTestCase()
{
    QVERIFY(m_fixture.start(testRoot(), {{QStringLiteral("Stay"), stayScript}, {QStringLiteral("Utf8"), utf8Script}},
                            QStringLiteral("https://app.kestrovia.example"), QStringLiteral("eventKeepAlive=300")));
}

void TestTaskEvents::cleanupTestCase()
{
    m_fixture.stop();
}

std::unique_ptr<EventStreamClient> TestTaskEvents::open(const QString &taskId, const QByteArray &extraHeaders)
{
    auto client = std::make_unique<EventStreamClient>();
    if (!client->open(m_fixture.port, eventsOf(taskId), page + extraHeaders))
        return nullptr;
    return client;
}

bool TestTaskEvents::startStay(const QString &taskId, int heartbeat)
{
    if (m_fixture.launch(page, QStringLiteral("Stay"), taskId, heartbeat).status != 200)
        return false;
    return QTest::qWaitFor(
        [&] { return m_fixture.status(taskId).value(QStringLiteral("stdout")).toString().contains(QLatin1String("ready")); },
        15000);
}

void TestTaskEvents::streamOfALaunchOnItsWay()
{
    // The manifest comes in two parts: the launch waits for the second.
    HttpResponse slow = HttpResponse::ok(m_fixture.manifestXml(), "application/xml");
    slow.stallAfterBytes = slow.body.size() / 2;
    m_fixture.setRoute(QStringLiteral("/apps/slow.xml"), slow);
    RawHttpClient launch;
    QVERIFY(launch.connectTo(m_fixture.port));
    launch.send(m_fixture.launchRequest(page, QStringLiteral("Stay"), QStringLiteral("on-its-way"), 0, QByteArray(),
                                        QStringLiteral("/apps/slow.xml")));
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            for (const HttpRequest &request : m_fixture.site->requests()) {
                if (request.url().path() == QLatin1String("/apps/slow.xml"))
                    return true;
            }
            return false;
        }(),
        15000);

    const auto stream = open(QStringLiteral("on-its-way"));
    QVERIFY(stream);
    QCOMPARE(stream->status(), 200);
    QVERIFY(stream->head().contains("Content-Type: text/event-stream\r\n"));
    QVERIFY(stream->head().contains("Access-Control-Allow-Origin: https://app.kestrovia.example\r\n"));
    QVERIFY(stream->head().contains("Transfer-Encoding: chunked\r\n"));
    // It starts with where the launch is: on the manifest.
    QCOMPARE(stream->waitForEvent("progress"), 0);
    QCOMPARE(stream->events().first().json().value(QStringLiteral("stage")).toString(), QStringLiteral("manifest"));
    QVERIFY(stream->waitForEvent("state", 0, 500) < 0);

    m_fixture.site->releaseStalled();
    QCOMPARE(ParsedResponse::parse(launch.readResponse(30000)).status, 200);
    // Then the task: its state, without the output, which comes as output events.
    const int state = stream->waitForEvent("state");
    QVERIFY(state > 0);
    // Before it, each stage of the launch in order; the package's bytes as they came, all of them.
    QStringList stages;
    qint64 packageBytes = -1;
    for (int i = 0; i < state; ++i) {
        const QJsonObject progress = stream->events().at(i).json();
        QCOMPARE(stream->events().at(i).name, QByteArray("progress"));
        const QString stage = progress.value(QStringLiteral("stage")).toString();
        if (stages.isEmpty() || stages.last() != stage)
            stages << stage;
        if (stage == QLatin1String("package") && progress.contains(QStringLiteral("bytesDone")))
            packageBytes = qint64(progress.value(QStringLiteral("bytesDone")).toDouble());
    }
    QCOMPARE(stages, (QStringList {QStringLiteral("manifest"), QStringLiteral("package"), QStringLiteral("verifying"),
                                   QStringLiteral("unpacking"), QStringLiteral("starting")}));
    QCOMPARE(packageBytes, qint64(readFile(testRoot() + QLatin1String("/tasks.zip")).size()));
    const QJsonObject first = stream->events().at(state).json();
    QCOMPARE(first.value(QStringLiteral("taskId")).toString(), QStringLiteral("on-its-way"));
    QVERIFY(!first.contains(QStringLiteral("stdout")));
    QVERIFY(stream->waitFor([&] { return stream->output().contains(QLatin1String("ready\n")); }));
    QVERIFY(stream->waitFor([&] {
        const int last = stream->waitForEvent("state", state + 1, 0);
        return last > 0 && stream->events().at(last).json().value(QStringLiteral("running")).toBool();
    }));
}

void TestTaskEvents::streamOfALaunchThatFails()
{
    HttpResponse slow = HttpResponse::ok(m_fixture.manifestXml(), "application/xml");
    slow.stallAfterBytes = slow.body.size() / 2;
    m_fixture.setRoute(QStringLiteral("/apps/slow-unknown.xml"), slow);
    RawHttpClient launch;
    QVERIFY(launch.connectTo(m_fixture.port));
    launch.send(m_fixture.launchRequest(page, QStringLiteral("NoSuchApp"), QStringLiteral("failing"), 0, QByteArray(),
                                        QStringLiteral("/apps/slow-unknown.xml")));
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            for (const HttpRequest &request : m_fixture.site->requests()) {
                if (request.url().path() == QLatin1String("/apps/slow-unknown.xml"))
                    return true;
            }
            return false;
        }(),
        15000);
    const auto stream = open(QStringLiteral("failing"));
    QVERIFY(stream);
    QCOMPARE(stream->waitForEvent("progress"), 0);
    m_fixture.site->releaseStalled();
    // The launch's own code and text, as its answer has them, and the end.
    QVERIFY(stream->waitFor([&] { return stream->hasEnded(); }));
    const ServerSentEvent failed = stream->events().last();
    QCOMPARE(failed.name, QByteArray("failed"));
    QCOMPARE(failed.json(), (QJsonObject {{QStringLiteral("code"), 6000}, {QStringLiteral("msg"), QStringLiteral("Unknown application")}}));
    QCOMPARE(ParsedResponse::parse(launch.readResponse(30000)).body,
             QByteArray("{\"data\": {\"code\": 6000, \"msg\": \"Unknown application\"}}"));
    // Nothing of that id is left: a new stream is refused as for any unknown task.
    QCOMPARE(open(QStringLiteral("failing"))->status(), 404);
}

void TestTaskEvents::outputIsCutAtCharactersAndResumes()
{
    QCOMPARE(m_fixture.launch(page, QStringLiteral("Utf8"), QStringLiteral("utf8")).status, 200);
    const auto stream = open(QStringLiteral("utf8"));
    QVERIFY(stream);
    QVERIFY(stream->waitFor([&] { return stream->output() == utf8Text; }));
    // Each event holds whole characters; its id is the byte offset after it.
    qint64 offset = 0;
    int outputs = 0;
    QByteArray firstId;
    for (const ServerSentEvent &event : stream->events()) {
        if (event.name != "output")
            continue;
        const QString text = event.json().value(QStringLiteral("text")).toString();
        QVERIFY2(!text.contains(QChar::ReplacementCharacter), qPrintable(text));
        offset += text.toUtf8().size();
        QVERIFY(event.hasId);
        QCOMPARE(event.id, QByteArray::number(offset));
        if (++outputs == 1)
            firstId = event.id;
    }
    // The program wrote in four parts with pauses: more than one event.
    QVERIFY2(outputs >= 2, qPrintable(QString::number(outputs)));

    // A page that comes back with the id of the first event gets the rest, exactly.
    const auto resumed = open(QStringLiteral("utf8"), "Last-Event-ID: " + firstId + "\r\n");
    QVERIFY(resumed);
    const QString firstText = stream->events().at(stream->waitForEvent("output")).json().value(QStringLiteral("text")).toString();
    QVERIFY(resumed->waitFor([&] { return resumed->output() == utf8Text.mid(firstText.size()); }));
    QTest::qWait(300);
    QCOMPARE(resumed->output(), utf8Text.mid(firstText.size()));
    // One from the end has nothing to resend.
    const auto atEnd = open(QStringLiteral("utf8"), "Last-Event-ID: " + QByteArray::number(utf8Text.toUtf8().size()) + "\r\n");
    QVERIFY(atEnd);
    QVERIFY(atEnd->waitForEvent("state") >= 0);
    QTest::qWait(300);
    QCOMPARE(atEnd->output(), QString());
    QCOMPARE(m_fixture.request("POST", "/api/v1/tasks/utf8/stop", page).status, 200);
}

void TestTaskEvents::lastStateThenTheEnd()
{
    QVERIFY(startStay(QStringLiteral("ending")));
    const auto stream = open(QStringLiteral("ending"));
    QVERIFY(stream);
    QVERIFY(stream->waitForEvent("state") >= 0);
    QCOMPARE(m_fixture.request("POST", "/api/v1/tasks/ending/stop", page).status, 200);
    QVERIFY(stream->waitFor([&] { return stream->hasEnded(); }, 20000));
    // The last event is the task's ended state, after its last output.
    const ServerSentEvent last = stream->events().last();
    QCOMPARE(last.name, QByteArray("state"));
    QCOMPARE(last.json().value(QStringLiteral("terminated")).toBool(), true);
    QCOMPARE(last.json().value(QStringLiteral("stopRequested")).toBool(), true);
    QCOMPARE(stream->output(), QStringLiteral("ready\nbye\n"));
    // A stream opened on the ended task gives its output and the same last state, then ends.
    const auto late = open(QStringLiteral("ending"));
    QVERIFY(late);
    QVERIFY(late->waitFor([&] { return late->hasEnded(); }));
    QCOMPARE(late->output(), QStringLiteral("ready\nbye\n"));
    QCOMPARE(late->events().last().json(), last.json());
}

void TestTaskEvents::keepAliveComments()
{
    QVERIFY(startStay(QStringLiteral("quiet")));
    const auto stream = open(QStringLiteral("quiet"));
    QVERIFY(stream);
    QVERIFY(stream->waitForEvent("state") >= 0);
    // A stream is never closed as idle: several idle limits pass while comments keep it.
    QVERIFY(stream->waitFor([&] { return stream->comments() >= 3; }, 5000));
    QVERIFY(!stream->isClosed());
    QCOMPARE(m_fixture.request("POST", "/api/v1/tasks/quiet/stop", page).status, 200);
}

void TestTaskEvents::streamLimits()
{
    const QByteArray tooMany = "HTTP/1.1 429 Server Error\r\nAccess-Control-Allow-Origin: https://app.kestrovia.example\r\n";
    std::vector<std::unique_ptr<EventStreamClient>> streams;
    for (int task = 0; task < 8; ++task) {
        const QString taskId = QStringLiteral("many-%1").arg(task);
        QVERIFY(startStay(taskId));
        for (int i = 0; i < 8; ++i) {
            streams.push_back(open(taskId));
            QVERIFY(streams.back());
            QCOMPARE(streams.back()->status(), 200);
        }
        // Eight a task.
        const auto ninth = open(taskId);
        QVERIFY(ninth);
        QCOMPARE(ninth->status(), 429);
        QVERIFY(ninth->head().startsWith(tooMany));
    }
    // Sixty-four in all.
    QVERIFY(startStay(QStringLiteral("many-8")));
    const auto beyond = open(QStringLiteral("many-8"));
    QVERIFY(beyond);
    QCOMPARE(beyond->status(), 429);
    // A stream that closes gives its place up.
    streams.front()->close();
    std::unique_ptr<EventStreamClient> again;
    QVERIFY(QTest::qWaitFor([&] { return (again = open(QStringLiteral("many-8"))) && again->status() == 200; }, 10000));
    for (int task = 0; task <= 8; ++task)
        (void)m_fixture.request("POST", "/api/v1/tasks/many-" + QByteArray::number(task) + "/stop", page);
}

void TestTaskEvents::streamKeepsTheTaskAlive()
{
    // A heartbeat of one second, and no heartbeat but the open stream.
    QVERIFY(startStay(QStringLiteral("followed"), 1));
    auto stream = open(QStringLiteral("followed"));
    QVERIFY(stream);
    QVERIFY(stream->waitForEvent("state") >= 0);
    QTest::qWait(4000);
    const QJsonObject alive = m_fixture.status(QStringLiteral("followed"));
    QCOMPARE(alive.value(QStringLiteral("running")).toBool(), true);
    QCOMPARE(alive.value(QStringLiteral("heartbeatFailure")).toBool(), false);
    // The page goes: the heartbeat lapses as it would without the stream.
    stream->close();
    QTRY_VERIFY_WITH_TIMEOUT(m_fixture.status(QStringLiteral("followed")).value(QStringLiteral("terminated")).toBool(), 15000);
    QCOMPARE(m_fixture.status(QStringLiteral("followed")).value(QStringLiteral("heartbeatFailure")).toBool(), true);
}

HELPER_TEST_MAIN(TestTaskEvents)

#include "tst_taskevents.moc"
