#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

// Stands in for the application object where the API meets it: the four request slots, their
// response signals and settingsModified. Answers at once or keeps the requests for the test.
class StandInApplication final : public QObject
{
    Q_OBJECT

public:
    enum Kind { Launch = 1, Heartbeat = 2, TaskStatus = 3, Diagnostics = 4, TaskStop = 5 };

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
    };

    bool answerAtOnce = true;
    int resultCode = 0;
    // Used for every answer when set; otherwise the task id, "Success" or an empty task list.
    QString resultText;
    QList<Request> requests;
    int settingsModifiedCount = 0;

    void answer(const Request &request, int code, const QString &text)
    {
        if (request.kind == Launch)
            emit launchResponse(request.requestId, code, text);
        else if (request.kind == Heartbeat)
            emit heartbeatResponse(request.requestId, code, text);
        else if (request.kind == Diagnostics)
            emit diagnosticsResponse(request.requestId, code, text);
        else if (request.kind == TaskStop)
            emit taskStopResponse(request.requestId, code, text);
        else
            emit taskStatusResponse(request.requestId, code, text);
    }

signals:
    void launchResponse(int requestId, int resultCode, QString resultText);
    void heartbeatResponse(int requestId, int resultCode, QString resultText);
    void taskStatusResponse(int requestId, int resultCode, QString jsonTasksResult);
    void diagnosticsResponse(int requestId, int resultCode, QString document);
    void taskStopResponse(int requestId, int resultCode, QString jsonTaskResult);

public slots:
    void launchRequest(int requestId, QString manifestUrl, QString app, QStringList args, QString taskId, int heartbeat,
                       QString origin)
    {
        Request request;
        request.kind = Launch;
        request.requestId = requestId;
        request.manifestUrl = manifestUrl;
        request.app = app;
        request.args = args;
        request.taskId = taskId;
        request.heartbeat = heartbeat;
        request.origin = origin;
        received(request, taskId);
    }

    void heartbeatRequest(int requestId, QString taskId)
    {
        Request request;
        request.kind = Heartbeat;
        request.requestId = requestId;
        request.taskId = taskId;
        received(request, QStringLiteral("Success"));
    }

    void taskStatusRequest(int requestId, QString taskId, bool heartbeatRequested)
    {
        Request request;
        request.kind = TaskStatus;
        request.requestId = requestId;
        request.taskId = taskId;
        request.heartbeatRequested = heartbeatRequested;
        received(request, QStringLiteral("{\"tasks\": []}"));
    }

    void diagnosticsRequest(int requestId)
    {
        Request request;
        request.kind = Diagnostics;
        request.requestId = requestId;
        received(request, QStringLiteral("{\"version\": \"stand-in\"}"));
    }

    void taskStopRequest(int requestId, QString taskId)
    {
        Request request;
        request.kind = TaskStop;
        request.requestId = requestId;
        request.taskId = taskId;
        received(request, QStringLiteral("{\"taskId\":\"") + taskId + QStringLiteral("\"}"));
    }

    void settingsModified() { ++settingsModifiedCount; }

private:
    void received(const Request &request, const QString &defaultText)
    {
        requests.append(request);
        if (answerAtOnce)
            answer(request, resultCode, resultText.isNull() ? defaultText : resultText);
    }
};
