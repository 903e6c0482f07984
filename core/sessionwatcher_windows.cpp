#include "sessionwatcher_windows.h"

#include <windows.h>
#include <wtsapi32.h>

#include <QCoreApplication>

#include "logger.h"

namespace KesHelper {

WtsSessionWatcher::WtsSessionWatcher(QObject *parent)
    : SessionWatcher(parent)
{
    DWORD sessionId = 0;
    ::ProcessIdToSessionId(::GetCurrentProcessId(), &sessionId);
    m_sessionId = sessionId;
    // A message-only window: the notifications go to a window, and Qt's event loop delivers its
    // messages to the filter below.
    HWND window = ::CreateWindowExW(0, L"STATIC", L"Kestrovia Helper session", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    ::GetModuleHandleW(nullptr), nullptr);
    if (!window || !::WTSRegisterSessionNotification(window, NOTIFY_FOR_THIS_SESSION)) {
        logInfo() << "No login session to follow:"
                  << "no session notifications"
                  << "-- the API keeps listening";
        if (window)
            ::DestroyWindow(window);
        return;
    }
    m_window = window;
    QCoreApplication::instance()->installNativeEventFilter(this);
    logInfo() << "Following login session" << QString::number(m_sessionId) << "(active)";
}

WtsSessionWatcher::~WtsSessionWatcher()
{
    if (!m_window)
        return;
    if (QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
    ::WTSUnRegisterSessionNotification(HWND(m_window));
    ::DestroyWindow(HWND(m_window));
}

bool WtsSessionWatcher::nativeEventFilter(const QByteArray &eventType, void *message, long *)
{
    if (eventType != "windows_generic_MSG")
        return false;
    const MSG *msg = static_cast<const MSG *>(message);
    if (msg->hwnd != HWND(m_window) || msg->message != WM_WTSSESSION_CHANGE)
        return false;
    sessionChanged(unsigned(msg->wParam), static_cast<unsigned long>(msg->lParam));
    return true;
}

void WtsSessionWatcher::sessionChanged(unsigned event, unsigned long sessionId)
{
    if (sessionId != m_sessionId)
        return;
    switch (event) {
    case WTS_CONSOLE_CONNECT:
    case WTS_REMOTE_CONNECT:
        setActive(true);
        break;
    case WTS_CONSOLE_DISCONNECT:
    case WTS_REMOTE_DISCONNECT:
        setActive(false);
        break;
    default:
        break;
    }
}

void WtsSessionWatcher::setActive(bool active)
{
    if (active == m_active)
        return;
    m_active = active;
    if (active)
        emit activated();
    else
        emit deactivated();
}

} // namespace KesHelper
