#pragma once

#include <QStringList>

namespace KesHelper {

// kestrovia-publish: the maker's tool from a folder to a launch, built from the helper's own
// libraries (manifest reader, target choice, signature check, unpacking rules, appcast reader), so
// that the tool and the helper never disagree. One subcommand per call:
//   keygen, pack, sign, manifest add, verify, feed add-item, launch.
// Exit codes: 0 ok, 1 a check failed, 2 usage (130: a launch stopped by Ctrl-C).
class PublishTool final
{
public:
    // arguments as QCoreApplication::arguments() gives them, the program first.
    static int run(const QStringList &arguments);
};

} // namespace KesHelper
