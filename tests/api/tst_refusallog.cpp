#include <QElapsedTimer>
#include <QtTest>

#include "logcapture.h"
#include "paths.h"
#include "refusallog.h"
#include "testenvironment.h"

using KesHelper::RefusalLog;

// The trace of refused requests: of each kind and origin one line in an interval, the next one with
// how many it left out; other kinds and other origins have lines of their own meanwhile.
class TestRefusalLog : public QObject
{
    Q_OBJECT

private slots:
    void oneLinePerKindAndOriginInAnInterval();
};

namespace {

QStringList warnings(const HelperTest::LogCapture &log)
{
    QStringList lines;
    for (const QString &line : log.lines(QStringLiteral("WARN: ")))
        lines << line.mid(line.indexOf(QLatin1String("WARN: ")));
    return lines;
}

} // namespace

void TestRefusalLog::oneLinePerKindAndOriginInAnInterval()
{
    const int intervalMs = 300;
    RefusalLog refusals(intervalMs);
    const HelperTest::LogCapture log(KesHelper::logFilePath());
    const RefusalLog::Refusal foreign {QStringLiteral("origin"), "https://x.example", QStringLiteral("GET /api/v1/launch"),
                                       QStringLiteral("origin not allowed")};
    const RefusalLog::Refusal otherForeign {QStringLiteral("origin"), "https://y.example", QStringLiteral("GET /api/v1/tasks"),
                                            QStringLiteral("origin not allowed")};
    const RefusalLog::Refusal navigation {QStringLiteral("navigation"), "https://x.example",
                                          QStringLiteral("POST /api/v1/config"), QStringLiteral("a browser navigation")};
    const RefusalLog::Refusal otherUser {QStringLiteral("other user"), QByteArray(), QStringLiteral("a connection of uid 1001"),
                                         QStringLiteral("another user")};
    QElapsedTimer interval;
    interval.start();
    for (int i = 0; i < 3; ++i) {
        for (const RefusalLog::Refusal &refusal : {foreign, otherForeign, navigation, otherUser})
            refusals.refuse(refusal);
    }
    QVERIFY2(!interval.hasExpired(intervalMs), "the refusals took longer than the interval");
    const QStringList first = {
        QStringLiteral("WARN: Refused GET /api/v1/launch from origin https://x.example: origin not allowed "),
        QStringLiteral("WARN: Refused GET /api/v1/tasks from origin https://y.example: origin not allowed "),
        QStringLiteral("WARN: Refused POST /api/v1/config from origin https://x.example: a browser navigation "),
        QStringLiteral("WARN: Refused a connection of uid 1001: another user "),
    };
    QCOMPARE(warnings(log), first);

    QTRY_VERIFY(interval.hasExpired(intervalMs));
    refusals.refuse(foreign);
    refusals.refuse(foreign);
    refusals.refuse(otherUser);
    const QStringList next = {
        QStringLiteral("WARN: Refused GET /api/v1/launch from origin https://x.example: origin not allowed "
                       "(2 more since the last line) "),
        QStringLiteral("WARN: Refused a connection of uid 1001: another user (2 more since the last line) "),
    };
    QCOMPARE(warnings(log), first + next);
}

HELPER_TEST_MAIN(TestRefusalLog)

#include "tst_refusallog.moc"
