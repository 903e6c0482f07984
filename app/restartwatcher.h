#pragma once

#include <QByteArray>
#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

class QProcess;

namespace KesHelper {

// Notices that the helper's executable file was replaced (a package upgrade or an installer put a
// new file under its name) and says when the helper may restart itself in place: once the new file
// has stayed unchanged for a moment, answers --version (so its libraries load), and the helper is
// idle. Until then the helper goes on serving. A file that another user could have put there or
// changed (Platform::executableTrustProblem) is never run, not even to ask for its version.
class RestartWatcher final : public QObject
{
    Q_OBJECT

public:
    // Whether nothing a page can see would be lost by a restart now (no task in the table, no
    // launch on its way).
    using IdleCheck = std::function<bool()>;

    // runningIdentity: Platform::fileIdentity of the file the process was started from.
    RestartWatcher(const QString &executablePath, const QByteArray &runningIdentity, IdleCheck isIdle,
                   QObject *parent = nullptr);
    ~RestartWatcher() override;
    Q_DISABLE_COPY(RestartWatcher)

    QString executablePath() const { return m_executablePath; }
    // What the new executable answered to --version; empty until it did.
    QString newVersion() const { return m_newVersion; }

    // How long the new file must stay unchanged before it is tried, and how often a file that did not
    // run yet is tried again (a package upgrade may still be unpacking its libraries).
    static constexpr int settleMilliseconds = 1500;
    static constexpr int retryMilliseconds = 10000;
    // How often the idle check is repeated while tasks remain, and the file looked at without news
    // of the folder.
    static constexpr int idlePollMilliseconds = 1000;
    static constexpr int filePollMilliseconds = 10000;

signals:
    // Time to restart: the new executable is ready and the helper idle. Emitted once.
    void restartDue();

private:
    enum class State { Watching, Settling, Refused, Probing, WaitingForIdle, Due };

    void checkFile();
    void probe();
    void probeFinished();
    void checkIdle();
    // False (and the state Refused, with a warning the first time) when the file may not be run.
    bool checkTrust();

    QString m_executablePath;
    QByteArray m_runningIdentity;
    QByteArray m_seenIdentity;
    IdleCheck m_isIdle;
    State m_state = State::Watching;
    QFileSystemWatcher m_watcher;
    QTimer m_settleTimer;
    QTimer m_idleTimer;
    QTimer m_pollTimer;
    QProcess *m_probe = nullptr;
    QString m_newVersion;
    QString m_refusal;
    bool m_removalLogged = false;
    bool m_waitLogged = false;
};

} // namespace KesHelper
