#pragma once

#include <QString>
#include <QStringList>

namespace KesHelper {

// Checks a helper installer as the helper's installer runner does before it starts one, with the
// helper's own functions: its signature against the update keys, and whether a file of that name is
// started at all. The signature comes from the update items of a feed that name the file (read with
// the helper's appcast reader), or is given. Prints one line per check, as verify does.
namespace InstallerChecks {

struct Options
{
    QString installerPath;
    QString feedPath; // a local feed; empty when signature is given
    QString signature; // hexadecimal, used without a feed
    QStringList keyPaths; // empty: the update keys built into the helper
};

// True when every check passed.
bool run(const Options &options);

} // namespace InstallerChecks

} // namespace KesHelper
