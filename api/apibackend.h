#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include "taskscope.h"

namespace KesHelper {

class ApiReply;

// A launch as the page asked for it.
struct LaunchRequest
{
    QString manifestUrl;
    QString app;
    QStringList args; // each one as the program receives it
    QString taskId;
    int heartbeat = 0;
    QString origin; // of the page that asked; empty for a native tool
};

// code 0: started, text is the task id; otherwise the failure's code and text.
struct LaunchResult
{
    int code = 0;
    QString text;
};

enum class HeartbeatResult {
    Alive, // refreshed
    Ended, // the task's process has ended
    Unknown, // no task of this id in the caller's scope
};

struct TaskRequest
{
    QString taskId;
    TaskScope scope;
    bool heartbeatRequested = false; // a status that is a heartbeat too
};

// One task's status object, or none in the caller's scope.
struct TaskAnswer
{
    bool found = false;
    QJsonObject task;
};

// The status objects of the caller's tasks, in the task table's order.
struct TaskList
{
    QVector<QJsonObject> tasks;
};

struct TaskEventsRequest
{
    QString taskId;
    TaskScope scope;
    qint64 lastEventId = -1; // the byte offset of the output a reconnecting page has; -1: none
};

// Why an event stream is not opened.
enum class StreamRefusal {
    UnknownTask, // no task or launch of this id in the caller's scope
    TooManyStreams, // the task has as many streams as it may
};

// The application's side of the local API. Called on the thread that made the ApiController (the
// main thread), one call per request, each with the reply through which it is answered, at once or
// later, from any thread. A reply that is never answered is released with its connection.
class ApiBackend
{
public:
    virtual ~ApiBackend() = default;

    virtual void launch(const LaunchRequest &request, ApiReply reply) = 0;
    virtual void heartbeat(const TaskRequest &request, ApiReply reply) = 0;
    virtual void taskStatus(const TaskRequest &request, ApiReply reply) = 0;
    virtual void taskList(const TaskScope &scope, ApiReply reply) = 0;
    virtual void taskStop(const TaskRequest &request, ApiReply reply) = 0;
    // Answered with beginStream() and events, or with a StreamRefusal.
    virtual void taskEvents(const TaskEventsRequest &request, ApiReply reply) = 0;
    // The application's part of the diagnostics document; the API adds its own.
    virtual void diagnostics(ApiReply reply) = 0;
    virtual void settingsSaved() = 0;
};

} // namespace KesHelper
