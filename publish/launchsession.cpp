#include "launchsession.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QUrl>

#include <atomic>
#include <csignal>

#include "console.h"
#include "helperclient.h"
#include "portrange.h"
#include "toolresult.h"

namespace KesHelper {

namespace {

std::atomic<int> s_interrupts {0};
static_assert(std::atomic<int>::is_always_lock_free, "counted in a signal handler");

void countInterrupt(int)
{
    s_interrupts.fetch_add(1);
}

void catchInterrupts()
{
    struct sigaction action
    {
    };
    action.sa_handler = countInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
}

QByteArray formField(const char *name, const QString &value)
{
    // Every reserved character encoded: the helper reads "+" as a space.
    return QByteArray(name) + '=' + QUrl::toPercentEncoding(value);
}

// The part of the output not printed yet. A task's status carries the last 1 MiB of its output:
// once the output is longer, the text moves, and it is found again by its end.
QString unseenOutput(const QString &previous, const QString &current)
{
    if (current.startsWith(previous))
        return current.mid(previous.size());
    const QString tail = previous.right(4096);
    const int at = current.lastIndexOf(tail);
    if (at >= 0)
        return current.mid(at + tail.size());
    return QStringLiteral("\n[... output skipped ...]\n") + current;
}

} // namespace

int LaunchSession::run(const Options &options)
{
    catchInterrupts();
    QStringList notes;
    const PortRange range = PortRange::fromEnvironment();
    const HelperClient::Address helper = HelperClient::find(range, &notes);
    for (const QString &note : qAsConst(notes))
        Console::err(QLatin1String("note: ") + note);
    if (!helper.isValid()) {
        Console::err(QStringLiteral("kestrovia-publish launch: no helper of this user answers on 127.0.0.1:%1..%2 "
                                    "(is kestrovia-helper running?)")
                         .arg(range.first)
                         .arg(range.last));
        return ExitCheckFailed;
    }
    Console::err(
        QStringLiteral("helper: Kestrovia Helper %1 (build %2) at %3").arg(helper.version, helper.build, helper.url()));
    Console::err(QStringLiteral("launch: %1 from %2 as task %3").arg(options.app, options.manifestUrl, options.taskId));

    const QByteArray form = formField("url", options.manifestUrl) + '&' + formField("app", options.app) + '&'
        + formField("cla", options.arguments.join(QLatin1Char(' '))) + '&' + formField("taskId", options.taskId) + '&'
        + formField("heartbeat", QString::number(options.heartbeat));
    // Held by the helper until the package is downloaded, verified and started.
    const HelperClient::Answer launched = HelperClient::exchange(helper, "POST", "/api/v1/launch", form,
                                                                 [] { return s_interrupts.load() == 0; });
    if (s_interrupts.load() > 0) {
        Console::err(QStringLiteral("launch: stopped before the helper answered; a task it still starts ends once "
                                    "its heartbeat of %1 s has lapsed")
                         .arg(options.heartbeat));
        return ExitInterrupted;
    }
    if (!launched.ok()) {
        Console::err(QStringLiteral("launch: %1").arg(launched.error));
        return ExitCheckFailed;
    }
    const QJsonObject data = QJsonDocument::fromJson(launched.body).object().value(QLatin1String("data")).toObject();
    if (!data.contains(QLatin1String("code"))) {
        Console::err(QStringLiteral("launch: the helper answered %1: %2")
                         .arg(launched.status)
                         .arg(QString::fromUtf8(launched.body).trimmed()));
        return ExitCheckFailed;
    }
    const int code = data.value(QLatin1String("code")).toInt();
    if (code != 0) {
        Console::err(QStringLiteral("launch: result %1 %2").arg(code).arg(data.value(QLatin1String("msg")).toString()));
        Console::err(QStringLiteral("launch: `kestrovia-publish verify %1 --app %2` tells why")
                         .arg(options.manifestUrl, options.app));
        return ExitCheckFailed;
    }
    Console::err(
        QStringLiteral("launch: result 0: task %1 started").arg(data.value(QLatin1String("taskId")).toString()));

    const QByteArray statusPath = "/api/v1/tasks/" + QUrl::toPercentEncoding(options.taskId);
    const int interval = qMin(1000, options.heartbeat * 1000 / 2);
    QString printed;
    bool announcedRun = false;
    bool stopping = false;
    int failures = 0;
    for (;;) {
        if (s_interrupts.load() > 1) {
            Console::err(QStringLiteral("task: left to the helper, which ends it once its heartbeat has lapsed"));
            return ExitInterrupted;
        }
        if (s_interrupts.load() == 1 && !stopping) {
            stopping = true;
            Console::err(QStringLiteral("task: stopping: no more heartbeats; the helper ends the task once its "
                                        "heartbeat of %1 s has lapsed (Ctrl-C again to leave now)")
                             .arg(options.heartbeat));
        }
        // A status request that asks for the heartbeat keeps the task alive.
        const HelperClient::Answer status = HelperClient::exchange(helper, "GET",
                                                                   stopping ? statusPath : statusPath + "?heartbeat=1");
        if (!status.ok() || (status.status != 200 && status.status != 404)) {
            if (++failures >= 5) {
                Console::err(QStringLiteral("task: lost the helper: %1")
                                 .arg(status.ok() ? QStringLiteral("status %1").arg(status.status) : status.error));
                return ExitCheckFailed;
            }
        } else if (status.status == 404) {
            Console::err(QStringLiteral("task: the helper no longer lists task %1").arg(options.taskId));
            return ExitCheckFailed;
        } else {
            failures = 0;
            const QJsonObject task = QJsonDocument::fromJson(status.body).object();
            const QString output = task.value(QLatin1String("stdout")).toString();
            const QString unseen = unseenOutput(printed, output);
            if (!unseen.isEmpty())
                Console::outRaw(unseen.toUtf8());
            printed = output;
            if (task.value(QLatin1String("running")).toBool() && !announcedRun) {
                announcedRun = true;
                Console::err(QStringLiteral("task: running %1").arg(task.value(QLatin1String("filename")).toString()));
            }
            if (task.value(QLatin1String("terminated")).toBool()) {
                const bool lapsed = task.value(QLatin1String("heartbeatFailure")).toBool();
                if (stopping) {
                    Console::err(QStringLiteral("task: ended: the helper stopped it"));
                    return ExitInterrupted;
                }
                if (lapsed) {
                    Console::err(QStringLiteral("task: ended: the helper stopped it, its heartbeat had lapsed"));
                    return ExitCheckFailed;
                }
                Console::err(QStringLiteral("task: ended"));
                return ExitOk;
            }
        }
        QElapsedTimer waited;
        waited.start();
        const int interrupts = s_interrupts.load();
        while (waited.elapsed() < interval && s_interrupts.load() == interrupts)
            QThread::msleep(20);
    }
}

} // namespace KesHelper
