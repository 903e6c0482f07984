#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace KesHelper {

// The administrator's policy: a settings file for every user of the machine whose values win over
// each user's settings and environment. Only a file that root alone can change is read
// (Platform::adminFileDistrust). Read once, at the first use: a changed file takes effect at the
// helper's next start.
class AdminPolicy final
{
public:
    // For tests and packagers: another policy file. Safe without privileges: the policy only sets
    // the values of this user's own helper, and whoever sets this user's environment can already
    // run any helper of their own. The file it names must pass the same checks.
    static constexpr const char *pathVariable = "KESTROVIA_HELPER_POLICY_FILE";

    enum class State { Absent, InForce, Ignored };

    struct Snapshot
    {
        State state = State::Absent;
        QString path;
        // Ignored only: why, for the log.
        QString problem;
        // InForce only: every key the file sets ("config/updateInterval") with its value as read.
        QVariantMap values;
    };

    // The variable's file when it is set and not empty, else Platform::systemPolicyFile().
    static QString path();
    static Snapshot current();
    // Reads the file again (tests; a changed file otherwise waits for the next start).
    static Snapshot reload();

private:
    static Snapshot read(const QString &path);
};

} // namespace KesHelper
