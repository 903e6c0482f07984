#pragma once

#include <QMetaType>
#include <QtGlobal>

namespace KesHelper {

// How far a launch has come before its task starts, for pages that show it.
struct LaunchProgress
{
    enum Stage { Manifest, Package, Verifying, Unpacking, Starting };

    Stage stage = Manifest;
    qint64 bytesDone = -1; // -1 where not known
    qint64 bytesTotal = -1;
};

} // namespace KesHelper

Q_DECLARE_METATYPE(KesHelper::LaunchProgress)
