#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QUrlQuery>
#include <QtTest>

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

// The heartbeat period of the task, in seconds.
constexpr int heartbeatPeriod = 3;

QString hexSignature(const QByteArray &data)
{
    return QString::fromLatin1(signSha256(readFile(QStringLiteral(HELPER_TEST_PRIVATE_KEY)), data).toHex());
}

} // namespace

// The real helper with its wall clock jumping while it runs (libfaketime, told to leave the
// monotonic clock and file times alone, as a time sync or a manual change of the clock does):
// a supervised task lives while its heartbeats come and ends only once they lapse, and an ended
// task is forgotten after its lifetime, whichever way the clock jumped and however far.
class TestClockJump : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void jumpsChangeNoDuration_data();
    void jumpsChangeNoDuration();

private:
    [[nodiscard]] bool setClockOffset(qint64 seconds);
    // Waits for a supervision tick that ran on the moved clock (its log line carries the moved
    // time); false if none comes.
    [[nodiscard]] bool waitForTickAt(qint64 offsetSeconds);
    ParsedResponse get(const QByteArray &target);
    QJsonObject taskStatus();
    bool heartbeat();

    std::unique_ptr<HttpServer> m_site;
    QMap<QString, HttpResponse> m_routes;
    std::unique_ptr<HelperProcess> m_helper;
    QString m_clockFile;
    quint16 m_port = 0;
};

void TestClockJump::initTestCase()
{
    QVERIFY2(QFileInfo::exists(QStringLiteral(HELPER_FAKETIME_LIBRARY)),
             "libfaketime is missing: scripts/install-deps test installs it (Debian's faketime)");
    const QString folder = testRoot();
    const QByteArray script = "#!/bin/sh\necho $$ > \"$TMPDIR/task-pid\"\ntrap 'echo stopping; exit 0' TERM\n"
                              "echo clock-task\n"
                              "while :; do sleep 0.2; done\n";
    const QString packagePath = folder + QLatin1String("/clock.zip");
    QVERIFY(writeZip(packagePath, {ZipEntry::folder("bin/"), ZipEntry {"bin/run.sh", script, 1, true}}));
    const QByteArray package = readFile(packagePath);
    const QString md5 = QString::fromLatin1(QCryptographicHash::hash(package, QCryptographicHash::Md5).toHex());
    const QString manifest = QStringLiteral(
                                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<helper version=\"1.0\">\n"
                                 "  <app name=\"Clock\"><target os=\"linux\"><url>clock.zip</url><md5>%1</md5>"
                                 "<signature>%2</signature><archiveType>zip</archiveType>"
                                 "<executableName>bin/run.sh</executableName></target></app>\n</helper>\n")
                                 .arg(md5, hexSignature(package));
    m_routes.insert(QStringLiteral("/manifest.xml"), HttpResponse::ok(manifest.toUtf8(), "application/xml"));
    m_routes.insert(QStringLiteral("/clock.zip"), HttpResponse::ok(package, "application/zip"));
    m_site = std::make_unique<HttpServer>([this](const HttpRequest &request) {
        return m_routes.value(request.url().path(), HttpResponse::error(404, "Not Found", "no such file\n"));
    });
    QVERIFY(m_site->start());
}

void TestClockJump::cleanup()
{
    // Launched applications outlive the helper: the one of this case goes with it.
    if (m_helper) {
        const QByteArray pids = readFile(m_helper->root() + QLatin1String("/tmp/task-pid"));
        if (pids.trimmed().toLongLong() > 0)
            ::kill(pid_t(pids.trimmed().toLongLong()), SIGKILL);
        QCOMPARE(m_helper->stop(SIGTERM), 0);
        m_helper.reset();
    }
}

bool TestClockJump::setClockOffset(qint64 seconds)
{
    // Replaced whole: libfaketime reads the file at every look at the clock.
    QSaveFile file(m_clockFile);
    return file.open(QIODevice::WriteOnly)
        && file.write((seconds < 0 ? "" : "+") + QByteArray::number(seconds) + '\n') > 0 && file.commit();
}

bool TestClockJump::waitForTickAt(qint64 offsetSeconds)
{
    const QString tick = QStringLiteral(" TRACE: HelperApp::Heartbeat threadId :");
    return QTest::qWaitFor(
        [&] {
            const QStringList lines = m_helper->logText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            for (auto line = lines.crbegin(); line != lines.crend(); ++line) {
                if (!line->contains(tick))
                    continue;
                const QDateTime time = QDateTime::fromString(line->left(23), QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
                return time.isValid() && qAbs(QDateTime::currentDateTime().addSecs(offsetSeconds).secsTo(time)) < 600;
            }
            return false;
        },
        10000);
}

ParsedResponse TestClockJump::get(const QByteArray &target)
{
    return ParsedResponse::parse(
        RawHttpClient::exchange(m_port,
                                "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(m_port)
                                    + "\r\nX-Kestrovia-Client: clock-test\r\nConnection: close\r\n\r\n",
                                30000));
}

QJsonObject TestClockJump::taskStatus()
{
    const ParsedResponse answer = get("/api/v1/tasks/jump");
    return answer.status == 200 ? QJsonDocument::fromJson(answer.body).object() : QJsonObject();
}

bool TestClockJump::heartbeat()
{
    return get("/api/v1/tasks/jump/heartbeat").body == QByteArray("{\"data\": {\"code\": 0, \"msg\": \"Success\"}}");
}

void TestClockJump::jumpsChangeNoDuration_data()
{
    QTest::addColumn<qint64>("jump");

    QTest::newRow("an hour forward, twice") << qint64(3600);
    QTest::newRow("an hour back, twice") << qint64(-3600);
}

void TestClockJump::jumpsChangeNoDuration()
{
    QFETCH(qint64, jump);

    m_helper = std::make_unique<HelperProcess>(testRoot() + QLatin1String("/helper-") + QString::number(jump));
    m_clockFile = m_helper->root() + QLatin1String("/faketime.rc");
    QVERIFY(setClockOffset(0));
    QProcessEnvironment &environment = m_helper->environment();
    environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(HELPER_FAKETIME_LIBRARY));
    environment.insert(QStringLiteral("FAKETIME_TIMESTAMP_FILE"), m_clockFile);
    environment.insert(QStringLiteral("FAKETIME_NO_CACHE"), QStringLiteral("1"));
    // A jump of the wall clock moves neither the monotonic clock nor the times of files. Without
    // the "fix" libfaketime keeps for some old C libraries, timed waits on the monotonic clock
    // (QWaitCondition's) would end at once.
    environment.insert(QStringLiteral("FAKETIME_DONT_FAKE_MONOTONIC"), QStringLiteral("1"));
    environment.insert(QStringLiteral("FAKETIME_FORCE_MONOTONIC_FIX"), QStringLiteral("0"));
    environment.insert(QStringLiteral("NO_FAKE_STAT"), QStringLiteral("1"));
    m_helper->setProgram(QStringLiteral(HELPER_TESTKEY_EXECUTABLE_PATH));
    QDir().mkpath(QFileInfo(m_helper->settingsFilePath()).path());
    QVERIFY(writeFile(m_helper->settingsFilePath(), "[config]\nlogLevel=6\n"));
    QVERIFY(m_helper->start());
    m_port = m_helper->waitForListeningPort();
    QVERIFY2(m_port != 0, qPrintable(m_helper->logText()));

    QUrlQuery form;
    form.addQueryItem(QStringLiteral("url"), m_site->url(QStringLiteral("/manifest.xml")).toString());
    form.addQueryItem(QStringLiteral("app"), QStringLiteral("Clock"));
    form.addQueryItem(QStringLiteral("taskId"), QStringLiteral("jump"));
    form.addQueryItem(QStringLiteral("heartbeat"), QString::number(heartbeatPeriod));
    QCOMPARE(get("/api/v1/launch?" + form.toString(QUrl::FullyEncoded).toLatin1()).body,
             QByteArray("{\"data\": {\"code\": 0, \"taskId\": \"jump\"}}"));
    QTRY_VERIFY_WITH_TIMEOUT(
        taskStatus().value(QStringLiteral("stdout")).toString().contains(QLatin1String("clock-task")), 15000);

    // The clock jumps between two heartbeats, with a tick between them: the task lives on, and
    // through more than its period of heartbeats after.
    QVERIFY(heartbeat());
    QVERIFY(setClockOffset(jump));
    QVERIFY2(waitForTickAt(jump), qPrintable(m_helper->logText().right(2000)));
    QElapsedTimer sinceJump;
    sinceJump.start();
    while (sinceJump.elapsed() < (heartbeatPeriod + 1) * 1000) {
        const QJsonObject status = taskStatus();
        QCOMPARE(status.value(QStringLiteral("terminated")).toBool(), false);
        QCOMPARE(status.value(QStringLiteral("running")).toBool(), true);
        QVERIFY(heartbeat());
        QTest::qWait(250);
    }

    // Once they stop, the task is ended for it, and not before its period has passed.
    QVERIFY(heartbeat());
    QElapsedTimer sinceLastBeat;
    sinceLastBeat.start();
    QJsonObject ended;
    QTRY_VERIFY_WITH_TIMEOUT((ended = taskStatus()).value(QStringLiteral("terminated")).toBool(), 15000);
    const qint64 lapse = sinceLastBeat.elapsed();
    QVERIFY2(lapse > heartbeatPeriod * 1000 - 500, qPrintable(QString::number(lapse)));
    QCOMPARE(ended.value(QStringLiteral("heartbeatFailure")).toBool(), true);
    QVERIFY(ended.value(QStringLiteral("stdout")).toString().contains(QLatin1String("stopping")));
    QElapsedTimer sinceEnd;
    sinceEnd.start();

    // The clock jumps again while the ended task is listed: it is forgotten after its lifetime.
    QVERIFY(setClockOffset(2 * jump));
    QVERIFY2(waitForTickAt(2 * jump), qPrintable(m_helper->logText().right(2000)));
    QTRY_COMPARE_WITH_TIMEOUT(get("/api/v1/tasks/jump").status, 404, 15000);
    QVERIFY2(sinceEnd.elapsed() > TestTimings::endedTaskLifetime - 1000,
             qPrintable(QString::number(sinceEnd.elapsed())));
}

HELPER_TEST_MAIN(TestClockJump)

#include "tst_clockjump.moc"
