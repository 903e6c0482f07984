#include "taskevents.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>

#include "logger.h"
#include "tasktable.h"

namespace KesHelper {

namespace {

const char *stageName(LaunchProgress::Stage stage)
{
    switch (stage) {
    case LaunchProgress::Manifest: return "manifest";
    case LaunchProgress::Package: return "package";
    case LaunchProgress::Verifying: return "verifying";
    case LaunchProgress::Unpacking: return "unpacking";
    case LaunchProgress::Starting: return "starting";
    }
    return "manifest";
}

bool isContinuationByte(char byte)
{
    return (quint8(byte) & 0xc0) == 0x80;
}

QJsonObject stateOf(const KesProcess &task)
{
    return TaskTable::taskStatus(task, false);
}

} // namespace

const char *TaskEvent::name(Kind kind)
{
    switch (kind) {
    case Progress: return "progress";
    case State: return "state";
    case Output: return "output";
    case Failed: return "failed";
    }
    return "state";
}

TaskEventHub::TaskEventHub(TaskTable *tasks, QObject *parent)
    : QObject(parent)
    , m_tasks(tasks)
{
    connect(&m_outputs, &QFileSystemWatcher::fileChanged, this, &TaskEventHub::outputChanged);
}

TaskEventHub::~TaskEventHub()
{
    for (auto &stream : m_streams)
        stream->sink->end();
}

int TaskEventHub::completeUtf8Length(const QByteArray &bytes)
{
    // The start of the last character, at most three continuation bytes back.
    int start = bytes.size() - 1;
    while (start >= 0 && start > bytes.size() - 4 && isContinuationByte(bytes.at(start)))
        --start;
    if (start < 0)
        return bytes.size();
    const quint8 lead = quint8(bytes.at(start));
    const int length = lead < 0x80 ? 1 : (lead & 0xe0) == 0xc0 ? 2 : (lead & 0xf0) == 0xe0 ? 3 : (lead & 0xf8) == 0xf0 ? 4 : 1;
    return bytes.size() - start >= length ? bytes.size() : start;
}

TaskEventHub::Opening TaskEventHub::open(const QString &taskId, const TaskScope &scope, qint64 lastEventId,
                                         std::unique_ptr<TaskEventSink> sink)
{
    KesProcess *task = m_tasks->find(taskId, scope);
    const auto launch = std::find_if(m_launches.begin(), m_launches.end(), [&](const Launch &candidate) {
        return candidate.taskId == taskId && scope.includes(candidate.origin);
    });
    if (!task && launch == m_launches.end())
        return Opening::UnknownTask;
    if (streamsOf(task, task ? nullptr : launch->key) >= maximumStreamsPerTask) {
        logWarn() << "Too many event streams for taskId:" << taskId;
        return Opening::TooManyStreams;
    }
    auto stream = std::make_unique<Stream>();
    stream->sink = std::move(sink);
    stream->taskId = taskId;
    stream->scope = scope;
    stream->offset = lastEventId;
    stream->sink->begin();
    Stream &added = *stream;
    m_streams.push_back(std::move(stream));
    if (task) {
        attach(added, task);
        if (added.done)
            sweep();
    } else {
        // On its way: where it is now, then what comes.
        added.launch = launch->key;
        added.sink->send({TaskEvent::Progress, progressData(launch->last)});
    }
    return Opening::Opened;
}

int TaskEventHub::streamsOf(const KesProcess *task, const QObject *launch) const
{
    return int(std::count_if(m_streams.begin(), m_streams.end(), [&](const auto &stream) {
        return !stream->done && stream->sink->isOpen()
            && (task ? stream->task == task : stream->launch == launch);
    }));
}

void TaskEventHub::attach(Stream &stream, KesProcess *task)
{
    stream.launch = nullptr;
    stream.task = task;
    if (stream.offset < 0) {
        // As much as a status shows, from the start of a character.
        const qint64 size = QFileInfo(task->stdoutFileName()).size();
        stream.offset = std::max<qint64>(0, size - TaskTable::statusOutputLimit);
        if (stream.offset > 0) {
            QFile file(task->stdoutFileName());
            if (file.open(QIODevice::ReadOnly) && file.seek(stream.offset)) {
                const QByteArray head = file.read(3);
                int skip = 0;
                while (skip < head.size() && isContinuationByte(head.at(skip)))
                    ++skip;
                stream.offset += skip;
            }
        }
    }
    watchOutputs();
    follow(stream);
}

bool TaskEventHub::follow(Stream &stream)
{
    if (stream.done)
        return false;
    KesProcess *task = stream.task;
    if (!task) {
        // Forgotten before its end was seen here (the table's tick came first).
        finish(stream);
        return false;
    }
    const bool ended = task->isTerminated();
    sendOutput(stream, ended);
    const QJsonObject state = stateOf(*task);
    if (state != stream.lastState) {
        stream.lastState = state;
        stream.sink->send({TaskEvent::State, state});
    }
    if (ended) {
        finish(stream);
        return false;
    }
    return true;
}

void TaskEventHub::sendOutput(Stream &stream, bool final)
{
    QFile file(stream.task->stdoutFileName());
    if (!file.open(QIODevice::ReadOnly))
        return;
    const qint64 size = file.size();
    // An offset past the end (another file of that name before) goes on from the end.
    stream.offset = std::min(stream.offset, size);
    while (stream.offset < size) {
        if (!file.seek(stream.offset))
            return;
        QByteArray bytes = file.read(std::min<qint64>(size - stream.offset, maximumOutputEvent));
        if (bytes.isEmpty())
            return;
        // A character still being written waits for its last bytes, unless nothing more can come.
        const bool atEnd = stream.offset + bytes.size() >= size;
        const int length = final && atEnd ? bytes.size() : completeUtf8Length(bytes);
        if (length == 0)
            return;
        bytes.truncate(length);
        stream.offset += length;
        QJsonObject data;
        data.insert(QStringLiteral("text"), QString::fromUtf8(bytes));
        stream.sink->send({TaskEvent::Output, data, stream.offset});
    }
}

void TaskEventHub::finish(Stream &stream)
{
    if (stream.done)
        return;
    stream.done = true;
    stream.sink->end();
}

void TaskEventHub::sweep()
{
    m_streams.erase(std::remove_if(m_streams.begin(), m_streams.end(),
                                   [](const auto &stream) { return stream->done || !stream->sink->isOpen(); }),
                    m_streams.end());
    watchOutputs();
}

// The output files of the followed tasks, once they exist (the watcher thread makes each as its
// process starts); no others.
void TaskEventHub::watchOutputs()
{
    QStringList wanted;
    for (const auto &stream : m_streams) {
        if (stream->task && !stream->done)
            wanted << stream->task->stdoutFileName();
    }
    const QStringList watched = m_outputs.files();
    for (const QString &path : watched) {
        if (!wanted.contains(path))
            m_outputs.removePath(path);
    }
    for (const QString &path : qAsConst(wanted)) {
        if (!watched.contains(path) && QFileInfo::exists(path))
            m_outputs.addPath(path);
    }
}

void TaskEventHub::outputChanged(const QString &path)
{
    for (const auto &stream : m_streams) {
        if (!stream->done && stream->task && stream->task->stdoutFileName() == path && stream->sink->isOpen())
            sendOutput(*stream, false);
    }
}

void TaskEventHub::refreshHeartbeats()
{
    sweep();
    const qint64 now = KesProcess::now();
    for (const auto &stream : m_streams) {
        if (stream->task)
            stream->task->lastHeartbeat = now;
    }
}

void TaskEventHub::update()
{
    for (const auto &stream : m_streams)
        follow(*stream);
    sweep();
}

void TaskEventHub::launchBegun(const QObject *key, const QString &taskId, const QString &origin)
{
    m_launches.push_back({key, taskId, origin, LaunchProgress()});
}

void TaskEventHub::launchProgress(const QObject *key, const LaunchProgress &progress)
{
    const auto launch = std::find_if(m_launches.begin(), m_launches.end(),
                                     [key](const Launch &candidate) { return candidate.key == key; });
    if (launch == m_launches.end())
        return;
    // The job sends its bytes at most four times a second, and the whole size at the end.
    launch->last = progress;
    for (const auto &stream : m_streams) {
        if (stream->launch == key && !stream->done)
            stream->sink->send({TaskEvent::Progress, progressData(progress)});
    }
}

void TaskEventHub::launchEnded(const QObject *key, int resultCode, const QString &resultText)
{
    const auto launch = std::find_if(m_launches.begin(), m_launches.end(),
                                     [key](const Launch &candidate) { return candidate.key == key; });
    if (launch == m_launches.end())
        return;
    const QString taskId = launch->taskId;
    m_launches.erase(launch);
    for (const auto &stream : m_streams) {
        if (stream->launch != key || stream->done)
            continue;
        KesProcess *task = resultCode == 0 ? m_tasks->find(taskId, stream->scope) : nullptr;
        if (task) {
            attach(*stream, task);
            continue;
        }
        QJsonObject data;
        data.insert(QStringLiteral("code"), resultCode);
        data.insert(QStringLiteral("msg"), resultText);
        stream->sink->send({TaskEvent::Failed, data});
        finish(*stream);
    }
    sweep();
}

QJsonObject TaskEventHub::progressData(const LaunchProgress &progress)
{
    QJsonObject data;
    data.insert(QStringLiteral("stage"), QLatin1String(stageName(progress.stage)));
    if (progress.bytesDone >= 0)
        data.insert(QStringLiteral("bytesDone"), progress.bytesDone);
    if (progress.bytesTotal >= 0)
        data.insert(QStringLiteral("bytesTotal"), progress.bytesTotal);
    return data;
}

} // namespace KesHelper
