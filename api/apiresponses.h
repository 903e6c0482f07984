#pragma once

#include <QByteArray>
#include <QString>

#include "httpresponse.h"

namespace KesHelper {

// The wire form of every answer the API writes itself. originValue is what goes into
// "Access-Control-Allow-Origin": the caller's origin, or "*" for callers without one.
namespace ApiResponses {

constexpr int apiLevel = 1;

// The kinds of requests that wait for the application object.
enum RequestKind {
    LaunchRequest = 1,
    HeartbeatRequest = 2,
    TaskStatusRequest = 3,
    DiagnosticsRequest = 4,
    TaskStopRequest = 5, // answered as a task status
};

// No Access-Control-Allow-Private-Network: that scheme is gone; the browsers now ask the user
// instead (Local Network Access), and none of them sends its request header any more.
HttpResponse preflight(const QByteArray &originValue);
// The page of an outcome: 404, 405, 429, 503; any other value gives the 500 page.
HttpResponse errorPage(int outcome, const QByteArray &originValue);
HttpResponse forbidden();
HttpResponse versionDocument(const QByteArray &originValue);
HttpResponse json(const QByteArray &originValue, const QByteArray &body, bool poweredBy);
// The answer to a held request once the application object has replied (a task status or stop
// with a code of 400..599 becomes that error page).
HttpResponse deferred(int kind, int resultCode, const QString &resultText, const QByteArray &originValue);
// Answers of the transport itself (no CORS headers, sized body): 400, 404, 408, 413, 431...
HttpResponse plainPage(int status);

// Text for use between the quotes of a JSON string: quotes, backslashes and control characters
// escaped; everything else (UTF-8 too) unchanged.
QByteArray jsonEscaped(const QString &text);

} // namespace ApiResponses

} // namespace KesHelper
