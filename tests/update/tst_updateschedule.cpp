#include <QDir>
#include <QFile>
#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtTest>

#include "helperapp.h"
#include "logger.h"
#include "paths.h"
#include "settings.h"
#include "dialogtestsupport.h"
#include "logcapture.h"
#include "stalltimeout.h"
#include "testenvironment.h"
#include "testfiles.h"
#include "testhttpserver.h"
#include "testpki.h"
#include "applicationcontext.h"
#include "updatedialog.h"
#include "updateservice.h"
#include "usernotification.h"

using namespace HelperTest;
using KesHelper::ApplicationContext;
using KesHelper::Settings;

namespace {

// Offers build 363, one above the running build 362, so a check that reads it finds one update.
// The signature is not put to use, because the tests serving this feed request nothing but the
// feed.
const QByteArray feed = "<rss version='2.0' xmlns:sparkle='urn:sparkle' xmlns:ks='urn:ks'><channel>"
                        "<item ks:type='update'><title>Kestrovia Helper 1.2.2</title>"
                        "<enclosure url='https://updates.kestrovia.example/helper-1.2.2.msi' sparkle:os='linux' "
                        "sparkle:version='363' sparkle:dsaSignature='00'/></item></channel></rss>";

// A feed with one update whose installer the same server holds, signed with the test suite's key
// that this test's helper is built with.
QByteArray signedFeed(const QUrl &installer, const QByteArray &content, bool silent)
{
    // Signature and length are both taken from the bytes the server hands out as the installer, so
    // the caller must pass exactly those. For "MSI package\n" the length is 12.
    const QByteArray signature = signSha256(readFile(QStringLiteral(HELPER_TEST_PRIVATE_KEY)), content).toHex();
    return "<rss version='2.0' xmlns:sparkle='urn:sparkle' xmlns:ks='urn:ks'><channel>"
           "<item ks:type='update'><title>Kestrovia Helper 1.2.2</title>"
           + QByteArray(silent ? "<sparkle:tags><ks:silentUpdate/></sparkle:tags>" : "")
           + "<enclosure url='" + installer.toEncoded() + "' sparkle:os='linux' sparkle:version='363' "
             "length='" + QByteArray::number(content.size()) + "' sparkle:dsaSignature='" + signature
           + "'/></item></channel></rss>";
}

} // namespace

// The application object's update schedule: its service timer starts a check of the update
// service, whose end comes back to the application object; shutting down deletes the service.
class TestUpdateSchedule : public QObject
{
    Q_OBJECT

public:
    explicit TestUpdateSchedule(KesHelper::HelperApp *app)
        : m_app(app)
    {
    }

private slots:
    void initTestCase() { quietOffscreenWarnings(); }
    void serviceTimerChecksForUpdates();
    void stalledCheckRearmsTheTimer();
    void declinedOfferRearmsTheTimer();
    void silentUpdateIsInstalledWithoutAsking();
    void shutDownDeletesTheService();

private:
    // What the single-shot timer does when it fires, now rather than after its shortest interval.
    bool fireServiceTimer()
    {
        // The application hands the timer out as const, hence the cast. Stopping it first leaves
        // it inactive, as a single-shot timer is after firing, so an active timer later on shows
        // that it was armed again.
        auto &timer = const_cast<QTimer &>(m_app->serviceTimer());
        timer.stop();
        // QTimer::timeout is a private signal that outside code cannot emit, but it can be invoked
        // by name. The result is false if that fails.
        return QMetaObject::invokeMethod(&timer, "timeout");
    }

    // Not owned: main() creates the application before this object and destroys it after.
    KesHelper::HelperApp *m_app;
};

void TestUpdateSchedule::serviceTimerChecksForUpdates()
{
    HttpServer server([](const HttpRequest &) { return HttpResponse::ok(feed, "application/rss+xml"); });
    QVERIFY(server.start());
    // Set long after init() has run, so the check has to look the address up when it starts.
    qputenv("KESTROVIA_HELPER_UPDATE_URL", server.url(QStringLiteral("/release.xml")).toEncoded());
    Settings().setUpdateInterval(QStringLiteral("600"));
    QVERIFY(m_app->serviceTimer().isActive());
    // Makes the count of pending updates below cover this check alone.
    ApplicationContext::instance().clearPendingUpdates();

    const LogCapture log(KesHelper::logFilePath());
    // Fires the armed timer now rather than after the shortest interval it can have (30 s).
    QVERIFY(QMetaObject::invokeMethod(const_cast<QTimer *>(&m_app->serviceTimer()), "timeout"));
    // The check runs through the event loop, and this line marks its end, so the assertions below
    // have to come after it.
    QTRY_COMPARE_WITH_TIMEOUT(log.count(QStringLiteral("INFO: Resetting service timer: 600 ")), 1, 20000);

    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(QUrlQuery(server.requests().first().url()).queryItemValue(QStringLiteral("appVersion")),
             QStringLiteral("362"));
    QCOMPARE(ApplicationContext::instance().pendingUpdates().size(), 1);
    // Nothing stored: a per-machine installation, which offers no update itself.
    QCOMPARE(log.count(QStringLiteral("INFO: Update queued ")), 1);
    QCOMPARE(log.count(QStringLiteral("INFO: Updates are disabled ")), 1);
    QVERIFY(m_app->serviceTimer().isActive());
    // The setting counts seconds and the timer milliseconds, so 600 becomes 600000.
    QCOMPARE(m_app->serviceTimer().interval(), 600 * 1000);
}

void TestUpdateSchedule::stalledCheckRearmsTheTimer()
{
    // The feed server takes the first check and never answers it; it answers the next one.
    int served = 0;
    // The counter is raised per request: the first makes it 1 and stays unanswered, the second
    // makes it 2 and gets the feed.
    HttpServer server([&](const HttpRequest &) {
        HttpResponse response = HttpResponse::ok(feed, "application/rss+xml");
        response.silent = ++served == 1;
        return response;
    });
    QVERIFY(server.start());
    qputenv("KESTROVIA_HELPER_UPDATE_URL", server.url(QStringLiteral("/release.xml")).toEncoded());
    Settings().setUpdateInterval(QStringLiteral("600"));
    ApplicationContext::instance().clearPendingUpdates();
    // Takes the place of the default stall limit, which the first check would otherwise have to
    // sit out. It has to be in force before the timer fires.
    const ShortStallTimeout limit(300);

    // Counting starts afresh with each capture: one reset line is expected below although the test
    // before has already caused one.
    const LogCapture log(KesHelper::logFilePath());
    QVERIFY(fireServiceTimer());
    QTRY_COMPARE_WITH_TIMEOUT(log.count(QStringLiteral("INFO: Resetting service timer: 600 ")), 1, 20000);
    QVERIFY(log.contains(QStringLiteral("ERROR:  Transfer timed out")));
    QVERIFY(m_app->serviceTimer().isActive());
    QCOMPARE(m_app->serviceTimer().interval(), 600 * 1000);
    QVERIFY(ApplicationContext::instance().pendingUpdates().isEmpty());
    // The connection must be closed from the helper's side, which shows that the stalled transfer
    // was ended and not just forgotten. The server notices this a little later, hence the retry.
    QTRY_COMPARE(server.openConnections(), 0);

    // The timer it re-armed starts the next check, which reads the feed.
    QVERIFY(fireServiceTimer());
    // The same capture still holds the line of the failed check, so the second round brings the
    // count to 2.
    QTRY_COMPARE_WITH_TIMEOUT(log.count(QStringLiteral("INFO: Resetting service timer: 600 ")), 2, 20000);
    QCOMPARE(server.requests().size(), 2);
    QCOMPARE(ApplicationContext::instance().pendingUpdates().size(), 1);
    QVERIFY(m_app->serviceTimer().isActive());
}

void TestUpdateSchedule::declinedOfferRearmsTheTimer()
{
    // A per-user installation asks the user.
    Settings().setValue(QStringLiteral("InstallScope"), QStringLiteral("perUser"));
    const QByteArray installer = "MSI package\n";
    // Filled in once the server has started and its address is known. The handler captures it by
    // reference and so puts the final address into the feed.
    QUrl installerUrl;
    HttpServer server([&](const HttpRequest &request) {
        if (request.url().path() == QLatin1String("/release.xml"))
            return HttpResponse::ok(signedFeed(installerUrl, installer, false), "application/rss+xml");
        return HttpResponse::ok(installer);
    });
    QVERIFY(server.start());
    installerUrl = server.url(QStringLiteral("/helper-1.2.2.msi"));
    qputenv("KESTROVIA_HELPER_UPDATE_URL", server.url(QStringLiteral("/release.xml")).toEncoded());
    // The dialog exists from the start but is hidden, which gives the same check at the end its
    // meaning.
    QVERIFY(m_app->updateDialog());
    QVERIFY(!m_app->updateDialog()->isVisible());

    const LogCapture log(KesHelper::logFilePath());
    QString headline;
    bool secondCheckLeftItAlone = false;
    int notifications = 0;
    // Registered before the timer fires, because it has to act while the offer is on screen. Its
    // findings are kept in the variables above and compared after the offer has closed.
    whenVisible<UserNotification>([&](UserNotification *notification) {
        headline = notification->findChild<QLabel *>(QStringLiteral("labelText"))->text();
        // The timer restarted by a changed interval fires while the question is open.
        fireServiceTimer();
        // Keeps events running inside the callback, so the second check can finish while the first
        // offer still waits for its answer.
        secondCheckLeftItAlone = QTest::qWaitFor([&] { return log.contains(QStringLiteral("INFO: Update offer still open ")); });
        for (QWidget *widget : QApplication::topLevelWidgets())
            notifications += widget->isVisible() && qobject_cast<UserNotification *>(widget) ? 1 : 0;
        // Escape declines the offer, which lets the first check end and the timer be armed.
        QTest::keyClick(notification, Qt::Key_Escape);
    });
    QVERIFY(fireServiceTimer());
    // Two checks run but one reset is expected: the check that finds the offer open leaves the
    // timer to the one that is waiting. The 600 was stored by the earlier tests, as this one sets
    // no interval.
    QTRY_COMPARE_WITH_TIMEOUT(log.count(QStringLiteral("INFO: Resetting service timer: 600 ")), 1, 20000);
    QCOMPARE(headline, QStringLiteral("A new version of Kestrovia Helper is available!"));
    QVERIFY(secondCheckLeftItAlone);
    QCOMPARE(notifications, 1);
    QCOMPARE(log.count(QStringLiteral("INFO: Update queued ")), 2);
    QCOMPARE(log.count(QStringLiteral("INFO: Updates are disabled ")), 0);
    QCOMPARE(log.count(QStringLiteral("INFO: Update not accepted by user ")), 1);
    QVERIFY(m_app->serviceTimer().isActive());
    QVERIFY(!m_app->updateDialog()->isVisible());
    // Only the feed was fetched, twice.
    QCOMPARE(server.requests().size(), 2);
}

void TestUpdateSchedule::silentUpdateIsInstalledWithoutAsking()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString record = folder.filePath(QStringLiteral("record.txt"));
    // Stands in for the Windows installer program, so the test sees the command line without
    // installing anything.
    const QString stub = folder.filePath(QStringLiteral("msiexec.exe"));
    QFile stubFile(stub);
    QVERIFY(stubFile.open(QIODevice::WriteOnly));
    stubFile.write(recordingScript(record));
    // The script must be complete on disk before it runs, and Linux refuses to execute a file that
    // is still open for writing.
    stubFile.close();
    QVERIFY(QFile::setPermissions(stub, QFile::ReadOwner | QFile::ExeOwner));
    // Put in front, so that a search for msiexec.exe by name meets this script first.
    qputenv("PATH", QFile::encodeName(folder.path()) + ':' + qgetenv("PATH"));

    const QByteArray installer = "MSI package, silent\n";
    QUrl installerUrl;
    HttpServer server([&](const HttpRequest &request) {
        if (request.url().path() == QLatin1String("/release.xml"))
            return HttpResponse::ok(signedFeed(installerUrl, installer, true), "application/rss+xml");
        return HttpResponse::ok(installer);
    });
    QVERIFY(server.start());
    installerUrl = server.url(QStringLiteral("/helper-1.2.2.msi"));
    qputenv("KESTROVIA_HELPER_UPDATE_URL", server.url(QStringLiteral("/release.xml")).toEncoded());

    const ShownWindows shown;
    const LogCapture log(KesHelper::logFilePath());
    QVERIFY(fireServiceTimer());
    // Waits for the script's record and not for a reset of the timer, because none follows an
    // installation.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record), 20000);
    const QString path = KesHelper::helperTempFilePath(installerUrl.toString(QUrl::FullyEncoded));
    // The script notes its own path and then one argument per line, which makes four entries
    // ending in the downloaded file.
    QCOMPARE(QString::fromUtf8(readFile(record)).split('\n', Qt::SkipEmptyParts),
             (QStringList {stub, "/qn", "/i", path}));
    QCOMPARE(log.count(QStringLiteral("INFO: Automatically accepting update ")), 1);
    QVERIFY(shown.windows.isEmpty());
    // After an installer was started the helper checks no more.
    QVERIFY(!m_app->serviceTimer().isActive());
    QCOMPARE(log.count(QStringLiteral("Resetting service timer")), 0);
}

void TestUpdateSchedule::shutDownDeletesTheService()
{
    QVERIFY(m_app->updateService());
    QSignalSpy destroyed(m_app->updateService(), &QObject::destroyed);
    m_app->shutDown();
    QCOMPARE(destroyed.size(), 1);
    QVERIFY(!m_app->updateService());
}

int main(int argc, char *argv[])
{
    isolateEnvironment();
    KesHelper::HelperApp::setProcessIdentity();
    KesHelper::HelperApp app(argc, argv);
    app.init();
    TestUpdateSchedule test(&app);
    QTEST_SET_MAIN_SOURCE_PATH
    return HelperTest::runTests(&test, argc, argv);
}

#include "tst_updateschedule.moc"
