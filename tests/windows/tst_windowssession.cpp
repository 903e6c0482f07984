#include <windows.h>
#include <wtsapi32.h>

#include <QSignalSpy>
#include <QtTest>

#include <memory>

#include "logcapture.h"
#include "logger.h"
#include "paths.h"
#include "sessionwatcher_windows.h"
#include "testenvironment.h"

using KesHelper::WtsSessionWatcher;

namespace {

unsigned long ownSessionId()
{
    DWORD id = 0;
    ::ProcessIdToSessionId(::GetCurrentProcessId(), &id);
    return id;
}

// The watcher's message-only window, which the system's session notifications go to.
HWND watcherWindow()
{
    return ::FindWindowExW(HWND_MESSAGE, nullptr, L"STATIC", L"Kestrovia Helper session");
}

} // namespace

// The session watcher of Windows: registered for the system's session notifications on a window of
// its own, it deactivates on a disconnect of this session and activates on a connect, through
// WM_WTSSESSION_CHANGE as the system posts it, delivered by Qt's event loop.
class TestWindowsSession : public QObject
{
    Q_OBJECT

private slots:
    void registersForTheNotifications();
    void notificationsOfThisSession_data();
    void notificationsOfThisSession();
    void systemSendsTheNotifications();
};

void TestWindowsSession::registersForTheNotifications()
{
    const HelperTest::LogCapture log(KesHelper::logFilePath());
    WtsSessionWatcher watcher;
    QVERIFY(watcher.isActive());
    QVERIFY2(log.contains(QStringLiteral("INFO: Following login session %1 (active) ").arg(ownSessionId())),
             qPrintable(log.lines().join(QLatin1Char('\n'))));
    QVERIFY(watcherWindow());
}

void TestWindowsSession::notificationsOfThisSession_data()
{
    // One notification after another as "event:session" (session "own" or another one), and the
    // state after each: a for active, i for inactive.
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QString>("states");

    const QString disconnect = QString::number(WTS_CONSOLE_DISCONNECT);
    const QString connect = QString::number(WTS_CONSOLE_CONNECT);
    QTest::newRow("console disconnect and connect") << QStringList {disconnect + ":own", connect + ":own"} << "ia";
    QTest::newRow("remote disconnect and connect")
        << QStringList {QString::number(WTS_REMOTE_DISCONNECT) + ":own", QString::number(WTS_REMOTE_CONNECT) + ":own"}
        << "ia";
    QTest::newRow("locking the screen keeps it active")
        << QStringList {QString::number(WTS_SESSION_LOCK) + ":own", QString::number(WTS_SESSION_UNLOCK) + ":own"}
        << "aa";
    QTest::newRow("another session's disconnect") << QStringList {disconnect + ":other"} << "a";
    QTest::newRow("a second disconnect changes nothing")
        << QStringList {disconnect + ":own", disconnect + ":own"} << "ii";
}

void TestWindowsSession::notificationsOfThisSession()
{
    QFETCH(QStringList, events);
    QFETCH(QString, states);

    WtsSessionWatcher watcher;
    const HWND window = watcherWindow();
    QVERIFY(window);
    QSignalSpy deactivated(&watcher, &WtsSessionWatcher::deactivated);
    QSignalSpy activated(&watcher, &WtsSessionWatcher::activated);
    int changes = 0;
    for (int i = 0; i < events.size(); ++i) {
        const unsigned event = events[i].section(QLatin1Char(':'), 0, 0).toUInt();
        const unsigned long session = events[i].endsWith(QLatin1String(":own")) ? ownSessionId() : ownSessionId() + 7;
        const bool active = states[i] == QLatin1Char('a');
        const bool changed = active != (i == 0 ? true : states[i - 1] == QLatin1Char('a'));
        QVERIFY(::PostMessageW(window, WM_WTSSESSION_CHANGE, WPARAM(event), LPARAM(session)));
        // A marker posted behind it: once it is through, so is the notification.
        bool through = false;
        QMetaObject::invokeMethod(
            this, [&through] { through = true; }, Qt::QueuedConnection);
        QTRY_VERIFY(through);
        changes += changed ? 1 : 0;
        QCOMPARE(watcher.isActive(), active);
        QCOMPARE(deactivated.size() + activated.size(), changes);
    }
}

void TestWindowsSession::systemSendsTheNotifications()
{
    if (HelperTest::runsUnderWine())
        QSKIP("Wine accepts the registration but has one session that never disconnects: it sends no "
              "session notifications");
    QSKIP("Disconnecting the session that runs the test would end the test run: done by hand on Windows");
}

HELPER_TEST_MAIN(TestWindowsSession)

#include "tst_windowssession.moc"
