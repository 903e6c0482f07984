#pragma once

#include <QString>
#include <QStringList>

namespace HelperTest {

// A Unix user made for a test (root only), without a home folder, removed by remove().
struct UnixUser
{
    QString name;
    uint uid = 0;
    uint gid = 0;

    // useradd with a group of its own; false on failure.
    [[nodiscard]] static bool add(const QString &name, UnixUser *user);
    [[nodiscard]] bool remove() const;
    // Makes this user a member of the other one's own group (a group the two share).
    [[nodiscard]] bool joinGroupOf(const UnixUser &other) const;
    // The command run as this user, with its groups (util-linux's setpriv).
    QStringList asUser(const QStringList &command) const;
    // Runs the command as this user and waits for it; true when it exits with 0.
    [[nodiscard]] bool run(const QStringList &command) const;
    // Gives the file or folder, and everything in it, to this user.
    [[nodiscard]] bool own(const QString &path) const;
};

} // namespace HelperTest
