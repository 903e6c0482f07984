#include "apiresponses.h"

#include <QJsonArray>
#include <QJsonDocument>

#include "buildconfig.h"

namespace KesHelper::ApiResponses {

namespace {

const QByteArray allowOrigin = QByteArrayLiteral("Access-Control-Allow-Origin");
const QByteArray contentType = QByteArrayLiteral("Content-Type");
const QByteArray applicationJson = QByteArrayLiteral("application/json");
const QByteArray poweredByName = QByteArrayLiteral("X-Powered-By");
const QByteArray poweredByValue = QByteArrayLiteral("Kestrovia");

QByteArray pageText(int status)
{
    return QByteArray::number(status) + ' '
        + (status == 429 ? QByteArrayLiteral("Too Many Requests")
                         : status == 503 ? QByteArrayLiteral("Service Unavailable")
                                         : status == 500 ? QByteArrayLiteral("Internal Server Error")
                                                         : HttpResponse::reasonPhrase(status));
}

} // namespace

HttpResponse preflight(const QByteArray &originValue)
{
    HttpResponse response;
    response.status = 204;
    response.addHeader(allowOrigin, originValue)
        .addHeader("Access-Control-Allow-Methods", "PUT, POST, GET, OPTIONS")
        .addHeader("Access-Control-Max-Age", "30")
        .addHeader("Access-Control-Allow-Headers", "content-type, accept");
    // Clients read no body after a 204, so the terminating chunk would be taken for the start of
    // the next answer on this connection: it is the last answer on it.
    response.closeConnection = true;
    return response;
}

HttpResponse errorPage(int outcome, const QByteArray &originValue)
{
    HttpResponse response;
    response.status = (outcome == 404 || outcome == 405 || outcome == 429 || outcome == 503) ? outcome : 500;
    response.addHeader(allowOrigin, originValue);
    if (response.status == 405)
        response.addHeader("Access-Control-Allow-Methods", "PUT, GET, OPTIONS");
    response.body = pageText(response.status);
    return response;
}

HttpResponse forbidden()
{
    HttpResponse response;
    response.status = 403;
    response.body = pageText(403);
    return response;
}

HttpResponse versionDocument(const QByteArray &originValue)
{
    static const QByteArray document = "{\"version\": {\"apiMax\": " + QByteArray::number(apiLevel)
        + ", \"version\": \"" HELPER_PRODUCT_VERSION "\", \"build\": \"" + QByteArray::number(HELPER_BUILD_NUMBER)
        + "\"}}";
    return json(originValue, document, true);
}

HttpResponse json(const QByteArray &originValue, const QByteArray &body, bool poweredBy)
{
    HttpResponse response;
    response.headers.reserve(3);
    response.addHeader(contentType, applicationJson).addHeader(allowOrigin, originValue);
    if (poweredBy)
        response.addHeader(poweredByName, poweredByValue);
    response.body = body;
    return response;
}

namespace {

HttpResponse dataAnswer(int code, const char *key, const QString &text, const QByteArray &originValue)
{
    HttpResponse response = json(originValue,
                                 "{\"data\": {\"code\": " + QByteArray::number(code) + ", \"" + key
                                     + "\": " + jsonString(text) + "}}",
                                 false);
    response.status = code == 0 ? 200 : 500;
    return response;
}

QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

HttpResponse launchAnswer(const LaunchResult &result, const QByteArray &originValue)
{
    return dataAnswer(result.code, result.code == 0 ? "taskId" : "msg", result.text, originValue);
}

HttpResponse heartbeatAnswer(HeartbeatResult result, const QByteArray &originValue)
{
    switch (result) {
    case HeartbeatResult::Alive:
        return dataAnswer(0, "msg", QStringLiteral("Success"), originValue);
    case HeartbeatResult::Ended:
        return dataAnswer(1000, "msg", QStringLiteral("Process is terminated"), originValue);
    case HeartbeatResult::Unknown:
        break;
    }
    return dataAnswer(2000, "msg", QStringLiteral("Failed to find process with corresponding taskId"), originValue);
}

HttpResponse taskAnswer(const TaskAnswer &answer, const QByteArray &originValue)
{
    if (!answer.found)
        return errorPage(404, originValue);
    return json(originValue, compact(answer.task), true);
}

HttpResponse taskListAnswer(const TaskList &list, const QByteArray &originValue)
{
    // The list's own wrapper keeps the space after its colon; the tasks inside are compact.
    QByteArray body = QByteArrayLiteral("{\"tasks\": [");
    for (int i = 0; i < list.tasks.size(); ++i) {
        if (i > 0)
            body += ',';
        body += compact(list.tasks.at(i));
    }
    body += "]}";
    return json(originValue, body, true);
}

HttpResponse eventStreamHead(const QByteArray &originValue)
{
    HttpResponse response;
    response.addHeader(contentType, "text/event-stream")
        .addHeader("Cache-Control", "no-cache")
        .addHeader(allowOrigin, originValue)
        .addHeader(poweredByName, poweredByValue);
    return response;
}

QByteArray serverSentEvent(const QByteArray &name, const QJsonObject &data, qint64 id)
{
    // Compact JSON has no line break of its own: the data is one line.
    QByteArray event = "event: " + name + '\n';
    if (id >= 0)
        event += "id: " + QByteArray::number(id) + '\n';
    event += "data: " + compact(data) + "\n\n";
    return event;
}

QByteArray serverSentComment()
{
    return QByteArrayLiteral(": keep-alive\n\n");
}

QByteArray jsonString(const QString &text)
{
    const QByteArray array = QJsonDocument(QJsonArray {text}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

HttpResponse plainPage(int status)
{
    HttpResponse response;
    response.status = status;
    response.framing = HttpResponse::Body::Sized;
    response.addHeader(contentType, "text/plain; charset=utf-8");
    response.body = pageText(status);
    return response;
}

QByteArray jsonEscaped(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    QByteArray escaped;
    escaped.reserve(utf8.size());
    for (const char c : utf8) {
        switch (c) {
        case '"':
            escaped += "\\\"";
            break;
        case '\\':
            escaped += "\\\\";
            break;
        case '\n':
            escaped += "\\n";
            break;
        case '\r':
            escaped += "\\r";
            break;
        case '\t':
            escaped += "\\t";
            break;
        default:
            if (uchar(c) < 0x20) {
                static const char digits[] = "0123456789abcdef";
                escaped += "\\u00";
                escaped += digits[(uchar(c) >> 4) & 0xf];
                escaped += digits[uchar(c) & 0xf];
            } else {
                escaped += c;
            }
        }
    }
    return escaped;
}

} // namespace KesHelper::ApiResponses
