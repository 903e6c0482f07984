#pragma once

#include <QString>

namespace KesHelper {

// What a launch carries from its request and its chosen target to the start of its task.
struct PackageLaunch
{
    int requestId = 0;
    int heartbeat = 0;
    QString taskId;
    QString args;
    QString signature;
    QString archiveType;
    QString executableName;

    bool isZip() const { return archiveType.toLower() == QLatin1String("zip"); }
};

} // namespace KesHelper
