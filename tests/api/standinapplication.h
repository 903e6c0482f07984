#pragma once

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include "apibackend.h"
#include "apireply.h"

// Stands in for the application behind the API (its backend): keeps every request with its reply
// and answers at once or when the test says so. An answer is given as a result code and a text, as
// the application's would be: the code of a launch or heartbeat; for a task status or stop 0 with
// its JSON, or 404; for the task list the list's document.
class StandInApplication final : public QObject, public KesHelper::ApiBackend
{
    Q_OBJECT

public:
    enum Kind { Launch = 1, Heartbeat = 2, TaskStatus = 3, Diagnostics = 4, TaskStop = 5, TaskEvents = 6 };

    struct Request
    {
        int kind = 0;
        int requestId = 0;
        QString taskId;
        QString manifestUrl;
        QString app;
        QStringList args;
        int heartbeat = 0;
        bool heartbeatRequested = false;
        QString origin;
        KesHelper::TaskScope scope;
        qint64 lastEventId = -1;
        KesHelper::ApiReply reply;
    };

    bool answerAtOnce = true;
    int resultCode = 0;
    // Used for every answer when set; otherwise the task id, "Success" or an empty task list.
    QString resultText;
    QList<Request> requests;
    int settingsModifiedCount = 0;

    void answer(const Request &request, int code, const QString &text)
    {
        const QJsonObject object = QJsonDocument::fromJson(text.toUtf8()).object();
        switch (request.kind) {
        case Launch:
            request.reply.answer(KesHelper::LaunchResult {code, text});
            break;
        case Heartbeat:
            request.reply.answer(code == 0      ? KesHelper::HeartbeatResult::Alive
                                 : code == 1000 ? KesHelper::HeartbeatResult::Ended
                                                : KesHelper::HeartbeatResult::Unknown);
            break;
        case Diagnostics:
            request.reply.answerDiagnostics(object);
            break;
        case TaskEvents:
            request.reply.refuse(code == 429 ? KesHelper::StreamRefusal::TooManyStreams
                                             : KesHelper::StreamRefusal::UnknownTask);
            break;
        default:
            if (request.kind == TaskStatus && request.taskId.isEmpty()) {
                KesHelper::TaskList list;
                for (const QJsonValue &task : object.value(QStringLiteral("tasks")).toArray())
                    list.tasks.append(task.toObject());
                request.reply.answer(list);
            } else {
                request.reply.answer(KesHelper::TaskAnswer {code == 0, object});
            }
        }
    }

    void launch(const KesHelper::LaunchRequest &launch, KesHelper::ApiReply reply) override
    {
        Request request = received(Launch, reply);
        request.manifestUrl = launch.manifestUrl;
        request.app = launch.app;
        request.args = launch.args;
        request.taskId = launch.taskId;
        request.heartbeat = launch.heartbeat;
        request.origin = launch.origin;
        keep(request, launch.taskId);
    }

    void heartbeat(const KesHelper::TaskRequest &task, KesHelper::ApiReply reply) override
    {
        keep(withTask(received(Heartbeat, reply), task), QStringLiteral("Success"));
    }

    void taskStatus(const KesHelper::TaskRequest &task, KesHelper::ApiReply reply) override
    {
        keep(withTask(received(TaskStatus, reply), task), QStringLiteral("{}"));
    }

    void taskList(const KesHelper::TaskScope &scope, KesHelper::ApiReply reply) override
    {
        Request request = received(TaskStatus, reply);
        request.scope = scope;
        keep(request, QStringLiteral("{\"tasks\": []}"));
    }

    void taskStop(const KesHelper::TaskRequest &task, KesHelper::ApiReply reply) override
    {
        keep(withTask(received(TaskStop, reply), task), QStringLiteral("{\"taskId\":\"") + task.taskId + QStringLiteral("\"}"));
    }

    void taskEvents(const KesHelper::TaskEventsRequest &events, KesHelper::ApiReply reply) override
    {
        Request request = received(TaskEvents, reply);
        request.taskId = events.taskId;
        request.scope = events.scope;
        request.lastEventId = events.lastEventId;
        requests.append(request);
        if (answerAtOnce)
            answer(request, 404, QString());
    }

    void diagnostics(KesHelper::ApiReply reply) override
    {
        keep(received(Diagnostics, reply), QStringLiteral("{\"version\": \"stand-in\"}"));
    }

    void settingsSaved() override { ++settingsModifiedCount; }

private:
    static Request received(int kind, const KesHelper::ApiReply &reply)
    {
        Request request;
        request.kind = kind;
        request.requestId = reply.requestId();
        request.reply = reply;
        return request;
    }

    static Request withTask(Request request, const KesHelper::TaskRequest &task)
    {
        request.taskId = task.taskId;
        request.scope = task.scope;
        request.heartbeatRequested = task.heartbeatRequested;
        return request;
    }

    void keep(const Request &request, const QString &defaultText)
    {
        requests.append(request);
        if (answerAtOnce)
            answer(request, resultCode, resultText.isNull() ? defaultText : resultText);
    }
};
