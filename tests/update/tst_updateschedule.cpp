#include <QSignalSpy>
#include <QUrlQuery>
#include <QtTest>

#include "app/helperapp.h"
#include "app/logger.h"
#include "app/paths.h"
#include "app/settings.h"
#include "logcapture.h"
#include "testenvironment.h"
#include "testhttpserver.h"
#include "update/applicationcontext.h"
#include "update/updateservice.h"

using namespace HelperTest;
using KesHelper::ApplicationContext;
using KesHelper::Settings;

namespace {

const QByteArray feed = "<rss version='2.0' xmlns:sparkle='urn:sparkle' xmlns:ks='urn:ks'><channel>"
                        "<item ks:type='update'><title>Kestrovia Helper 1.2.2</title>"
                        "<enclosure url='https://updates.kestrovia.example/helper-1.2.2.msi' sparkle:os='linux' "
                        "sparkle:version='363' sparkle:dsaSignature='00'/></item></channel></rss>";

} // namespace

// The application object's update schedule: its service timer starts a check of the update
// service, whose end comes back to the application object; quitting deletes the service.
class TestUpdateSchedule : public QObject
{
    Q_OBJECT

public:
    explicit TestUpdateSchedule(KesHelper::HelperApp *app)
        : m_app(app)
    {
    }

private slots:
    void serviceTimerChecksForUpdates();
    void quitDeletesTheService();

private:
    KesHelper::HelperApp *m_app;
};

void TestUpdateSchedule::serviceTimerChecksForUpdates()
{
    HttpServer server([](const HttpRequest &) { return HttpResponse::ok(feed, "application/rss+xml"); });
    QVERIFY(server.start());
    qputenv("KESTROVIA_HELPER_UPDATE_URL", server.url(QStringLiteral("/release.xml")).toEncoded());
    Settings().setUpdateInterval(QStringLiteral("600"));
    QVERIFY(m_app->serviceTimer().isActive());
    ApplicationContext::instance().clearPendingUpdates();

    const LogCapture log(KesHelper::logFilePath());
    // Fires the armed timer now rather than after the shortest interval it can have (30 s).
    QVERIFY(QMetaObject::invokeMethod(const_cast<QTimer *>(&m_app->serviceTimer()), "timeout"));
    QTRY_COMPARE_WITH_TIMEOUT(log.count(QStringLiteral("INFO: Resetting service timer: 600 ")), 1, 20000);

    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(QUrlQuery(server.requests().first().url()).queryItemValue(QStringLiteral("appVersion")),
             QStringLiteral("362"));
    QCOMPARE(ApplicationContext::instance().pendingUpdates().size(), 1);
    // Nothing stored: a per-machine installation, which offers no update itself.
    QCOMPARE(log.count(QStringLiteral("INFO: Update queued ")), 1);
    QCOMPARE(log.count(QStringLiteral("INFO: Updates are disabled ")), 1);
    QVERIFY(m_app->serviceTimer().isActive());
    QCOMPARE(m_app->serviceTimer().interval(), 600 * 1000);
}

void TestUpdateSchedule::quitDeletesTheService()
{
    QVERIFY(m_app->updateService());
    QSignalSpy destroyed(m_app->updateService(), &QObject::destroyed);
    m_app->quit();
    QCOMPARE(destroyed.size(), 1);
    QVERIFY(!m_app->updateService());
}

int main(int argc, char *argv[])
{
    isolateEnvironment();
    KesHelper::HelperApp::setProcessIdentity();
    KesHelper::HelperApp app(argc, argv);
    if (!app.init())
        return 1;
    TestUpdateSchedule test(&app);
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_updateschedule.moc"
