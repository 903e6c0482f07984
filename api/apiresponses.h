#pragma once

#include <QByteArray>
#include <QString>

#include "apibackend.h"
#include "httpresponse.h"

namespace KesHelper {

// The wire form of every answer the API writes itself. originValue is what goes into
// "Access-Control-Allow-Origin": the caller's origin, or "*" for callers without one.
namespace ApiResponses {

constexpr int apiLevel = 1;

// No Access-Control-Allow-Private-Network: that scheme is gone; the browsers now ask the user
// instead (Local Network Access), and none of them sends its request header any more.
HttpResponse preflight(const QByteArray &originValue);
// The page of an outcome: 404, 405, 429, 503; any other value gives the 500 page.
HttpResponse errorPage(int outcome, const QByteArray &originValue);
HttpResponse forbidden();
HttpResponse versionDocument(const QByteArray &originValue);
HttpResponse json(const QByteArray &originValue, const QByteArray &body, bool poweredBy);
// The answers to the requests the backend holds: a launch's {"data": ...} (500 for a failure), a
// heartbeat's result code and text, a task's status (or stop) and the task list; a task that is
// not there is the 404 page.
HttpResponse launchAnswer(const LaunchResult &result, const QByteArray &originValue);
HttpResponse heartbeatAnswer(HeartbeatResult result, const QByteArray &originValue);
HttpResponse taskAnswer(const TaskAnswer &answer, const QByteArray &originValue);
HttpResponse taskListAnswer(const TaskList &list, const QByteArray &originValue);
// The head of an event stream (text/event-stream, chunked, the status route's CORS header).
HttpResponse eventStreamHead(const QByteArray &originValue);
// One Server-Sent Event: its name, its data as compact JSON on one line, its id when not -1.
QByteArray serverSentEvent(const QByteArray &name, const QJsonObject &data, qint64 id = -1);
// A comment line, which clients pass over: it keeps proxies and browsers from giving up a quiet stream.
QByteArray serverSentComment();
// Answers of the transport itself (no CORS headers, sized body): 400, 404, 408, 413, 431...
HttpResponse plainPage(int status);

// A JSON string, quotes included, as QJsonDocument writes it.
QByteArray jsonString(const QString &text);
// Text for use between the quotes of a JSON string: quotes, backslashes and control characters
// escaped; everything else (UTF-8 too) unchanged.
QByteArray jsonEscaped(const QString &text);

} // namespace ApiResponses

} // namespace KesHelper
