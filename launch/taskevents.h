#pragma once

#include <QFileSystemWatcher>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <vector>

#include "kesprocess.h"
#include "launchprogress.h"
#include "taskscope.h"

namespace KesHelper {

class TaskTable;

// One event of a task's stream.
struct TaskEvent
{
    enum Kind {
        Progress, // the launch on its way: stage, bytes
        State, // the task's status, without its output
        Output, // output written since the last one; id: the byte offset after it
        Failed, // the launch failed: its code and text; the last event
    };

    Kind kind = State;
    QJsonObject data;
    qint64 id = -1;

    static const char *name(Kind kind);
};

// Where a stream's events go (the API's reply, for the helper). Main thread only.
class TaskEventSink
{
public:
    virtual ~TaskEventSink() = default;
    // The reader is still there.
    virtual bool isOpen() const = 0;
    // Before the first event, once the stream is taken.
    virtual void begin() = 0;
    virtual void send(const TaskEvent &event) = 0;
    virtual void end() = 0;
};

// The event streams of tasks: each stream follows one task, or a launch still on its way that will
// become one. It gets the launch's progress, the task's state whenever it changes (looked at once a
// second, with the supervision), the task's output as the output file grows (told by the file
// system, so an idle stream costs nothing), and a last state when the task has ended; then it
// ends. A task with an open stream counts as heard from: its heartbeat is refreshed at every tick.
// Main thread only.
class TaskEventHub final : public QObject
{
    Q_OBJECT

public:
    static constexpr int maximumStreamsPerTask = 8;
    // Output goes in events of at most this many bytes.
    static constexpr int maximumOutputEvent = 64 * 1024;

    enum class Opening { Opened, UnknownTask, TooManyStreams };

    explicit TaskEventHub(TaskTable *tasks, QObject *parent = nullptr);
    ~TaskEventHub() override;
    Q_DISABLE_COPY(TaskEventHub)

    // A stream of the first task of that id in the scope, or else of a launch of that id in
    // flight. lastEventId: the output's byte offset to go on from; -1 starts with the output a
    // status shows (its last TaskTable::statusOutputLimit bytes).
    Opening open(const QString &taskId, const TaskScope &scope, qint64 lastEventId,
                 std::unique_ptr<TaskEventSink> sink);

    // The launch's own: from its start to its result. key: the launch's job, as an identity only.
    void launchBegun(const QObject *key, const QString &taskId, const QString &origin);
    void launchProgress(const QObject *key, const LaunchProgress &progress);
    void launchEnded(const QObject *key, int resultCode, const QString &resultText);

    // Around the supervision tick: first the heartbeats of the tasks with a stream, then (after
    // the tick) the state and the end of each stream's task.
    void refreshHeartbeats();
    void update();

    int streamCount() const { return int(m_streams.size()); }

    // The UTF-8 bytes that end at a character boundary: all but an incomplete last character.
    static int completeUtf8Length(const QByteArray &bytes);

private:
    struct Launch
    {
        const QObject *key;
        QString taskId;
        QString origin;
        LaunchProgress last;
    };

    struct Stream
    {
        std::unique_ptr<TaskEventSink> sink;
        QString taskId;
        TaskScope scope;
        const QObject *launch = nullptr; // waiting for this launch
        QPointer<KesProcess> task;
        qint64 offset = -1; // of the next output byte to send
        QJsonObject lastState;
        bool done = false;
    };

    void attach(Stream &stream, KesProcess *task);
    // The stream's news: output, a changed state, the end. False once the stream is done.
    bool follow(Stream &stream);
    void sendOutput(Stream &stream, bool final);
    void finish(Stream &stream);
    void sweep();
    void watchOutputs();
    void outputChanged(const QString &path);
    int streamsOf(const KesProcess *task, const QObject *launch) const;
    static QJsonObject progressData(const LaunchProgress &progress);

    TaskTable *m_tasks;
    std::vector<Launch> m_launches;
    std::vector<std::unique_ptr<Stream>> m_streams;
    QFileSystemWatcher m_outputs;
};

} // namespace KesHelper
