#include "logindsessionwatcher_linux.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

#include <unistd.h>

#include "logger.h"

namespace KesHelper {

namespace {

const QString loginService = QStringLiteral("org.freedesktop.login1");
const QString managerPath = QStringLiteral("/org/freedesktop/login1");
const QString managerInterface = QStringLiteral("org.freedesktop.login1.Manager");
const QString sessionInterface = QStringLiteral("org.freedesktop.login1.Session");
const QString userInterface = QStringLiteral("org.freedesktop.login1.User");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString activeProperty = QStringLiteral("Active");
const QString userProperty = QStringLiteral("User");

QDBusMessage managerCall(const QString &method)
{
    return QDBusMessage::createMethodCall(loginService, managerPath, managerInterface, method);
}

// Get and GetAll both take the interface name first. GetAll needs nothing more; for Get the caller
// appends the property name.
QDBusMessage propertyCall(const QString &path, const QString &method, const QString &interface)
{
    QDBusMessage call = QDBusMessage::createMethodCall(loginService, path, propertiesInterface, method);
    call << interface;
    return call;
}

// The uid of the session's user, from its User property ((uo): uid and object path); -1 without one.
qint64 sessionUserId(const QVariantMap &properties)
{
    const QVariant user = properties.value(userProperty);
    if (!user.canConvert<QDBusArgument>())
        return -1;
    const QDBusArgument structure = user.value<QDBusArgument>();
    if (structure.currentType() != QDBusArgument::StructureType)
        return -1;
    uint uid = 0;
    QDBusObjectPath path;
    structure.beginStructure();
    structure >> uid >> path;
    structure.endStructure();
    return qint64(uid);
}

void logNotOurs(const QString &sessionId, qint64 uid)
{
    LogLine line(LogInfo);
    line << "Not following login session" << sessionId;
    if (uid < 0)
        line << "-- logind does not tell its user";
    else
        line << "of another user: uid" << QString::number(uid);
}

// Errors that say there is no logind to ask (or none that answers), rather than no session of ours.
bool meansNoLogind(const QDBusError &error)
{
    // The other lookups would meet these errors too, so they end the chain. Another error, such as
    // logind knowing no session for a process id, falls to default and lets the next lookup run.
    switch (error.type()) {
    case QDBusError::ServiceUnknown:
    case QDBusError::NoServer:
    case QDBusError::Disconnected:
    case QDBusError::NoReply:
    case QDBusError::Timeout:
    case QDBusError::TimedOut:
        return true;
    default:
        return false;
    }
}

} // namespace

LogindSessionWatcher::LogindSessionWatcher(const QDBusConnection &bus, QObject *parent)
    : SessionWatcher(parent)
    , m_bus(bus)
{
    if (!m_bus.isConnected()) {
        notFollowing(QStringLiteral("no system bus"));
        return;
    }
    const QString sessionId = qEnvironmentVariable("XDG_SESSION_ID");
    if (sessionId.isEmpty())
        findSessionByProcess();
    else
        findSessionById(sessionId);
}

void LogindSessionWatcher::whenAnswered(const QDBusPendingCall &call,
                                        const std::function<void(const QDBusPendingCall &)> &handler)
{
    // The watcher is a child of this object, which is also the connection's context, so an answer
    // that arrives after destruction calls no handler. The handlers capture this and depend on
    // that.
    auto *watcher = new QDBusPendingCallWatcher(call, this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [handler](QDBusPendingCallWatcher *answered) {
        // Deferred, because the watcher is still emitting finished() and the handler reads the
        // answer from it.
        answered->deleteLater();
        handler(*answered);
    });
}

void LogindSessionWatcher::findSessionById(const QString &sessionId)
{
    // An id that logind does not know (inherited from a shell of a session that has ended) is no
    // session to follow; one of another user's (inherited through su) is not ours either.
    askForSession(QStringLiteral("GetSession"), sessionId, [this] { findSessionByProcess(); });
}

void LogindSessionWatcher::findSessionByProcess()
{
    // Started outside any session, as a systemd user service is, or in another user's session (su
    // keeps the session of the user who ran it): the user's display session.
    askForSession(QStringLiteral("GetSessionByPID"), uint(::getpid()), [this] { findDisplaySession(); });
}

void LogindSessionWatcher::askForSession(const QString &method, const QVariant &argument,
                                         const std::function<void()> &otherwise)
{
    QDBusMessage call = managerCall(method);
    call << argument;
    whenAnswered(m_bus.asyncCall(call), [this, otherwise](const QDBusPendingCall &answer) {
        const QDBusPendingReply<QDBusObjectPath> reply = answer;
        if (reply.isValid())
            follow(reply.value(), otherwise);
        else if (meansNoLogind(reply.error()))
            notFollowing(QLatin1String("logind does not answer:") + QLatin1Char(' ') + reply.error().name());
        else
            otherwise();
    });
}

void LogindSessionWatcher::findDisplaySession()
{
    QDBusMessage call = managerCall(QStringLiteral("GetUser"));
    call << uint(::geteuid());
    whenAnswered(m_bus.asyncCall(call), [this](const QDBusPendingCall &answer) {
        const QDBusPendingReply<QDBusObjectPath> user = answer;
        if (!user.isValid()) {
            notFollowing(QStringLiteral("this user has no login session"));
            return;
        }
        QDBusMessage get = propertyCall(user.value().path(), QStringLiteral("Get"), userInterface);
        get << QStringLiteral("Display");
        whenAnswered(m_bus.asyncCall(get), [this](const QDBusPendingCall &displayAnswer) {
            const QDBusPendingReply<QDBusVariant> display = displayAnswer;
            QString sessionId;
            QDBusObjectPath session;
            if (display.isValid()) {
                // (so): the session's id and object path; "/" when the user has no display session.
                const QDBusArgument structure = display.value().variant().value<QDBusArgument>();
                structure.beginStructure();
                structure >> sessionId >> session;
                structure.endStructure();
            }
            const auto noSession = [this] { notFollowing(QStringLiteral("this user has no login session")); };
            if (session.path().isEmpty() || session.path() == QLatin1String("/"))
                noSession();
            else
                follow(session, noSession);
        });
    });
}

void LogindSessionWatcher::follow(const QDBusObjectPath &session, const std::function<void()> &otherwise)
{
    m_sessionPath = session.path();
    // Before the properties are read, so that no change between the two is missed. Qt D-Bus
    // connects a bus signal to a slot by the slot's signature only.
    m_bus.connect(loginService, m_sessionPath, propertiesInterface, QStringLiteral("PropertiesChanged"), this,
                  SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
    whenAnswered(m_bus.asyncCall(propertyCall(m_sessionPath, QStringLiteral("GetAll"), sessionInterface)),
                 [this, otherwise](const QDBusPendingCall &answer) {
                     const QDBusPendingReply<QVariantMap> reply = answer;
                     if (!reply.isValid()) {
                         logWarn() << "Cannot read the login session" << m_sessionPath << reply.error().message();
                         stopFollowing();
                         otherwise();
                         return;
                     }
                     const QVariantMap properties = reply.value();
                     const QString id = properties.value(QStringLiteral("Id")).toString();
                     // Another user's session going behind says nothing about this user's.
                     const qint64 uid = sessionUserId(properties);
                     if (uid != qint64(::geteuid())) {
                         logNotOurs(id, uid);
                         stopFollowing();
                         otherwise();
                         return;
                     }
                     const bool active = properties.value(activeProperty, true).toBool();
                     logInfo() << "Following login session" << id << (active ? "(active)" : "(inactive)");
                     m_confirmed = true;
                     setActive(active);
                 });
}

void LogindSessionWatcher::stopFollowing()
{
    m_bus.disconnect(loginService, m_sessionPath, propertiesInterface, QStringLiteral("PropertiesChanged"), this,
                     SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
    m_sessionPath.clear();
}

void LogindSessionWatcher::propertiesChanged(const QString &interface, const QVariantMap &changed,
                                             const QStringList &invalidated)
{
    if (interface != sessionInterface || !m_confirmed)
        return;
    if (changed.contains(activeProperty))
        setActive(changed.value(activeProperty).toBool());
    else if (invalidated.contains(activeProperty))
        readActive();
}

void LogindSessionWatcher::readActive()
{
    QDBusMessage get = propertyCall(m_sessionPath, QStringLiteral("Get"), sessionInterface);
    get << activeProperty;
    whenAnswered(m_bus.asyncCall(get), [this](const QDBusPendingCall &answer) {
        const QDBusPendingReply<QDBusVariant> reply = answer;
        if (reply.isValid())
            setActive(reply.value().variant().toBool());
    });
}

void LogindSessionWatcher::setActive(bool active)
{
    // For example, m_active starts true: a first answer of true emits nothing, false emits
    // deactivated(), a second false nothing, and true then activated().
    if (active == m_active)
        return;
    // Stored before the signal, so a slot that calls isActive() sees the new state.
    m_active = active;
    if (active)
        emit activated();
    else
        emit deactivated();
}

void LogindSessionWatcher::notFollowing(const QString &reason)
{
    logInfo() << "No login session to follow:" << reason << "-- the API keeps listening";
}

} // namespace KesHelper
