#pragma once

#include <QDBusConnection>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <functional>

#include "sessionwatcher.h"

class QDBusPendingCall;
class QDBusObjectPath;

namespace KesHelper {

// Follows the logind session of this process over the system bus: the session named by
// XDG_SESSION_ID, else the session logind finds for this process, else this user's display session,
// each only when logind says it is this user's; its Active property (PropertiesChanged) says when
// to report. Without a bus, without logind or without a session it logs so once at INFO and
// reports nothing.
class LogindSessionWatcher final : public SessionWatcher
{
    Q_OBJECT

public:
    explicit LogindSessionWatcher(const QDBusConnection &bus, QObject *parent = nullptr);
    Q_DISABLE_COPY(LogindSessionWatcher)

    // The object path of the session followed (or being checked); empty while none is.
    QString sessionPath() const { return m_sessionPath; }
    bool isActive() const { return m_active; }

private slots:
    void propertiesChanged(const QString &interface, const QVariantMap &changed, const QStringList &invalidated);

private:
    void findSessionById(const QString &sessionId);
    void findSessionByProcess();
    void findDisplaySession();
    // Asks logind's manager for a session; an answer that names none goes on with otherwise().
    void askForSession(const QString &method, const QVariant &argument, const std::function<void()> &otherwise);
    // Follows the session once it is found to be this user's; otherwise() when it is not.
    void follow(const QDBusObjectPath &session, const std::function<void()> &otherwise);
    void stopFollowing();
    void readActive();
    void setActive(bool active);
    void notFollowing(const QString &reason);
    void whenAnswered(const QDBusPendingCall &call, const std::function<void(const QDBusPendingCall &)> &handler);

    QDBusConnection m_bus;
    QString m_sessionPath;
    bool m_active = true;
    // The session followed is known to be this user's.
    bool m_confirmed = false;
};

} // namespace KesHelper
