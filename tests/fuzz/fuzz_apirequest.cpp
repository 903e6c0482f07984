// Request parsing and routing of the local API, driven from arbitrary bytes: the bytes of one
// connection go through the reader in pieces, and every request it yields is checked by the
// origin policy, routed, and answered as the worker would (without a network or the application).
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>

#include "apiresponses.h"
#include "apirouter.h"
#include "formvariables.h"
#include "httprequestreader.h"
#include "originpolicy.h"
#include "staticfileservice.h"

using namespace KesHelper;

namespace {

// The folder and the service are built once, on the first static file request, and then shared by
// later inputs, so the disk is not set up again for each one.
const StaticFileService &staticFiles()
{
    // Declared before the service so that it is destroyed after it: the folder stays on disk for
    // as long as the service exists.
    static QTemporaryDir root;
    static const StaticFileService service = [] {
        QDir(root.path()).mkpath(QStringLiteral("www/sub"));
        QFile index(root.path() + QLatin1String("/www/index.html"));
        if (index.open(QIODevice::WriteOnly))
            index.write("<!DOCTYPE html>");
        return StaticFileService(root.path() + QLatin1String("/www"), false);
    }();
    return service;
}

void answer(const HttpRequest &request, bool tls, int resultCode)
{
    OriginPolicy policy(QStringLiteral("https://app.kestrovia.example, https://*.tools.example http://localhost:8080"),
                        {QStringLiteral("*.helper.kestrovia.example"), QStringLiteral("localhost")}, tls);
    policy.setListeningPort(17210);
    const OriginPolicy::Verdict verdict = policy.check(request);
    if (!verdict.allowed()) {
        (void)ApiResponses::forbidden().serialize();
        return;
    }
    const ApiRoute route = ApiRouter::route(request, false);
    const FormVariables form(request);
    QByteArray value;
    for (const char *name : {"app", "url", "cla", "taskId", "heartbeat"})
        (void)form.lookup(name, &value);
    HttpResponse response;
    switch (route.kind) {
    case ApiRoute::Preflight:
        response = ApiResponses::preflight(verdict.originValue);
        break;
    case ApiRoute::StaticFile:
        response = staticFiles().respond(request.path);
        break;
    case ApiRoute::Version:
        response = ApiResponses::versionDocument(verdict.originValue);
        break;
    case ApiRoute::Heartbeat:
        response = ApiResponses::heartbeatAnswer(KesHelper::HeartbeatResult(resultCode % 3), verdict.originValue);
        break;
    case ApiRoute::TaskStatus: {
        QJsonObject task;
        task.insert(QStringLiteral("taskId"), route.taskId);
        task.insert(QStringLiteral("stdout"), form.value("cla"));
        response = ApiResponses::taskAnswer({resultCode % 2 == 0, task}, verdict.originValue);
        break;
    }
    case ApiRoute::TaskEvents:
        (void)ApiResponses::eventStreamHead(verdict.originValue).serializeHead(request.version >= 11);
        response.body = ApiResponses::serverSentEvent("output", {{QStringLiteral("text"), form.value("cla")}}, resultCode);
        break;
    case ApiRoute::Launch:
        response = ApiResponses::launchAnswer({resultCode, route.taskId + form.value("cla")}, verdict.originValue);
        break;
    default:
        response = ApiResponses::errorPage(route.kind == ApiRoute::MethodNotAllowed ? 405 : 404, verdict.originValue);
    }
    (void)response.serialize(request.version >= 11);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // The first byte picks how the bytes arrive and the answer's result code; the rest is the stream.
    const int piece = 1 + data[0] % 64;
    const bool tls = data[1] & 1;
    // The second byte is split: its low bit is the TLS flag, the upper seven give a code from 0 to
    // 889. For example 129 gives TLS on and 64 * 7 = 448.
    const int resultCode = (data[1] >> 1) * 7;
    const QByteArray stream(reinterpret_cast<const char *>(data + 2), int(size - 2));

    HttpRequestReader reader;
    // A first byte of 130 gives pieces of 3, so 8 stream bytes arrive as 3, 3 and 2; mid()
    // shortens the last one.
    for (int offset = 0; offset < stream.size(); offset += piece) {
        reader.append(stream.mid(offset, piece));
        // One piece may complete several requests, so the reader is drained before more bytes are
        // appended.
        for (;;) {
            HttpRequest request;
            const HttpRequestReader::Status status = reader.next(&request);
            if (status == HttpRequestReader::Status::Request) {
                answer(request, tls, resultCode);
                continue;
            }
            // An error ends the whole connection: the remaining pieces are never appended.
            if (status == HttpRequestReader::Status::Error) {
                (void)ApiResponses::plainPage(reader.errorStatus()).serialize();
                return 0;
            }
            (void)reader.takeContinueRequest();
            break;
        }
    }
    return 0;
}
