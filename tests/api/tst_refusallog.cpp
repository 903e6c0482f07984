#include <QElapsedTimer>
#include <QtTest>

#include "logcapture.h"
#include "paths.h"
#include "refusallog.h"
#include "testenvironment.h"

using KesHelper::RefusalLog;

// The trace of refused requests: of each kind and origin one line in an interval, the next one with
// how many it left out; other kinds and other origins have lines of their own meanwhile. The last
// refusals are kept for diagnostics, those the log left out too.
class TestRefusalLog : public QObject
{
    Q_OBJECT

private slots:
    void oneLinePerKindAndOriginInAnInterval();
    void recentRefusalsKeepTheLastOnes();
};

namespace {

QStringList warnings(const HelperTest::LogCapture &log)
{
    QStringList lines;
    for (const QString &line : log.lines(QStringLiteral("WARN: ")))
        lines << line.mid(line.indexOf(QLatin1String("WARN: ")));
    return lines;
}

RefusalLog::Refusal refusal(const QString &kind, const QByteArray &origin, const QString &method, const QString &path,
                            const QString &reason)
{
    return RefusalLog::Refusal {kind, origin, method, path, reason};
}

} // namespace

void TestRefusalLog::oneLinePerKindAndOriginInAnInterval()
{
    const int intervalMs = 300;
    RefusalLog refusals(intervalMs);
    const HelperTest::LogCapture log(KesHelper::logFilePath());
    const auto foreign = refusal(QStringLiteral("origin"), "https://x.example", QStringLiteral("GET"),
                                 QStringLiteral("/api/v1/launch"), QStringLiteral("origin not allowed"));
    const auto otherForeign = refusal(QStringLiteral("origin"), "https://y.example", QStringLiteral("GET"),
                                      QStringLiteral("/api/v1/tasks"), QStringLiteral("origin not allowed"));
    const auto navigation = refusal(QStringLiteral("navigation"), "https://x.example", QStringLiteral("POST"),
                                    QStringLiteral("/api/v1/config"), QStringLiteral("a browser navigation"));
    QElapsedTimer interval;
    interval.start();
    for (int i = 0; i < 3; ++i) {
        for (const RefusalLog::Refusal &each : {foreign, otherForeign, navigation})
            refusals.refuse(each);
        // Each user of other connections has lines of its own; so have those whose user is unknown.
        refusals.refuseConnection(1001);
        refusals.refuseConnection(1002);
        refusals.refuseConnection(-1);
    }
    QVERIFY2(!interval.hasExpired(intervalMs), "the refusals took longer than the interval");
    const QStringList first = {
        QStringLiteral("WARN: Refused GET /api/v1/launch from origin https://x.example: origin not allowed "),
        QStringLiteral("WARN: Refused GET /api/v1/tasks from origin https://y.example: origin not allowed "),
        QStringLiteral("WARN: Refused POST /api/v1/config from origin https://x.example: a browser navigation "),
        QStringLiteral("WARN: Closed a connection of another user: uid 1001 "),
        QStringLiteral("WARN: Closed a connection of another user: uid 1002 "),
        QStringLiteral("WARN: Closed a connection whose user cannot be told "),
    };
    QCOMPARE(warnings(log), first);

    QTRY_VERIFY(interval.hasExpired(intervalMs));
    refusals.refuse(foreign);
    refusals.refuse(foreign);
    refusals.refuseConnection(1001);
    const QStringList next = {
        QStringLiteral("WARN: Refused GET /api/v1/launch from origin https://x.example: origin not allowed "
                       "(2 more since the last line) "),
        QStringLiteral("WARN: Closed a connection of another user: uid 1001 (2 more since the last line) "),
    };
    QCOMPARE(warnings(log), first + next);
}

void TestRefusalLog::recentRefusalsKeepTheLastOnes()
{
    RefusalLog refusals(60000);
    const QDateTime before = QDateTime::currentDateTimeUtc();
    // A flood of one refusal takes one place with its count: what came before stays in view.
    const auto flood = refusal(QStringLiteral("no Fetch Metadata"), QByteArray(), QStringLiteral("GET"),
                               QStringLiteral("/api/v1/launch"), QStringLiteral("no X-Kestrovia-Client header"));
    refusals.refuseConnection(1001);
    for (int i = 0; i < 50; ++i)
        refusals.refuse(flood);
    QList<RefusalLog::Record> recent = refusals.recent();
    QCOMPARE(recent.size(), 2);
    QCOMPARE(recent.at(0).refusal.kind, QStringLiteral("other user"));
    QCOMPARE(recent.at(0).refusal.method, QString());
    QCOMPARE(recent.at(0).refusal.reason, QStringLiteral("a connection of uid 1001"));
    QCOMPARE(recent.at(0).count, 1);
    QCOMPARE(recent.at(1).refusal.path, QStringLiteral("/api/v1/launch"));
    QCOMPARE(recent.at(1).count, 50);
    QVERIFY(recent.at(1).time >= before && recent.at(1).time <= QDateTime::currentDateTimeUtc());
    QCOMPARE(recent.at(1).time.timeSpec(), Qt::UTC);

    // Alternating refusals are told apart, and only the last ones are kept, the oldest first.
    for (int i = 0; i < RefusalLog::recentCount + 5; ++i)
        refusals.refuse(refusal(QStringLiteral("origin"), "https://x" + QByteArray::number(i) + ".example",
                                QStringLiteral("OPTIONS"), QStringLiteral("/api/v1/launch"),
                                QStringLiteral("origin not allowed")));
    recent = refusals.recent();
    QCOMPARE(recent.size(), RefusalLog::recentCount);
    QCOMPARE(recent.first().refusal.origin, QByteArray("https://x5.example"));
    QCOMPARE(recent.last().refusal.origin, QByteArray("https://x24.example"));
}

HELPER_TEST_MAIN(TestRefusalLog)

#include "tst_refusallog.moc"
