#include "apirouter.h"

#include <QStringList>

#include "formvariables.h"
#include "httprequest.h"

namespace KesHelper {

namespace {

bool is(const QString &part, const char *name)
{
    return part.compare(QLatin1String(name), Qt::CaseInsensitive) == 0;
}

ApiRoute routeApiPath(const QStringList &parts, bool isGet, bool crashDiagnostic, const HttpRequest &request)
{
    ApiRoute route;
    route.api = true;
    if (parts.isEmpty())
        return route;
    const QString &first = parts.first();
    if (is(first, "version") && isGet) {
        route.kind = ApiRoute::Version;
    } else if (is(first, "tasks") && isGet) {
        if (parts.size() == 3 && is(parts[2], "heartbeat")) {
            route.kind = ApiRoute::Heartbeat;
            route.taskId = parts[1];
        } else if (parts.size() == 2 && !parts[1].isEmpty()) {
            route.kind = ApiRoute::TaskStatus;
            route.taskId = parts[1];
            // Present with any value; a value too long for its field counts as absent.
            route.heartbeatRequested = FormVariables(request).lookup("heartbeat") == FormVariables::Lookup::Found;
        } else {
            route.kind = ApiRoute::TaskStatus;
        }
    } else if (is(first, "config")) {
        route.kind = isGet ? ApiRoute::ReadConfig : ApiRoute::SaveConfig;
    } else if (is(first, "launch")) {
        route.kind = ApiRoute::Launch;
    } else if (is(first, "crash") && isGet && crashDiagnostic) {
        route.kind = ApiRoute::Crash;
    }
    return route;
}

} // namespace

ApiRoute ApiRouter::route(const HttpRequest &request, bool crashDiagnostic)
{
    ApiRoute route;
    QStringList parts = request.path.split(QLatin1Char('/'));
    route.api = parts.size() >= 2 && is(parts[1], "api");
    const QByteArray method = request.method.toUpper();
    if (method == "OPTIONS") {
        route.kind = ApiRoute::Preflight;
        return route;
    }
    const bool isGet = method == "GET";
    if (!isGet && method != "POST" && method != "PUT") {
        route.kind = ApiRoute::MethodNotAllowed;
        return route;
    }
    if (parts.size() < 2) {
        route.kind = ApiRoute::InternalError;
        return route;
    }
    parts.removeFirst();
    if (route.api) {
        parts.removeFirst();
        if (parts.isEmpty())
            return route;
        // The version segment names the API level and is not compared with anything.
        parts.removeFirst();
        return routeApiPath(parts, isGet, crashDiagnostic, request);
    }
    route.kind = isGet ? ApiRoute::StaticFile : ApiRoute::NotFound;
    return route;
}

} // namespace KesHelper
