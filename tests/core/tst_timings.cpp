#include <QtTest>

#include "logcapture.h"
#include "logger.h"
#include "paths.h"
#include "testenvironment.h"
#include "timings.h"

using KesHelper::Timings;

// The helper's waits and limits: the values it is made to run with, and what
// KESTROVIA_HELPER_TIMINGS can change of them.
class TestHelperTimings : public QObject
{
    Q_OBJECT

private slots:
    void defaultsAreTheHelpersOwn();
    void parse_data();
    void parse();
    void processTimingsComeFromTheVariable();
    void minimumUpdateIntervalInWholeSeconds_data();
    void minimumUpdateIntervalInWholeSeconds();
};

void TestHelperTimings::defaultsAreTheHelpersOwn()
{
    const Timings defaults;
    QCOMPARE(defaults.endedTaskLifetime, 40000);
    QCOMPARE(defaults.watcherPoll, 1000);
    QCOMPARE(defaults.watcherPause, 2000);
    QCOMPARE(defaults.terminateGrace, 6000);
    QCOMPARE(defaults.apiIdle, 30000);
    QCOMPARE(defaults.apiRequest, 30000);
    QCOMPARE(defaults.apiHead, 10000);
    QCOMPARE(defaults.apiHandshake, 10000);
    QCOMPARE(defaults.portRetry, 30000);
    QCOMPARE(defaults.transferStall, 30000);
    QCOMPARE(defaults.manifestDeadline, 60000);
    QCOMPARE(defaults.transferRateWindow, 60000);
    QCOMPARE(defaults.minimumUpdateInterval, 30000);
    QCOMPARE(defaults.refusalLogInterval, 60000);
    QCOMPARE(defaults.statusAnswer, 10000);
    QCOMPARE(defaults.controlPanelFind, 10000);
    QCOMPARE(defaults.minimumUpdateIntervalSeconds(), 30);
    // An empty variable changes nothing.
    QCOMPARE(Timings::parse(QString()).text(), defaults.text());
}

void TestHelperTimings::parse_data()
{
    QTest::addColumn<QString>("text");
    // The entries of text() that differ from the defaults.
    QTest::addColumn<QStringList>("changed");
    QTest::addColumn<QStringList>("warnings");

    QTest::newRow("each name") << QStringLiteral(
        "endedTaskLifetime=1,watcherPoll=2,watcherPause=3,terminateGrace=4,apiIdle=5,apiRequest=6,apiHead=7,"
        "apiHandshake=8,portRetry=9,transferStall=10,manifestDeadline=12,transferRateWindow=13,"
        "minimumUpdateInterval=11,statusAnswer=14,controlPanelFind=15")
                               << QStringList {QStringLiteral("endedTaskLifetime=1"),
                                               QStringLiteral("watcherPoll=2"),
                                               QStringLiteral("watcherPause=3"),
                                               QStringLiteral("terminateGrace=4"),
                                               QStringLiteral("apiIdle=5"),
                                               QStringLiteral("apiRequest=6"),
                                               QStringLiteral("apiHead=7"),
                                               QStringLiteral("apiHandshake=8"),
                                               QStringLiteral("portRetry=9"),
                                               QStringLiteral("transferStall=10"),
                                               QStringLiteral("manifestDeadline=12"),
                                               QStringLiteral("transferRateWindow=13"),
                                               QStringLiteral("minimumUpdateInterval=11"),
                                               QStringLiteral("statusAnswer=14"),
                                               QStringLiteral("controlPanelFind=15")}
                               << QStringList();
    QTest::newRow("spaces and empty entries")
        << QStringLiteral(" apiIdle = 500 ,, watcherPoll=0,")
        << QStringList {QStringLiteral("watcherPoll=0"), QStringLiteral("apiIdle=500")} << QStringList();
    QTest::newRow("the last one counts") << QStringLiteral("portRetry=100,portRetry=200")
                                         << QStringList {QStringLiteral("portRetry=200")} << QStringList();
    QTest::newRow("unknown name") << QStringLiteral("endedTaskLifetme=1000,watcherPause=10")
                                  << QStringList {QStringLiteral("watcherPause=10")}
                                  << QStringList {QStringLiteral("WARN: Unknown name in KESTROVIA_HELPER_TIMINGS "
                                                                 "ignored: endedTaskLifetme=1000 ")};
    QTest::newRow("bad values")
        << QStringLiteral("apiIdle=-1,apiHead=1.5,apiRequest=,portRetry,transferStall=9999999999,"
                          "watcherPoll=5s,watcherPause=20")
        << QStringList {QStringLiteral("watcherPause=20")}
        << QStringList {
               QStringLiteral("WARN: Bad value in KESTROVIA_HELPER_TIMINGS ignored: apiIdle=-1 -- keeping 30000 ms "),
               QStringLiteral("WARN: Bad value in KESTROVIA_HELPER_TIMINGS ignored: apiHead=1.5 -- keeping 10000 ms "),
               QStringLiteral("WARN: Bad value in KESTROVIA_HELPER_TIMINGS ignored: apiRequest= -- keeping 30000 ms "),
               QStringLiteral("WARN: Bad value in KESTROVIA_HELPER_TIMINGS ignored: portRetry -- keeping 30000 ms "),
               QStringLiteral("WARN: Bad value in KESTROVIA_HELPER_TIMINGS ignored: transferStall=9999999999 -- "
                              "keeping 30000 ms "),
               QStringLiteral(
                   "WARN: Bad value in KESTROVIA_HELPER_TIMINGS ignored: watcherPoll=5s -- keeping 1000 ms ")};
}

void TestHelperTimings::parse()
{
    QFETCH(QString, text);
    QFETCH(QStringList, changed);
    QFETCH(QStringList, warnings);

    const HelperTest::LogCapture log(KesHelper::logFilePath());
    const QStringList defaults = Timings().text().split(QLatin1Char(','));
    QStringList differing;
    for (const QString &entry : Timings::parse(text).text().split(QLatin1Char(','))) {
        if (!defaults.contains(entry))
            differing << entry;
    }
    QCOMPARE(differing, changed);
    QStringList logged;
    for (const QString &line : log.lines())
        logged << line.mid(line.indexOf(QLatin1String("WARN: ")));
    QCOMPARE(logged, warnings);

    // The commands that leave the log alone (--status) get the same values and problems, and no line.
    const int linesBefore = log.lines().size();
    QStringList problems;
    QCOMPARE(Timings::parse(text, &problems).text(), Timings::parse(text).text());
    QCOMPARE(log.lines().size(), linesBefore + warnings.size());
    QStringList expectedProblems;
    for (const QString &warning : qAsConst(warnings))
        expectedProblems << warning.mid(6).chopped(1);
    QCOMPARE(problems, expectedProblems);
}

void TestHelperTimings::processTimingsComeFromTheVariable()
{
    // The test environment sets the variable (HelperTest::TestTimings) before anything reads it.
    const Timings &process = Timings::current();
    QCOMPARE(process.text(), Timings::parse(qEnvironmentVariable("KESTROVIA_HELPER_TIMINGS")).text());
    QCOMPARE(process.endedTaskLifetime, HelperTest::TestTimings::endedTaskLifetime);
    QCOMPARE(process.watcherPoll, HelperTest::TestTimings::watcherPoll);
    QCOMPARE(process.apiIdle, Timings().apiIdle);
    // Read once: a later change of the variable is not seen.
    qputenv("KESTROVIA_HELPER_TIMINGS", "endedTaskLifetime=1");
    QCOMPARE(Timings::current().endedTaskLifetime, HelperTest::TestTimings::endedTaskLifetime);
}

void TestHelperTimings::minimumUpdateIntervalInWholeSeconds_data()
{
    QTest::addColumn<int>("milliseconds");
    QTest::addColumn<int>("seconds");
    QTest::newRow("default") << 30000 << 30;
    QTest::newRow("rounded up") << 1500 << 2;
    QTest::newRow("one second") << 1000 << 1;
    QTest::newRow("less than one") << 1 << 1;
    QTest::newRow("zero") << 0 << 1;
}

void TestHelperTimings::minimumUpdateIntervalInWholeSeconds()
{
    QFETCH(int, milliseconds);
    QFETCH(int, seconds);
    Timings timings;
    timings.minimumUpdateInterval = milliseconds;
    QCOMPARE(timings.minimumUpdateIntervalSeconds(), seconds);
}

HELPER_TEST_MAIN(TestHelperTimings)

#include "tst_timings.moc"
