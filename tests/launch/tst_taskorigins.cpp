#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include "eventstreamclient.h"
#include "taskfixture.h"

using namespace HelperTest;

namespace {

const QByteArray originA = "https://a.kestrovia.example";
const QByteArray originB = "https://b.kestrovia.example";

QByteArray pageHeaders(const QByteArray &origin)
{
    return "Origin: " + origin + "\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n";
}

const QByteArray stayScript = "trap 'exit 0' TERM\necho ready\nwhile :; do sleep 0.1; done\n";

} // namespace

// A task belongs to the origin that launched it: two allowed origins and a native tool against the
// real helper. Another origin's task is answered exactly as one that does not exist; native tools
// and the helper's own pages see every task.
class TestTaskOrigins : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void foreignTasksAreUnknown_data();
    void foreignTasksAreUnknown();
    void listHoldsTheCallersTasks_data();
    void listHoldsTheCallersTasks();
    void stopOfAForeignTaskIsUnknown();

private:
    void addCallers();
    // The answer to a task route, with the parts that must not tell a foreign task from none.
    QByteArray answerTo(const QByteArray &method, const QString &taskId, const QByteArray &route,
                        const QByteArray &headers);

    TaskFixture m_fixture;
};

void TestTaskOrigins::initTestCase()
{
    QVERIFY(m_fixture.start(testRoot(), {{QStringLiteral("Stay"), stayScript}},
                            QString::fromLatin1(originA + ' ' + originB)));
    QCOMPARE(m_fixture.launch(pageHeaders(originA), QStringLiteral("Stay"), QStringLiteral("task-a")).status, 200);
    QCOMPARE(m_fixture.launch(pageHeaders(originB), QStringLiteral("Stay"), QStringLiteral("task-b")).status, 200);
    QCOMPARE(m_fixture.launch(nativeToolHeader, QStringLiteral("Stay"), QStringLiteral("task-n")).status, 200);
    for (const char *taskId : {"task-a", "task-b", "task-n"})
        QTRY_VERIFY_WITH_TIMEOUT(m_fixture.status(QLatin1String(taskId)).value(QStringLiteral("running")).toBool(), 15000);
}

void TestTaskOrigins::cleanupTestCase()
{
    m_fixture.stop();
}

void TestTaskOrigins::addCallers()
{
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<QStringList>("visible");
    const QStringList all {QStringLiteral("task-a"), QStringLiteral("task-b"), QStringLiteral("task-n")};
    QTest::newRow("page of origin a") << pageHeaders(originA) << QStringList {QStringLiteral("task-a")};
    QTest::newRow("page of origin b") << pageHeaders(originB) << QStringList {QStringLiteral("task-b")};
    QTest::newRow("native tool") << nativeToolHeader << all;
    QTest::newRow("control panel, its own origin")
        << "Origin: " + m_fixture.ownOrigin() + "\r\nSec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\n" << all;
    QTest::newRow("control panel, same-origin without Origin")
        << QByteArray("Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n") << all;
}

QByteArray TestTaskOrigins::answerTo(const QByteArray &method, const QString &taskId, const QByteArray &route,
                                     const QByteArray &headers)
{
    const ParsedResponse answer =
        m_fixture.request(method, "/api/v1/tasks/" + QUrl::toPercentEncoding(taskId) + route, headers);
    QByteArray text = answer.statusLine + '\n';
    for (const auto &header : answer.headers)
        text += header.first + ": " + header.second + '\n';
    return text + answer.body;
}

void TestTaskOrigins::foreignTasksAreUnknown_data()
{
    addCallers();
}

void TestTaskOrigins::foreignTasksAreUnknown()
{
    QFETCH(QByteArray, headers);
    QFETCH(QStringList, visible);

    const QString unknown = QStringLiteral("no-such-task");
    for (const QString &taskId : {QStringLiteral("task-a"), QStringLiteral("task-b"), QStringLiteral("task-n")}) {
        const bool own = visible.contains(taskId);
        // The status and the heartbeat: the task's own, or word for word what a task that is not
        // there gets.
        const QByteArray status = answerTo("GET", taskId, QByteArray(), headers);
        const QByteArray heartbeat = answerTo("GET", taskId, "/heartbeat", headers);
        if (own) {
            QVERIFY2(status.startsWith("HTTP/1.1 200 OK\n"), status.constData());
            QVERIFY(status.contains("\"taskId\":\"" + taskId.toUtf8() + '"'));
            QVERIFY2(heartbeat.contains("{\"data\": {\"code\": 0, \"msg\": \"Success\"}}"), heartbeat.constData());
        } else {
            QCOMPARE(status, answerTo("GET", unknown, QByteArray(), headers));
            QCOMPARE(heartbeat, answerTo("GET", unknown, "/heartbeat", headers));
        }
        // The event stream: begun, or the unknown task's page.
        EventStreamClient events;
        QVERIFY(events.open(m_fixture.port, "/api/v1/tasks/" + taskId.toUtf8() + "/events", headers));
        if (own) {
            QCOMPARE(events.status(), 200);
            QVERIFY(events.head().contains("Content-Type: text/event-stream\r\n"));
            QVERIFY(events.waitForEvent("state") >= 0);
            QCOMPARE(events.events().at(events.waitForEvent("state")).json().value(QStringLiteral("taskId")).toString(),
                     taskId);
        } else {
            EventStreamClient none;
            QVERIFY(none.open(m_fixture.port, "/api/v1/tasks/" + unknown.toUtf8() + "/events", headers));
            QCOMPARE(events.status(), 404);
            QVERIFY(events.waitFor([&] { return events.hasEnded() && none.hasEnded(); }));
            QCOMPARE(events.head(), none.head());
            QCOMPARE(events.body(), none.body());
            QCOMPARE(events.body(), QByteArray("404 Not Found"));
        }
    }
}

void TestTaskOrigins::listHoldsTheCallersTasks_data()
{
    addCallers();
}

void TestTaskOrigins::listHoldsTheCallersTasks()
{
    QFETCH(QByteArray, headers);
    QFETCH(QStringList, visible);

    const ParsedResponse answer = m_fixture.request("GET", "/api/v1/tasks", headers);
    QCOMPARE(answer.status, 200);
    QStringList listed;
    for (const QJsonValue &task : QJsonDocument::fromJson(answer.body).object().value(QStringLiteral("tasks")).toArray())
        listed << task.toObject().value(QStringLiteral("taskId")).toString();
    QCOMPARE(listed, visible);
}

void TestTaskOrigins::stopOfAForeignTaskIsUnknown()
{
    const ParsedResponse foreign = m_fixture.request("POST", "/api/v1/tasks/task-a/stop", pageHeaders(originB));
    const ParsedResponse none = m_fixture.request("POST", "/api/v1/tasks/no-such-task/stop", pageHeaders(originB));
    QCOMPARE(foreign.status, 404);
    QCOMPARE(foreign.headers, none.headers);
    QCOMPARE(foreign.body, none.body);
    // Nothing was done to it: it runs on, and its own page may stop it.
    const QJsonObject after = m_fixture.status(QStringLiteral("task-a"));
    QCOMPARE(after.value(QStringLiteral("running")).toBool(), true);
    QCOMPARE(after.value(QStringLiteral("stopRequested")).toBool(), false);
    const ParsedResponse own = m_fixture.request("POST", "/api/v1/tasks/task-a/stop", pageHeaders(originA));
    QCOMPARE(own.status, 200);
    QCOMPARE(QJsonDocument::fromJson(own.body).object().value(QStringLiteral("stopRequested")).toBool(), true);
}

HELPER_TEST_MAIN(TestTaskOrigins)

#include "tst_taskorigins.moc"
