#pragma once

#include <QJsonObject>
#include <QString>

namespace KesHelper {

// The diagnostics document of a running helper as text for support people: the process, its
// listener, the allowlist, the settings with their sources, the last update check, the tasks and
// the last refused requests. Values from outside (origins, paths, task ids) have their control
// characters written as escapes, as the log writes them. Times are local, as in the log.
namespace StatusReport {

QString text(const QJsonObject &document);
// "5 s", "3 min 05 s", "2 h 05 min", "4 d 3 h".
QString duration(qint64 seconds);

} // namespace StatusReport

} // namespace KesHelper
