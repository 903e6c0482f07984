#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QProcess>
#include <QTcpServer>
#include <QtTest>

#include <csignal>
#include <memory>
#include <unistd.h>

#include "helperprocess.h"
#include "testenvironment.h"

using HelperTest::HelperProcess;

namespace {

const QString loginService = QStringLiteral("org.freedesktop.login1");
const QString managerPath = QStringLiteral("/org/freedesktop/login1");
const QString mockInterface = QStringLiteral("org.freedesktop.DBus.Mock");
// The user of the other user's session: logind's stand-in needs no account of that number.
constexpr uint otherUid = 54321;

QString sessionPath(const QString &id)
{
    return managerPath + QLatin1String("/session/") + id;
}

// A message bus of the test's own (dbus-daemon with the session bus's open policy), standing in
// for the system bus.
class TestBus final
{
public:
    explicit TestBus(const QString &socketPath)
    {
        m_daemon.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nosyslog"),
                        QStringLiteral("--print-address=1"), QStringLiteral("--address=unix:path=") + socketPath});
        if (m_daemon.waitForStarted(10000)
            && QTest::qWaitFor([this] { return m_daemon.canReadLine() || m_daemon.state() != QProcess::Running; },
                               10000))
            m_address = QString::fromUtf8(m_daemon.readLine().trimmed());
    }
    ~TestBus()
    {
        m_daemon.terminate();
        if (!m_daemon.waitForFinished(10000))
            m_daemon.kill();
    }
    Q_DISABLE_COPY(TestBus)

    QString address() const { return m_address; }

private:
    QProcess m_daemon;
    QString m_address;
};

// A helper process that follows its session on the test's bus.
std::unique_ptr<HelperProcess> helperOf(const QString &root, const QString &busAddress, const QString &sessionId)
{
    auto helper = std::make_unique<HelperProcess>(root);
    // The D-Bus client library prefers this variable to the machine's own system bus, so the
    // helper meets the mock, or a bus without one, instead of the real logind.
    helper->environment().insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), busAddress);
    // An empty id adds no variable; the helper then has to find its session by asking the login
    // manager, as several rows of sessionFound require.
    if (!sessionId.isEmpty())
        helper->environment().insert(QStringLiteral("XDG_SESSION_ID"), sessionId);
    return helper;
}

// On 127.0.0.1 and on [::1], which the helper keeps while it listens.
bool portIsFree(quint16 port)
{
    // Both addresses must be bindable for the port to count as free, so the machine needs an IPv6
    // loopback address. The probes let go of the port when the function returns, which leaves it
    // open for a helper.
    QTcpServer probe;
    QTcpServer ipv6Probe;
    return probe.listen(QHostAddress::LocalHost, port) && ipv6Probe.listen(QHostAddress::LocalHostIPv6, port);
}

// The port of the helper's n-th "Listening on port" line (counted from 1); 0 while there is none.
quint16 listeningPort(const HelperProcess &helper, int n)
{
    static const QRegularExpression line(QStringLiteral("INFO: Listening on port 127\\.0\\.0\\.1:(\\d+) \n"));
    auto matches = line.globalMatch(helper.logText());
    // With two such lines in the log, n = 1 gives the port of the first and n = 2 that of the
    // second, while n = 3 runs out of matches and returns 0.
    for (int i = 1; matches.hasNext(); ++i) {
        const QRegularExpressionMatch match = matches.next();
        if (i == n)
            return quint16(match.captured(1).toUInt());
    }
    return 0;
}

} // namespace

// The helper follows its logind session on a real message bus, with python3-dbusmock's logind
// template as the login manager: an inactive session frees the port for the helper of the
// session in front of the user, an active one listens again from the first free port.
class TestLoginSession : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void switchingSessionsHandsThePortOver();
    void sessionFound_data();
    void sessionFound();

private:
    bool callMock(const QString &path, const QString &method, const QVariantList &arguments);
    bool setActive(const QString &sessionId, bool active);

    std::unique_ptr<QTemporaryDir> m_root;
    std::unique_ptr<TestBus> m_bus;
    std::unique_ptr<TestBus> m_busWithoutLogind;
    QProcess m_loginManager;
    QDBusConnection m_connection {QString()};
};

void TestLoginSession::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("The stand-in login manager's sessions belong to root, the user of the test suite");
    qRegisterMetaType<QProcess::ExitStatus>();
    // Short: the bus socket's path must fit a socket address.
    m_root = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/kes-login-XXXXXX"));
    QVERIFY(m_root->isValid());
    m_bus = std::make_unique<TestBus>(m_root->filePath(QStringLiteral("bus")));
    QVERIFY(!m_bus->address().isEmpty());
    m_busWithoutLogind = std::make_unique<TestBus>(m_root->filePath(QStringLiteral("bare")));
    QVERIFY(!m_busWithoutLogind->address().isEmpty());

    // Debian's python3 with its python3-dbusmock, whatever python3 comes first on the path.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), m_bus->address());
    m_loginManager.setProcessEnvironment(environment);
    m_loginManager.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_loginManager.setStandardOutputFile(QProcess::nullDevice());
    m_loginManager.start(QStringLiteral("/usr/bin/python3"),
                         {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--system"),
                          QStringLiteral("--template"), QStringLiteral("logind")});
    QVERIFY(m_loginManager.waitForStarted(10000));
    m_connection = QDBusConnection::connectToBus(m_bus->address(), QStringLiteral("test"));
    QVERIFY(m_connection.isConnected());
    QTRY_VERIFY_WITH_TIMEOUT(m_connection.interface()->isServiceRegistered(loginService).value()
                                 || m_loginManager.state() != QProcess::Running,
                             20000);
    QCOMPARE(m_loginManager.state(), QProcess::Running);

    // The stand-in's own GetUser fails to make its answer.
    QVERIFY(callMock(managerPath, QStringLiteral("AddMethod"),
                     {QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("GetUser"), QStringLiteral("u"),
                      QStringLiteral("o"), QStringLiteral("ret = '/org/freedesktop/login1/user/%d' % args[0]")}));
    // Two sessions of this user on one seat, as with fast user switching: c1 in front, c2 behind.
    for (const auto &[id, active] : {std::pair("c1", true), std::pair("c2", false)})
        QVERIFY(callMock(managerPath, QStringLiteral("AddSession"),
                         {QString::fromLatin1(id), QStringLiteral("seat0"), uint(::geteuid()), QStringLiteral("root"),
                          active}));
    // And one of another user, behind: the session a shell keeps after su to this user.
    QVERIFY(callMock(managerPath, QStringLiteral("AddSession"),
                     {QStringLiteral("c3"), QStringLiteral("seat0"), otherUid, QStringLiteral("someone"), false}));
}

// The clients leave before their buses are ended. A set-up that stopped early is covered too, as
// resetting an empty pointer does nothing.
void TestLoginSession::cleanupTestCase()
{
    QDBusConnection::disconnectFromBus(QStringLiteral("test"));
    if (m_loginManager.state() != QProcess::NotRunning) {
        m_loginManager.terminate();
        if (!m_loginManager.waitForFinished(10000))
            m_loginManager.kill();
    }
    m_bus.reset();
    m_busWithoutLogind.reset();
}

// The call blocks until the mock replies, but a helper may not have reacted by then, so the tests
// poll for its reaction. An error reply is printed and gives false, which ends the calling test
// through QVERIFY.
bool TestLoginSession::callMock(const QString &path, const QString &method, const QVariantList &arguments)
{
    QDBusMessage call = QDBusMessage::createMethodCall(loginService, path, mockInterface, method);
    // The D-Bus signature follows from the type inside each QVariant, which is why initTestCase
    // passes the user id as uint and the session state as bool.
    call.setArguments(arguments);
    const QDBusMessage reply = m_connection.call(call);
    if (reply.type() == QDBusMessage::ErrorMessage)
        qWarning().noquote() << method << reply.errorName() << reply.errorMessage();
    return reply.type() == QDBusMessage::ReplyMessage;
}

// As logind does when the user switches: the property changes and PropertiesChanged says so.
bool TestLoginSession::setActive(const QString &sessionId, bool active)
{
    return callMock(sessionPath(sessionId), QStringLiteral("UpdateProperties"),
                    {QStringLiteral("org.freedesktop.login1.Session"),
                     QVariantMap {{QStringLiteral("Active"), active}}});
}

void TestLoginSession::switchingSessionsHandsThePortOver()
{
    // Set even though initTestCase made the sessions this way, since the mock's state outlives
    // each test function.
    QVERIFY(setActive(QStringLiteral("c1"), true));
    QVERIFY(setActive(QStringLiteral("c2"), false));
    const auto first = helperOf(m_root->filePath(QStringLiteral("first")), m_bus->address(), QStringLiteral("c1"));
    QVERIFY(first->start());
    QVERIFY(first->waitForLog(QStringLiteral("INFO: Following login session c1 (active) \n")));
    const quint16 port = first->waitForListeningPort();
    QVERIFY2(port != 0, qPrintable(first->logText()));

    // The other session comes to the front: the first helper lets its port go at once.
    QVERIFY(setActive(QStringLiteral("c2"), true));
    QVERIFY(setActive(QStringLiteral("c1"), false));
    QTRY_VERIFY_WITH_TIMEOUT(portIsFree(port), 1000);
    QVERIFY(first->logText().contains(QLatin1String("INFO: Deactivating API \n")));

    // That session's helper takes it meanwhile.
    const auto second = helperOf(m_root->filePath(QStringLiteral("second")), m_bus->address(), QStringLiteral("c2"));
    QVERIFY(second->start());
    QVERIFY(second->waitForLog(QStringLiteral("INFO: Following login session c2 (active) \n")));
    QCOMPARE(second->waitForListeningPort(), port);

    // And back: the second helper lets go, the first listens again from the first free port.
    QVERIFY(setActive(QStringLiteral("c2"), false));
    // Waiting here before c1 becomes active keeps the first helper from finding the port still
    // taken and settling on another one.
    QTRY_VERIFY_WITH_TIMEOUT(portIsFree(port), 1000);
    QVERIFY(setActive(QStringLiteral("c1"), true));
    // The line from the helper's start is still in the log, so the second one is asked for by
    // number.
    QTRY_COMPARE_WITH_TIMEOUT(listeningPort(*first, 2), port, 1000);
    QVERIFY(first->logText().contains(QLatin1String("INFO: Activating API \n")));
    QCOMPARE(first->logText().count(QLatin1String("INFO: Listening on port ")), 2);
    QCOMPARE(second->logText().count(QLatin1String("INFO: Listening on port ")), 1);

    QCOMPARE(first->stop(SIGTERM), 0);
    QCOMPARE(second->stop(SIGTERM), 0);
}

void TestLoginSession::sessionFound_data()
{
    QTest::addColumn<QString>("bus");
    QTest::addColumn<QString>("sessionId");
    QTest::addColumn<QString>("displaySession");
    QTest::addColumn<QString>("processSession");
    QTest::addColumn<QString>("expectedLine");
    QTest::addColumn<bool>("listens");

    QTest::newRow("no system bus") << QString() << QString() << QString() << QString()
                                   << "INFO: No login session to follow: no system bus -- the API keeps listening \n"
                                   << true;
    QTest::newRow("no logind on the bus")
        << QStringLiteral("bare") << QString() << QString() << QString()
        << "INFO: No login session to follow: logind does not answer: org.freedesktop.DBus.Error.ServiceUnknown -- the "
           "API keeps listening \n"
        << true;
    QTest::newRow("no session of this user")
        << QStringLiteral("logind") << QString() << QString() << QString()
        << "INFO: No login session to follow: this user has no login session -- the API keeps listening \n"
        << true;
    QTest::newRow("session id") << QStringLiteral("logind") << QStringLiteral("c1") << QString() << QString()
                                << "INFO: Following login session c1 (active) \n"
                                << true;
    QTest::newRow("session behind at the start") << QStringLiteral("logind") << QStringLiteral("c2") << QString()
                                                 << QString() << "INFO: Following login session c2 (inactive) \n"
                                                 << false;
    QTest::newRow("the user's display session") << QStringLiteral("logind") << QString() << QStringLiteral("c1")
                                                << QString() << "INFO: Following login session c1 (active) \n"
                                                << true;
    // The id inherited through su names the other user's session, which is behind: it is passed
    // over as if there were none.
    QTest::newRow("session id of another user")
        << QStringLiteral("logind") << QStringLiteral("c3") << QStringLiteral("c1") << QString()
        << "INFO: Following login session c1 (active) \n"
        << true;
    QTest::newRow("session id of another user, none of this user")
        << QStringLiteral("logind") << QStringLiteral("c3") << QString() << QString()
        << "INFO: No login session to follow: this user has no login session -- the API keeps listening \n"
        << true;
    // Last: the method stays on the login manager. After su without a new session, logind finds
    // the other user's session for the process.
    QTest::newRow("process in a session of another user")
        << QStringLiteral("logind") << QString() << QStringLiteral("c1") << QStringLiteral("c3")
        << "INFO: Following login session c1 (active) \n"
        << true;
    QTest::newRow("session of the process") << QStringLiteral("logind") << QString() << QString()
                                            << QStringLiteral("c1") << "INFO: Following login session c1 (active) \n"
                                            << true;
}

void TestLoginSession::sessionFound()
{
    QFETCH(QString, bus);
    QFETCH(QString, sessionId);
    QFETCH(QString, displaySession);
    QFETCH(QString, processSession);
    QFETCH(QString, expectedLine);
    QFETCH(bool, listens);

    QVERIFY(setActive(QStringLiteral("c1"), true));
    QVERIFY(setActive(QStringLiteral("c2"), false));
    QDBusArgument display;
    display.beginStructure();
    display << displaySession
            << QDBusObjectPath(displaySession.isEmpty() ? QStringLiteral("/") : sessionPath(displaySession));
    display.endStructure();
    // Through Set: the stand-in's UpdateProperties cannot take a structure.
    QDBusMessage set = QDBusMessage::createMethodCall(loginService,
                                                      managerPath + QLatin1String("/user/")
                                                          + QString::number(::geteuid()),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Set"));
    set << QStringLiteral("org.freedesktop.login1.User") << QStringLiteral("Display")
        << QVariant::fromValue(QDBusVariant(QVariant::fromValue(display)));
    QCOMPARE(m_connection.call(set).type(), QDBusMessage::ReplyMessage);
    if (!processSession.isEmpty())
        QVERIFY(callMock(managerPath, QStringLiteral("AddMethod"),
                         {QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("GetSessionByPID"),
                          QStringLiteral("u"), QStringLiteral("o"),
                          QStringLiteral("ret = '%1'").arg(sessionPath(processSession))}));

    const QString address = bus == QLatin1String("logind") ? m_bus->address()
        : bus == QLatin1String("bare")                     ? m_busWithoutLogind->address()
                                       : QStringLiteral("unix:path=") + m_root->filePath(QStringLiteral("none"));
    const auto helper = helperOf(m_root->filePath(QString::fromLatin1(QTest::currentDataTag())), address, sessionId);
    QVERIFY(helper->start());
    QVERIFY2(helper->waitForLog(expectedLine), qPrintable(helper->logText()));
    const quint16 port = helper->waitForListeningPort();
    QVERIFY(port != 0);
    if (sessionId == QLatin1String("c3") || processSession == QLatin1String("c3"))
        QVERIFY(helper->logText().contains(
            QStringLiteral("INFO: Not following login session c3 of another user: uid %1 \n").arg(otherUid)));
    if (listens) {
        QVERIFY(!portIsFree(port));
        QCOMPARE(helper->logText().count(QLatin1String("INFO: No login session to follow")),
                 expectedLine.contains(QLatin1String("No login")) ? 1 : 0);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(portIsFree(port), 1000);
        QVERIFY(helper->logText().contains(QLatin1String("INFO: Deactivating API \n")));
    }
    QCOMPARE(helper->stop(SIGTERM), 0);
}

HELPER_TEST_MAIN(TestLoginSession)

#include "tst_loginsession.moc"
