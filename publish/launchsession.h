#pragma once

#include <QString>
#include <QStringList>

namespace KesHelper {

// One launch through the running helper of this user, as a page makes it: the launch request,
// then the task's status once a second, which also keeps its heartbeat, until the task has ended.
// Progress and the result code go to standard error, the task's output to standard output. The
// first Ctrl-C stops the heartbeats, so the helper ends the task once its heartbeat has lapsed
// (the API has no other way to stop a task), and the session waits for that; a second one leaves
// at once.
class LaunchSession final
{
public:
    struct Options
    {
        QString manifestUrl;
        QString app;
        QStringList arguments;
        QString taskId;
        int heartbeat = 5;
    };

    static constexpr int defaultHeartbeat = 5;
    static constexpr int minimumHeartbeat = 2;

    // The exit code: 0 when the task ran and ended, 1 when no helper answered, the launch failed or
    // the helper ended the task for a lapsed heartbeat, 130 after Ctrl-C.
    static int run(const Options &options);
};

} // namespace KesHelper
