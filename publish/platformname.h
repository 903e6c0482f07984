#pragma once

#include <QString>

#include "launchtarget.h"

namespace KesHelper {

// The platform names of manifest targets and feed enclosures. The helper compares them exactly,
// case and all, with its product type ("linux", "windows", "macos") alone or followed by "-" and
// the processor architecture as Qt names it ("linux-x86_64"): any other text is never chosen.
namespace PlatformName {

// Empty when os is such a name, else why not.
QString problem(const QString &os);

// The platform of a machine that os describes, as a launch there chooses: the product type before
// the "-", and the architecture after it (this machine's when os names none).
LaunchPlatform platformFor(const QString &os);

} // namespace PlatformName

} // namespace KesHelper
