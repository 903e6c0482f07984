#pragma once

#include <QAbstractNativeEventFilter>

#include "sessionwatcher.h"

namespace KesHelper {

// Follows this process's Windows session through the system's session notifications
// (WTSRegisterSessionNotification on a message-only window): a disconnect of the session (another
// user took the screen, a remote desktop closed) deactivates it, a connect activates it again.
// Locking the screen keeps the session active, as on Linux. When the system sends no
// notifications it says so once at INFO and reports nothing.
class WtsSessionWatcher final : public SessionWatcher, private QAbstractNativeEventFilter
{
    Q_OBJECT

public:
    explicit WtsSessionWatcher(QObject *parent = nullptr);
    ~WtsSessionWatcher() override;
    Q_DISABLE_COPY(WtsSessionWatcher)

    bool isActive() const { return m_active; }
    // What a session notification (WM_WTSSESSION_CHANGE) for the session means to the watcher.
    void sessionChanged(unsigned event, unsigned long sessionId);

private:
    bool nativeEventFilter(const QByteArray &eventType, void *message, long *result) override;
    void setActive(bool active);

    void *m_window = nullptr;
    unsigned long m_sessionId = 0;
    bool m_active = true;
};

} // namespace KesHelper
