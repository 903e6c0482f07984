#pragma once

#include <QList>
#include <QString>

namespace KesHelper {

// One package of a launchable application for one platform, as a launch manifest lists it.
struct ManifestTarget
{
    // Both a location and a signature were given; targets without them are listed but never used.
    bool valid = false;
    QString os;
    QString url;
    QString md5;
    QString signature;
    QString archiveType;
    QString executableName;
};

// One launchable application of a launch manifest with its packages, in document order.
struct ManifestApp
{
    QString name;
    QList<ManifestTarget> targets;
};

} // namespace KesHelper
