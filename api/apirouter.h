#pragma once

#include <QString>

namespace KesHelper {

struct HttpRequest;

// What a request asks for, decided from its method and path alone.
struct ApiRoute
{
    enum Kind {
        Preflight, // OPTIONS, any path
        MethodNotAllowed, // 405
        InternalError, // 500: a target without any "/"
        NotFound, // 404
        StaticFile, // GET outside /api: the control panel's files
        Version,
        Heartbeat,
        TaskStatus,
        TaskStop, // POST tasks/<taskId>/stop
        TaskEvents, // GET tasks/<taskId>/events: a stream of Server-Sent Events
        ReadConfig,
        SaveConfig,
        Launch,
        Crash, // the crash diagnostic, only when enabled
        Diagnostics, // the helper's state for support: the helper's own pages and native tools only
    };

    Kind kind = NotFound;
    bool api = false; // the path lies under /api, whatever the method and whether the route exists
    QString taskId; // Heartbeat, TaskStatus (empty: all tasks), TaskStop, TaskEvents
    bool heartbeatRequested = false; // TaskStatus
};

// The route table of the local API.
class ApiRouter final
{
public:
    // crashDiagnostic: whether the "crash" segment is live (otherwise it is an unknown path).
    static ApiRoute route(const HttpRequest &request, bool crashDiagnostic);
};

} // namespace KesHelper
