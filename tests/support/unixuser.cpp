#include "unixuser.h"

#include <QFile>

#include <pwd.h>

#include "testzip.h"

namespace HelperTest {

bool UnixUser::add(const QString &name, UnixUser *user)
{
    if (!runTool(QStringLiteral("useradd"),
                 {QStringLiteral("--no-create-home"), QStringLiteral("--user-group"), QStringLiteral("--shell"),
                  QStringLiteral("/usr/sbin/nologin"), name}))
        return false;
    const passwd *entry = ::getpwnam(QFile::encodeName(name).constData());
    if (!entry)
        return false;
    *user = UnixUser {name, entry->pw_uid, entry->pw_gid};
    return true;
}

bool UnixUser::remove() const
{
    return runTool(QStringLiteral("userdel"), {QStringLiteral("--force"), name});
}

bool UnixUser::joinGroupOf(const UnixUser &other) const
{
    return runTool(QStringLiteral("usermod"),
                   {QStringLiteral("--append"), QStringLiteral("--groups"), other.name, name});
}

QStringList UnixUser::asUser(const QStringList &command) const
{
    return QStringList {QStringLiteral("setpriv"), QStringLiteral("--reuid=%1").arg(uid),
                        QStringLiteral("--regid=%1").arg(gid), QStringLiteral("--init-groups"), QStringLiteral("--")}
    + command;
}

bool UnixUser::run(const QStringList &command) const
{
    QStringList arguments = asUser(command);
    const QString program = arguments.takeFirst();
    return runTool(program, arguments);
}

bool UnixUser::own(const QString &path) const
{
    return runTool(QStringLiteral("chown"), {QStringLiteral("-R"), QStringLiteral("%1:%2").arg(uid).arg(gid), path});
}

} // namespace HelperTest
