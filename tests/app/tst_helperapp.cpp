#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QtTest>

#include <climits>
#include <memory>

#include "helperapp.h"
#include "networkaccessmanager.h"
#include "paths.h"
#include "settings.h"
#include "kesprocess.h"
#include "testenvironment.h"
#include "testhttpserver.h"
#include "testpki.h"
#include "applicationcontext.h"

using namespace HelperTest;
using KesHelper::Settings;

namespace {

int countInLog(const QString &text)
{
    QFile file(KesHelper::logFilePath());
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return QString::fromUtf8(file.readAll()).count(text);
}

// The roots the started helper trusts on top of the system's, written before start-up reads them.
Certificate trustedRoot()
{
    static const Certificate root = createCertificateAuthority(QStringLiteral("Trusted Test Root"));
    return root;
}

} // namespace

// Runs against a HelperApp that went through init() once, in this process (see main below).
class TestHelperApp : public QObject
{
    Q_OBJECT

public:
    explicit TestHelperApp(KesHelper::HelperApp *app)
        : m_app(app)
    {
    }

private slots:
    void startUpState();
    void serviceTimerFollowsSettingsChanges();
    void updateCheckEndRearmsTimer();
    void outgoingTlsTrustsConfiguredRoots_data();
    void outgoingTlsTrustsConfiguredRoots();
    void statusCarriesTheEndOfTheOutput_data();
    void statusCarriesTheEndOfTheOutput();

private:
    KesHelper::HelperApp *m_app;
};

void TestHelperApp::startUpState()
{
    QCOMPARE(QDir::currentPath(), QCoreApplication::applicationDirPath());
    QCOMPARE(m_app->quitOnLastWindowClosed(), false);
    QCOMPARE(Settings().value(QStringLiteral("uuid")).toString().size(), 36);
    QCOMPARE(countInLog(QStringLiteral("INFO: HelperApp version 1.2.1-362 starting \n")), 1);
    // Nothing stored: a per-machine installation with statistics on checks daily.
    QCOMPARE(countInLog(QStringLiteral("INFO: Setting service timer: 86400 \n")), 1);
    QVERIFY(m_app->serviceTimer().isActive());
    QVERIFY(m_app->serviceTimer().isSingleShot());
    QCOMPARE(m_app->serviceTimer().interval(), 86400 * 1000);
}

void TestHelperApp::serviceTimerFollowsSettingsChanges()
{
    const QTimer &timer = m_app->serviceTimer();

    Settings().setUpdateInterval(QStringLiteral("100"));
    m_app->settingsModified();
    QVERIFY(timer.isActive());
    QCOMPARE(timer.interval(), 100 * 1000);
    QCOMPARE(countInLog(QStringLiteral("INFO: Resetting service timer: 100 \n")), 1);

    // An unchanged interval leaves the running timer alone.
    m_app->settingsModified();
    QCOMPARE(countInLog(QStringLiteral("INFO: Resetting service timer: 100 \n")), 1);

    // Thirty days do not fit QTimer's milliseconds: the longest interval it holds is used.
    Settings().setUpdateInterval(QStringLiteral("2592000"));
    m_app->settingsModified();
    QVERIFY(timer.isActive());
    QCOMPARE(timer.interval(), INT_MAX);

    Settings().setUpdateInterval(QStringLiteral("-1"));
    m_app->settingsModified();
    QVERIFY(!timer.isActive());
    QCOMPARE(countInLog(QStringLiteral("INFO: Resetting service timer: -1 \n")), 1);
}

void TestHelperApp::updateCheckEndRearmsTimer()
{
    Settings().setUpdateInterval(QStringLiteral("600"));
    KesHelper::ApplicationContext::instance().clearPendingUpdates();
    m_app->afterCheckForUpdates();
    QVERIFY(m_app->serviceTimer().isActive());
    QCOMPARE(m_app->serviceTimer().interval(), 600 * 1000);
    QCOMPARE(countInLog(QStringLiteral("INFO: Update queued")), 0);

    // A per-machine installation does not offer updates itself; the schedule goes on.
    KesHelper::AppcastUpdate update;
    update.title = QStringLiteral("Helper 1.2.2");
    update.enclosures.append(KesHelper::AppcastEnclosure());
    KesHelper::ApplicationContext::instance().addPendingUpdate(update);
    Settings().setUpdateInterval(QStringLiteral("700"));
    m_app->afterCheckForUpdates();
    QCOMPARE(countInLog(QStringLiteral("INFO: Update queued \n")), 1);
    QCOMPARE(countInLog(QStringLiteral("INFO: Updates are disabled \n")), 1);
    QCOMPARE(m_app->serviceTimer().interval(), 700 * 1000);
    KesHelper::ApplicationContext::instance().clearPendingUpdates();
}

void TestHelperApp::outgoingTlsTrustsConfiguredRoots_data()
{
    QTest::addColumn<bool>("trusted");
    QTest::newRow("root from the configured bundle") << true;
    QTest::newRow("unknown root") << false;
}

void TestHelperApp::outgoingTlsTrustsConfiguredRoots()
{
    QFETCH(bool, trusted);

    const Certificate root = trusted ? trustedRoot() : createCertificateAuthority(QStringLiteral("Unknown Root"));
    HttpServer server([](const HttpRequest &) { return HttpResponse::ok("hello\n", "text/plain"); });
    server.enableTls(issueCertificate(root, QStringLiteral("localhost")));
    QVERIFY(server.start());

    // The manager every outgoing request of the helper goes through: the system's roots are read
    // at its first request.
    KesHelper::NetworkAccessManager manager;
    std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(server.url(QStringLiteral("/hello"),
                                                                                QStringLiteral("localhost")))));
    QSignalSpy finished(reply.get(), &QNetworkReply::finished);
    QVERIFY(finished.wait(20000));
    if (trusted) {
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(reply->readAll(), QByteArray("hello\n"));
    } else {
        QCOMPARE(reply->error(), QNetworkReply::SslHandshakeFailedError);
    }
    // The system's roots stay trusted beside the configured ones.
    QVERIFY(QSslConfiguration::defaultConfiguration().caCertificates().size()
            > QSslConfiguration::systemCaCertificates().size());
}

void TestHelperApp::statusCarriesTheEndOfTheOutput_data()
{
    QTest::addColumn<qint64>("zerosBefore");
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<QByteArray>("shown");

    const int limit = int(KesHelper::TaskTable::statusOutputLimit);
    const QByteArray euro = "\xe2\x82\xac";
    QTest::newRow("short output, whole") << qint64(0) << QByteArray("hello\nworld\n") << QByteArray("hello\nworld\n");
    QTest::newRow("exactly the limit, whole") << qint64(0) << QByteArray(limit, 'a') << QByteArray(limit, 'a');
    QTest::newRow("one byte more: its last MiB") << qint64(0) << "X" + QByteArray(limit, 'b') << QByteArray(limit, 'b');
    // The cut never splits a character: its remaining bytes go.
    QTest::newRow("cut before the last byte of a character")
        << qint64(0) << euro + QByteArray(limit - 1, 'c') << QByteArray(limit - 1, 'c');
    QTest::newRow("cut after the first byte of a character")
        << qint64(0) << euro + QByteArray(limit - 2, 'd') << QByteArray(limit - 2, 'd');
    QTest::newRow("cut at a character") << qint64(0) << "X" + euro + QByteArray(limit - 3, 'e') << euro + QByteArray(limit - 3, 'e');
    // 100 MB of NUL bytes (a sparse file) before the output: read whole, the first NUL would end
    // the text shown at once.
    QByteArray lines;
    for (int i = 0; lines.size() < 2 * limit; ++i)
        lines += "line " + QByteArray::number(i) + " of a long run\n";
    QTest::newRow("100 MB, only its end is read") << qint64(100000000) << lines << lines.right(limit);
}

void TestHelperApp::statusCarriesTheEndOfTheOutput()
{
    QFETCH(qint64, zerosBefore);
    QFETCH(QByteArray, output);
    QFETCH(QByteArray, shown);

    const QTemporaryDir folder(testRoot() + QLatin1String("/status-XXXXXX"));
    KesHelper::KesProcess task;
    task.path = folder.path() + QLatin1Char('/');
    task.taskId = QStringLiteral("printer");
    {
        QFile file(task.stdoutFileName());
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(zerosBefore));
        QVERIFY(file.seek(zerosBefore));
        QCOMPARE(file.write(output), qint64(output.size()));
    }
    const QString json = KesHelper::TaskTable::taskStatusJson(task);
    const QJsonObject status = QJsonDocument::fromJson(json.toUtf8()).object();
    QCOMPARE(status.value(QStringLiteral("taskId")).toString(), QStringLiteral("printer"));
    QCOMPARE(status.value(QStringLiteral("stdout")).toString(), QString::fromLocal8Bit(shown));
    // Line feeds take two characters in JSON; the 100 MB never show.
    QVERIFY(json.size() < 2 * KesHelper::TaskTable::statusOutputLimit);
}

int main(int argc, char *argv[])
{
    isolateEnvironment();
    const QString bundle = testRoot() + QLatin1String("/extra-roots.pem");
    if (!writePemFile(bundle, {trustedRoot().certificatePem}))
        return 1;
    qputenv("KESTROVIA_HELPER_CA_CERTIFICATES", QFile::encodeName(bundle));

    KesHelper::HelperApp::setProcessIdentity();
    KesHelper::HelperApp app(argc, argv);
    app.init();
    TestHelperApp test(&app);
    QTEST_SET_MAIN_SOURCE_PATH
    const int result = HelperTest::runTests(&test, argc, argv);
    app.shutDown();
    return result;
}

#include "tst_helperapp.moc"
