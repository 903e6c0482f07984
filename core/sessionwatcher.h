#pragma once

#include <QObject>

namespace KesHelper {

// Tells when the login session of the helper stops being the one in front of the user (another
// user's session took the screen, the session was switched away from) and when it is again. Made
// by the platform layer (Platform::createSessionWatcher); the session starts out active.
class SessionWatcher : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;
    Q_DISABLE_COPY(SessionWatcher)

signals:
    void activated();
    void deactivated();
};

} // namespace KesHelper
