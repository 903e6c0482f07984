#pragma once

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>

#include "timings.h"
#include "updateservice.h"

namespace KesHelper {

class TaskTable;

// What the application thread tells of the helper's state for --status and the control panel: the
// process, the installation, the administrator's policy file, the settings with where each value
// came from, the last update check and the tasks. The API thread adds the listener, the allowlist and the last
// refusals.
namespace AppDiagnostics {

struct Facts
{
    QDateTime startTime; // UTC
    const TaskTable *tasks = nullptr;
    UpdateService::CheckRecord lastUpdateCheck;
    int nextUpdateCheckMs = -1; // -1: none is scheduled
    // The lower clamp of the update interval (the timings').
    int minimumUpdateIntervalSeconds = Timings().minimumUpdateIntervalSeconds();
};

QJsonObject document(const Facts &facts);
// {"key", "value", "source"} for each setting that changes what the helper does; URL passwords left out.
// The update interval is clamped to at least minimumUpdateIntervalSeconds.
QJsonArray settings(int minimumUpdateIntervalSeconds);
// {"variable", "value"} for each KESTROVIA_HELPER_ variable set in the helper's environment.
QJsonArray environment();

} // namespace AppDiagnostics

} // namespace KesHelper
