#include <QTcpSocket>
#include <QtTest>

#include "helperapp.h"
#include "settings.h"
#include "apitestsupport.h"
#include "rawhttpclient.h"
#include "testenvironment.h"

using HelperTest::ParsedResponse;
using HelperTest::RawHttpClient;

namespace {

// Tries a new connection on each call; a timeout of three seconds counts as refusal too. The
// system completes the handshake for a listening socket, so the blocking wait works although the
// listener lives in this same thread.
bool refuses(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    return !socket.waitForConnected(3000);
}

} // namespace

// The API as the application object runs it: started by init, restarted by the session slots,
// settings saves reaching settingsModified, and stopped by shutDown.
class TestApiHelperApp : public QObject
{
    Q_OBJECT

public:
    explicit TestApiHelperApp(KesHelper::HelperApp *app)
        : m_app(app)
    {
    }

private slots:
    void initStartsTheListener();
    void configSaveReachesTheApplication();
    void sessionSlotsStopAndStart();
    void shutDownStopsTheListener();

private:
    // Not owned: it points to the object on the stack of main(), which is created before the test
    // and outlives it.
    KesHelper::HelperApp *m_app;
    quint16 m_port = 0;
};

void TestApiHelperApp::initStartsTheListener()
{
    m_port = ApiTest::waitForListening(0);
    QVERIFY(m_port != 0);
    QVERIFY(ApiTest::logText().contains(QStringLiteral("INFO: Trying port 127.0.0.1:%1 \n").arg(HelperTest::portRange().first)));
    QCOMPARE(ParsedResponse::parse(RawHttpClient::exchange(m_port, "GET /api/v1/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")).status, 200);
}

void TestApiHelperApp::configSaveReachesTheApplication()
{
    QCOMPARE(m_app->serviceTimer().interval(), 86400 * 1000);
    const QByteArray form = "updateInterval=3600&logLevel=4";
    const ParsedResponse answer = ParsedResponse::parse(RawHttpClient::exchange(
        m_port, "POST /api/v1/config HTTP/1.1\r\nHost: 127.0.0.1\r\n" + HelperTest::nativeToolHeader + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: "
                    + QByteArray::number(form.size()) + "\r\n\r\n" + form));
    QCOMPARE(answer.status, 200);
    QTRY_COMPARE(m_app->serviceTimer().interval(), 3600 * 1000);
    QVERIFY(m_app->serviceTimer().isActive());
    QCOMPARE(ApiTest::countInLog(QStringLiteral("INFO: Resetting service timer: 3600 \n")), 1);
}

void TestApiHelperApp::sessionSlotsStopAndStart()
{
    // Starting while listening binds nothing new.
    const int trying = ApiTest::countInLog(QStringLiteral("INFO: Trying port "));
    QVERIFY(QMetaObject::invokeMethod(m_app, "sessionActivated"));
    QTRY_COMPARE(ApiTest::countInLog(QStringLiteral("INFO: Activating API \n")), 1);
    QCOMPARE(ParsedResponse::parse(RawHttpClient::exchange(m_port, "GET /api/v1/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")).status, 200);
    QCOMPARE(ApiTest::countInLog(QStringLiteral("INFO: Trying port ")), trying);

    // A held connection is closed by the stop too.
    RawHttpClient open;
    QVERIFY(open.connectTo(m_port));
    QVERIFY(QMetaObject::invokeMethod(m_app, "sessionDeactivated"));
    QTRY_COMPARE(ApiTest::countInLog(QStringLiteral("INFO: Deactivating API \n")), 1);
    QTRY_VERIFY(refuses(m_port));
    QVERIFY(open.waitForClosed());

    // Counted before the restart, so that the wait is for a new listening line and not satisfied
    // by that of the first start.
    const int listening = ApiTest::listeningLines();
    QVERIFY(QMetaObject::invokeMethod(m_app, "sessionActivated"));
    m_port = ApiTest::waitForListening(listening);
    QVERIFY(m_port != 0);
    // Binding starts again from the first port of the range.
    QCOMPARE(ApiTest::countInLog(QStringLiteral("INFO: Trying port 127.0.0.1:%1 \n").arg(HelperTest::portRange().first)), 2);
    QCOMPARE(ParsedResponse::parse(RawHttpClient::exchange(m_port, "GET /api/v1/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")).status, 200);
}

void TestApiHelperApp::shutDownStopsTheListener()
{
    m_app->shutDown();
    QVERIFY(refuses(m_port));
}

int main(int argc, char *argv[])
{
    HelperTest::isolateEnvironment();
    KesHelper::HelperApp::setProcessIdentity();
    KesHelper::HelperApp app(argc, argv);
    app.init();
    TestApiHelperApp test(&app);
    QTEST_SET_MAIN_SOURCE_PATH
    return HelperTest::runTests(&test, argc, argv);
}

#include "tst_apihelperapp.moc"
