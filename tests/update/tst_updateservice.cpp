#include <QFile>
#include <QLocale>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QSysInfo>
#include <QUrlQuery>
#include <QtTest>

#include <memory>

#include "logger.h"
#include "paths.h"
#include "platform.h"
#include "settings.h"
#include "logcapture.h"
#include "testtimings.h"
#include "testenvironment.h"
#include "testhttpserver.h"
#include "testpki.h"
#include "applicationcontext.h"
#include "updateservice.h"

using namespace HelperTest;
using KesHelper::AppcastEnclosure;
using KesHelper::AppcastUpdate;
using KesHelper::ApplicationContext;
using KesHelper::Settings;
using KesHelper::UpdateService;

// Lets a response travel as a column of test data. It has to stand outside any namespace and
// before the first addColumn() or QFETCH that uses the type.
Q_DECLARE_METATYPE(HelperTest::HttpResponse)

namespace {

// Asks for the processor's architecture at run time, so feeds and expected values agree on
// whatever machine runs the test.
QString architecture()
{
    return QSysInfo::currentCpuArchitecture();
}

// The feeds are written for Linux: on another system their "linux" enclosures are this system's and
// its own are another's.
const QString feedSystem = QStringLiteral("linux");

// A feed file of tests/update/feeds with its platform placeholders filled in for this machine.
QByteArray feedBody(const QString &name)
{
    QFile file(QStringLiteral(FEEDS_DIR "/") + name);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    QByteArray body = file.readAll();
    const QByteArray other = architecture() == QLatin1String("x86_64") ? "arm64" : "x86_64";
    const QByteArray linux = "sparkle:os=\"" + feedSystem.toLatin1();
    const QByteArray own = "sparkle:os=\"" + KesHelper::Platform::productType().toLatin1();
    if (own != linux)
        body.replace(own, "sparkle:os=\"@SWAPPED@").replace(linux, own).replace("sparkle:os=\"@SWAPPED@", linux);
    return body.replace("@OTHER_ARCH@", other).replace("@ARCH@", architecture().toLatin1());
}

// "title [flags]: version os, version os" per pending update, in list order; the placeholder
// ARCH stands for this machine's architecture, "linux" for this system.
QStringList describePending()
{
    QStringList lines;
    const QList<AppcastUpdate> updates = ApplicationContext::instance().pendingUpdates();
    for (const AppcastUpdate &update : updates) {
        QString line = update.title;
        if (update.criticalUpdate)
            line += QLatin1String(" [critical]");
        if (update.betaBuild)
            line += QLatin1String(" [beta]");
        if (update.silentUpdate)
            line += QLatin1String(" [silent]");
        QStringList enclosures;
        for (const AppcastEnclosure &enclosure : update.enclosures) {
            QString os = QString(enclosure.os).replace(architecture(), QLatin1String("ARCH"));
            if (os.startsWith(KesHelper::Platform::productType()))
                os.replace(0, KesHelper::Platform::productType().size(), feedSystem);
            enclosures << enclosure.version + QLatin1Char(' ') + os;
        }
        lines << line + QLatin1String(": ") + enclosures.join(QLatin1String(", "));
    }
    return lines;
}

// The log lines from their level tag on, without the time stamp.
QStringList withoutTimeStamps(const QStringList &lines)
{
    QStringList result;
    // The time stamp and its separator take up the first 24 characters; a shorter line becomes
    // empty.
    for (const QString &line : lines)
        result << line.mid(24);
    return result;
}

} // namespace

class TestUpdateService : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void requestIdentifiesInstallation_data();
    void requestIdentifiesInstallation();
    void selection_data();
    void selection();
    void laterCheck_data();
    void laterCheck();
    void trustedHttpsFeed();
    void redirectedFeed_data();
    void redirectedFeed();
    void passwordIsNeverLogged();

private:
    // Runs one check against the configured feed and waits for its end.
    bool check(UpdateService &service);

    // Created once in initTestCase(), which makes it known to TLS; trustedHttpsFeed() issues its
    // server's certificate from it.
    Certificate m_trustedRoot;
};

void TestUpdateService::initTestCase()
{
    // Many expectations are INFO lines, which a stricter level would keep out of the log.
    KesHelper::Logger::instance()->setLevel(KesHelper::LogInfo);
    m_trustedRoot = createCertificateAuthority(QStringLiteral("Trusted Feed Root"));
    // What start-up does with KESTROVIA_HELPER_CA_CERTIFICATES.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // The test's root joins the system's roots instead of replacing them. As the default
    // configuration it applies to connections made later in this process, so it is set before the
    // first check.
    configuration.setCaCertificates(QSslConfiguration::systemCaCertificates() << m_trustedRoot.certificate());
    QSslConfiguration::setDefaultConfiguration(configuration);
}

void TestUpdateService::init()
{
    // Removes the feed location, skipped version, beta choice and installation id left by the row
    // before.
    Settings().clear();
    // A row of requestIdentifiesInstallation() sets this variable and does not take it back, so
    // without this line the rows after it would run with statistics off.
    qunsetenv("KESTROVIA_HELPER_DISABLE_ANON_STATS");
    qunsetenv("KESTROVIA_HELPER_BETA_BUILDS");
    ApplicationContext::instance().clearPendingUpdates();
}

// Returns false if the check does not start, does not end within 20 seconds or reports its end
// more than once. The pending updates may be read once it returns true.
bool TestUpdateService::check(UpdateService &service)
{
    // Attached before the check starts, so no signal goes uncounted.
    QSignalSpy done(&service, &UpdateService::done);
    if (!service.checkForUpdates())
        return false;
    // wait() needs a signal that arrives after the call. A service that emitted done() from within
    // checkForUpdates() would therefore fail here, even for a local file.
    if (!done.wait(20000))
        return false;
    // Exactly one done() per check.
    QCoreApplication::processEvents();
    return done.size() == 1;
}

void TestUpdateService::requestIdentifiesInstallation_data()
{
    QTest::addColumn<QString>("configuredPath");
    QTest::addColumn<QString>("disabledBy");

    QTest::newRow("statistics") << "/release.xml"
                                << "";
    QTest::newRow("configured query is replaced") << "/release.xml?channel=x"
                                                  << "";
    QTest::newRow("disabled in the settings") << "/release.xml?channel=x&uuid=mine"
                                              << "setting";
    QTest::newRow("disabled by the environment") << "/feeds/release.xml"
                                                 << "environment";
}

void TestUpdateService::requestIdentifiesInstallation()
{
    QFETCH(QString, configuredPath);
    QFETCH(QString, disabledBy);

    HttpServer server([](const HttpRequest &) { return HttpResponse::ok(feedBody(QStringLiteral("release.xml"))); });
    QVERIFY(server.start());
    const QString configured = server.url(configuredPath).toString();
    Settings().setUpdateUrl(configured);
    if (disabledBy == QLatin1String("setting"))
        Settings().setValue(QStringLiteral("config/disableAnonStats"), true);
    else if (disabledBy == QLatin1String("environment"))
        qputenv("KESTROVIA_HELPER_DISABLE_ANON_STATS", "1");

    const LogCapture log(KesHelper::logFilePath());
    UpdateService service(testTimings(), nullptr);
    QVERIFY(check(service));
    QCOMPARE(log.count(QStringLiteral("INFO: Checking for updates ")), 1);

    QCOMPARE(server.requests().size(), 1);
    const HttpRequest request = server.requests().first();
    QCOMPARE(request.method, QByteArray("GET"));
    QCOMPARE(request.header("User-Agent"),
             "Kestrovia Helper 1.2.1.362 (" + KesHelper::Platform::operatingSystemName().toUtf8() + ')');
    QCOMPARE(request.header("charset"), QByteArray("utf-8"));
    // The installation id is created even when it is not sent.
    const QString uuid = Settings().value(QStringLiteral("uuid")).toString();
    QCOMPARE(uuid.size(), 36);

    if (!disabledBy.isEmpty()) {
        QCOMPARE(request.target, QUrl::fromUserInput(configured).toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority));
        return;
    }
    QCOMPARE(request.url().path(), QUrl(configuredPath).path());
    const QList<QPair<QString, QString>> expected {
        {QStringLiteral("uuid"), uuid},
        {QStringLiteral("appName"), QStringLiteral("Helper")},
        {QStringLiteral("appVersion"), QStringLiteral("362")},
        {QStringLiteral("lang"), QLocale::system().name()},
        {QStringLiteral("arch"), architecture()},
        {QStringLiteral("os"), KesHelper::Platform::productType()},
        {QStringLiteral("osVersion"), QSysInfo::prettyProductName()},
    };
    QCOMPARE(QUrlQuery(request.url()).queryItems(QUrl::FullyDecoded), expected);
}

void TestUpdateService::selection_data()
{
    QTest::addColumn<QString>("feed");
    QTest::addColumn<QString>("skippedVersion");
    QTest::addColumn<bool>("betaBuilds");
    QTest::addColumn<QStringList>("expected");

    // Other platforms, the running build 362 and older builds are dropped; newest first.
    QTest::newRow("release channel") << "release.xml"
                                     << "" << false
                                     << QStringList {"Kestrovia Helper 1.3.0 [critical]: 370 linux-ARCH",
                                                     "Kestrovia Helper 1.2.2: 363 linux"};
    QTest::newRow("skipped latest version") << "release.xml"
                                            << "370" << false << QStringList {"Kestrovia Helper 1.2.2: 363 linux"};
    QTest::newRow("skipped other version")
        << "release.xml"
        << "363" << false << QStringList {"Kestrovia Helper 1.3.0 [critical]: 370 linux-ARCH"};
    QTest::newRow("skipped version compares as text")
        << "release.xml"
        << "370.0" << false
        << QStringList {"Kestrovia Helper 1.3.0 [critical]: 370 linux-ARCH", "Kestrovia Helper 1.2.2: 363 linux"};
    QTest::newRow("beta builds off") << "beta.xml"
                                     << "" << false << QStringList {"Kestrovia Helper 1.2.2: 363 linux"};
    // The beta item's enclosure for another architecture is dropped, so its first enclosure is
    // the one for this machine; "Linux" does not match "linux".
    QTest::newRow("beta builds on") << "beta.xml"
                                    << "" << true
                                    << QStringList {"Kestrovia Helper 1.4.0 beta 1 [beta]: 380 linux-ARCH",
                                                    "Kestrovia Helper 1.2.2: 363 linux"};
    QTest::newRow("minimum versions") << "silent.xml"
                                      << "" << false
                                      << QStringList {"Kestrovia Helper 1.2.3 security fix [critical] [silent]: "
                                                      "364 linux-ARCH, 364 linux"};
    QTest::newRow("namespace missing") << "undeclared-ks.xml"
                                       << "" << false << QStringList();
    QTest::newRow("truncated feed") << "truncated.xml"
                                    << "" << false
                                    << QStringList {"Kestrovia Helper 1.2.4: 365 linux",
                                                    "Kestrovia Helper 1.2.2: 363 linux"};
}

void TestUpdateService::selection()
{
    QFETCH(QString, feed);
    QFETCH(QString, skippedVersion);
    QFETCH(bool, betaBuilds);
    QFETCH(QStringList, expected);

    HttpServer server([&feed](const HttpRequest &) { return HttpResponse::ok(feedBody(feed), "application/rss+xml"); });
    QVERIFY(server.start());
    Settings().setUpdateUrl(server.url(QStringLiteral("/release.xml")).toString());
    Settings().setSkippedVersion(skippedVersion);
    Settings().setBetaBuilds(betaBuilds);

    const LogCapture log(KesHelper::logFilePath());
    UpdateService service(testTimings(), nullptr);
    QVERIFY(check(service));
    QCOMPARE(describePending(), expected);

    QStringList added;
    for (const QString &line : expected)
        added << QLatin1String("INFO: Added available update: ")
                + line.left(line.indexOf(QLatin1String(": ")))
                      .remove(QLatin1String(" [critical]"))
                      .remove(QLatin1String(" [beta]"))
                      .remove(QLatin1String(" [silent]"))
                + QLatin1Char(' ');
    QCOMPARE(withoutTimeStamps(log.lines(QStringLiteral("Added available update:"))), added);
    QCOMPARE(log.count(QStringLiteral("INFO: Helper update parsed ")), 1);
    QVERIFY(log.lines(QStringLiteral("ERROR:")).isEmpty());
}

void TestUpdateService::laterCheck_data()
{
    QTest::addColumn<HttpResponse>("response");
    QTest::addColumn<QString>("location");
    QTest::addColumn<QStringList>("expectedLog");
    QTest::addColumn<bool>("keepsPending");

    const HttpResponse notFound = HttpResponse::error(404, "Not Found", "<html>404</html>");
    const HttpResponse serverError = HttpResponse::error(500, "Internal Server Error");
    HttpResponse cutShort = HttpResponse::ok(feedBody(QStringLiteral("beta.xml")));
    cutShort.dropAfterBytes = 200;

    // Redirects are followed to https only (redirectedFeed()); an answer of 3xx that names no
    // place to go is no redirect to follow.
    QTest::newRow("moved to http") << HttpResponse::redirect(301, "/moved/release.xml") << "plain"
                                   << QStringList {"ERROR:  Redirect 1 from http://127.0.0.1:",
                                                   "to http://127.0.0.1:%1/moved/release.xml refused: redirects are "
                                                   "followed to https only "}
                                   << true;
    QTest::newRow("multiple choices") << HttpResponse::error(300, "Multiple Choices") << "plain"
                                      << QStringList {"ERROR: Redirection not supported "} << true;
    QTest::newRow("not found") << notFound << "plain" << QStringList {"ERROR:  HTTP 404 Not Found "} << true;
    QTest::newRow("server error") << serverError << "plain" << QStringList {"ERROR:  HTTP 500 Internal Server Error "}
                                  << true;
    QTest::newRow("transfer cut short") << cutShort << "plain" << QStringList {"ERROR:  "} << true;
    QTest::newRow("not a feed") << HttpResponse::ok("<html><body>Maintenance</body></html>", "text/html") << "plain"
                                << QStringList {"ERROR: Failed to parse update "} << true;
    QTest::newRow("untrusted certificate")
        << HttpResponse::ok(feedBody(QStringLiteral("beta.xml"))) << "untrusted"
        << QStringList {QLatin1String("INFO: ") + QSslError(QSslError::UnableToGetLocalIssuerCertificate).errorString(),
                        "ERROR:  SSL handshake failed"}
        << true;
    QTest::newRow("local file has no status") << HttpResponse() << "file" << QStringList() << true;
    QTest::newRow("feed without applicable updates")
        << HttpResponse::ok(feedBody(QStringLiteral("undeclared-sparkle.xml"))) << "plain"
        << QStringList {"INFO: Helper update parsed "} << false;

    // Ended by the time limit like a transfer cut short.
    HttpResponse silent;
    silent.silent = true;
    HttpResponse stalled = HttpResponse::ok(feedBody(QStringLiteral("beta.xml")));
    stalled.stallAfterBytes = 200;
    QTest::newRow("never answered") << silent << "plain" << QStringList {"ERROR:  Transfer timed out"} << true;
    QTest::newRow("stalled mid-body") << stalled << "plain" << QStringList {"ERROR:  Transfer timed out"} << true;
    // Refused unread, like a feed that cannot be read; one at the limit is read.
    const qint64 limit = UpdateService::maximumFeedBytes;
    for (const bool announced : {true, false}) {
        HttpResponse flood;
        flood.generatedBodyBytes = 100 * 1048576;
        flood.closeDelimited = !announced;
        QTest::addRow("feed of 100 MiB, %s", announced ? "announced" : "not announced")
            << flood << "plain"
            << QStringList {"ERROR: Update feed larger than 16777216 bytes ", "ERROR: Failed to parse update "} << true;
    }
    QByteArray atLimit = feedBody(QStringLiteral("undeclared-sparkle.xml"));
    atLimit += QByteArray(int(limit - atLimit.size()), ' ');
    HttpResponse padded = HttpResponse::ok(atLimit);
    padded.closeDelimited = true;
    QTest::newRow("feed of 16 MiB") << padded << "plain" << QStringList {"INFO: Helper update parsed "} << false;
}

void TestUpdateService::laterCheck()
{
    QFETCH(HttpResponse, response);
    QFETCH(QString, location);
    QFETCH(QStringList, expectedLog);
    QFETCH(bool, keepsPending);

    HttpServer server([](const HttpRequest &) { return HttpResponse::ok(feedBody(QStringLiteral("release.xml"))); });
    QVERIFY(server.start());
    Settings().setUpdateUrl(server.url(QStringLiteral("/release.xml")).toString());
    // The second check may meet a server that falls silent.
    const bool stalls = response.silent || response.stallAfterBytes >= 0;
    UpdateService service(stalls ? shortTransferTimings(1000) : testTimings(), nullptr);
    QVERIFY(check(service));
    const QStringList earlier = describePending();
    QCOMPARE(earlier.size(), 2);

    // The same service checks again, against a feed location that fails now.
    HttpServer untrusted([&response](const HttpRequest &) { return response; });
    if (location == QLatin1String("untrusted")) {
        untrusted.enableTls(issueCertificate(createCertificateAuthority(QStringLiteral("Unknown Root")),
                                             QStringLiteral("localhost")));
        QVERIFY(untrusted.start());
        Settings().setUpdateUrl(untrusted.url(QStringLiteral("/release.xml")).toString());
    } else if (location == QLatin1String("file")) {
        Settings().setUpdateUrl(QStringLiteral(FEEDS_DIR "/beta.xml"));
    } else {
        server.setHandler([&response](const HttpRequest &) { return response; });
    }

    const LogCapture log(KesHelper::logFilePath());
    QVERIFY(check(service));
    const QStringList lines = withoutTimeStamps(log.lines());
    expectedLog.replaceInStrings(QStringLiteral("%1"), QString::number(server.serverPort()));
    for (const QString &expected : expectedLog)
        QVERIFY2(!lines.filter(expected).isEmpty(),
                 qPrintable(expected + QLatin1String(" missing in:\n") + lines.join('\n')));
    if (expectedLog.isEmpty())
        QCOMPARE(lines, QStringList {"INFO: Checking for updates "});
    QCOMPARE(describePending(), keepsPending ? earlier : QStringList());
    // A feed moved to http is not followed.
    QCOMPARE(server.requests().size(), location == QLatin1String("plain") ? 2 : 1);
    // Nothing stays in flight, and a flood is cut off early: what the server could send went
    // into the sockets' buffers.
    QTRY_COMPARE(server.openConnections(), 0);
    QVERIFY2(server.bytesSent() < 64 * 1048576, qPrintable(QString::number(server.bytesSent())));
}

void TestUpdateService::trustedHttpsFeed()
{
    HttpServer server([](const HttpRequest &) { return HttpResponse::ok(feedBody(QStringLiteral("beta.xml"))); });
    server.enableTls(issueCertificate(m_trustedRoot, QStringLiteral("localhost")));
    QVERIFY(server.start());
    Settings().setUpdateUrl(server.url(QStringLiteral("/release.xml"), QStringLiteral("localhost")).toString());

    UpdateService service(testTimings(), nullptr);
    QVERIFY(check(service));
    QCOMPARE(describePending(), QStringList {"Kestrovia Helper 1.2.2: 363 linux"});
    QCOMPARE(server.requests().size(), 1);
}

void TestUpdateService::redirectedFeed_data()
{
    QTest::addColumn<bool>("fromTls");
    QTest::addColumn<bool>("toTls");
    QTest::addColumn<int>("code");
    QTest::newRow("http up to https") << false << true << 301;
    QTest::newRow("https to https") << true << true << 307;
    QTest::newRow("https down to http") << true << false << 302;
}

void TestUpdateService::redirectedFeed()
{
    QFETCH(bool, fromTls);
    QFETCH(bool, toTls);
    QFETCH(int, code);

    // A feed that moved to a CDN: the new location is fetched as the feed, once, over https only.
    HttpServer feed([](const HttpRequest &) { return HttpResponse::ok(feedBody(QStringLiteral("beta.xml"))); });
    if (toTls)
        feed.enableTls(issueCertificate(m_trustedRoot, QStringLiteral("localhost")));
    QVERIFY(feed.start());
    const QUrl moved = feed.url(QStringLiteral("/cdn/release.xml"), QStringLiteral("localhost"));
    HttpServer mover([&](const HttpRequest &) { return HttpResponse::redirect(code, moved.toEncoded()); });
    if (fromTls)
        mover.enableTls(issueCertificate(m_trustedRoot, QStringLiteral("localhost")));
    QVERIFY(mover.start());
    Settings().setUpdateUrl(mover.url(QStringLiteral("/release.xml"), QStringLiteral("localhost")).toString());

    const LogCapture log(KesHelper::logFilePath());
    UpdateService service(testTimings(), nullptr);
    QVERIFY(check(service));
    QCOMPARE(mover.requests().size(), 1);
    const QString redirect = QStringLiteral("Redirect 1 from ")
        + mover.url(QStringLiteral("/release.xml"), QStringLiteral("localhost")).toString();
    if (toTls) {
        QCOMPARE(describePending(), QStringList {"Kestrovia Helper 1.2.2: 363 linux"});
        QCOMPARE(feed.requests().size(), 1);
        QVERIFY(log.contains(QStringLiteral("INFO: ") + redirect));
        QVERIFY(log.contains(QStringLiteral(" to ") + moved.toString() + QStringLiteral(" followed")));
    } else {
        QCOMPARE(describePending(), QStringList());
        QCOMPARE(feed.requests().size(), 0);
        QVERIFY2(log.contains(QStringLiteral("ERROR:  ") + redirect), qPrintable(log.lines().join('\n')));
        QVERIFY(log.contains(QStringLiteral(" to ") + moved.toString()
                             + QStringLiteral(" refused: redirects are followed to https only")));
    }
}

void TestUpdateService::passwordIsNeverLogged()
{
    // A redirect that is refused names where it came from: the feed location, with its user name.
    HttpServer server([](const HttpRequest &) {
        return HttpResponse::redirect(302, "http://127.0.0.1:9/elsewhere.xml");
    });
    QVERIFY(server.start());
    QUrl url = server.url(QStringLiteral("/release.xml"));
    url.setUserName(QStringLiteral("feed"));
    url.setPassword(QStringLiteral("s3cr\u00e9t %40"));
    Settings().setUpdateUrl(url.toString());

    const LogCapture log(KesHelper::logFilePath());
    UpdateService service(testTimings(), nullptr);
    QVERIFY(check(service));
    QCOMPARE(server.requests().size(), 1);
    const QString text = log.lines().join(QLatin1Char('\n'));
    QVERIFY2(text.contains(QLatin1String("ERROR:  Redirect 1 from http://feed@127.0.0.1:")), qPrintable(text));
    QVERIFY2(!text.contains(QLatin1String("s3cr")), qPrintable(text));
}

HELPER_TEST_MAIN(TestUpdateService)
#include "tst_updateservice.moc"
