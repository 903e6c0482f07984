#include "apirouter.h"

#include <QVector>

#include "formvariables.h"
#include "httprequest.h"

namespace KesHelper {

namespace {

bool is(QStringView part, const char *name)
{
    return part.compare(QLatin1String(name), Qt::CaseInsensitive) == 0;
}

bool isMethod(const QByteArray &method, const char *name)
{
    return method.compare(name, Qt::CaseInsensitive) == 0;
}

// parts[first] onwards: the path after the version segment. The parts point into the request's
// path, so routing copies only a task id.
ApiRoute routeApiPath(const QVector<QStringRef> &parts, int first, bool isGet, bool crashDiagnostic,
                      const HttpRequest &request)
{
    const bool isPost = isMethod(request.method, "POST");
    ApiRoute route;
    route.api = true;
    const int count = parts.size() - first;
    if (count <= 0)
        return route;
    const QStringRef &head = parts[first];
    if (is(head, "version") && isGet) {
        route.kind = ApiRoute::Version;
    } else if (is(head, "tasks") && isGet) {
        if (count == 3 && is(parts[first + 2], "heartbeat")) {
            route.kind = ApiRoute::Heartbeat;
            route.taskId = parts[first + 1].toString();
        } else if (count == 3 && !parts[first + 1].isEmpty() && is(parts[first + 2], "events")) {
            route.kind = ApiRoute::TaskEvents;
            route.taskId = parts[first + 1].toString();
        } else if (count == 2 && !parts[first + 1].isEmpty()) {
            route.kind = ApiRoute::TaskStatus;
            route.taskId = parts[first + 1].toString();
            // Present with any value; a value too long for its field counts as absent.
            route.heartbeatRequested = FormVariables(request).lookup("heartbeat") == FormVariables::Lookup::Found;
        } else {
            route.kind = ApiRoute::TaskStatus;
        }
    } else if (is(head, "tasks") && isPost && count == 3 && !parts[first + 1].isEmpty()
               && is(parts[first + 2], "stop")) {
        route.kind = ApiRoute::TaskStop;
        route.taskId = parts[first + 1].toString();
    } else if (is(head, "config")) {
        route.kind = isGet ? ApiRoute::ReadConfig : ApiRoute::SaveConfig;
    } else if (is(head, "launch")) {
        route.kind = ApiRoute::Launch;
    } else if (is(head, "diagnostics") && isGet) {
        route.kind = ApiRoute::Diagnostics;
    } else if (is(head, "crash") && isGet && crashDiagnostic) {
        route.kind = ApiRoute::Crash;
    }
    return route;
}

} // namespace

ApiRoute ApiRouter::route(const HttpRequest &request, bool crashDiagnostic)
{
    ApiRoute route;
    // parts[0] is the empty text before the leading "/".
    const QVector<QStringRef> parts = request.path.splitRef(QLatin1Char('/'));
    route.api = parts.size() >= 2 && is(parts[1], "api");
    if (isMethod(request.method, "OPTIONS")) {
        route.kind = ApiRoute::Preflight;
        return route;
    }
    const bool isGet = isMethod(request.method, "GET");
    if (!isGet && !isMethod(request.method, "POST") && !isMethod(request.method, "PUT")) {
        route.kind = ApiRoute::MethodNotAllowed;
        return route;
    }
    if (parts.size() < 2) {
        route.kind = ApiRoute::InternalError;
        return route;
    }
    if (route.api) {
        if (parts.size() == 2)
            return route;
        // parts[2] names the API level and is not compared with anything.
        return routeApiPath(parts, 3, isGet, crashDiagnostic, request);
    }
    route.kind = isGet ? ApiRoute::StaticFile : ApiRoute::NotFound;
    return route;
}

} // namespace KesHelper
