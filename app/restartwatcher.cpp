#include "restartwatcher.h"

#include <QFileInfo>
#include <QProcess>

#include "logger.h"
#include "platform.h"

namespace KesHelper {

namespace {

// A new executable that needs longer than this to print its version is not taken.
constexpr int probeTimeoutMilliseconds = 10000;

} // namespace

RestartWatcher::RestartWatcher(const QString &executablePath, const QByteArray &runningIdentity, IdleCheck isIdle,
                               QObject *parent)
    : QObject(parent)
    , m_executablePath(executablePath)
    , m_runningIdentity(runningIdentity)
    , m_seenIdentity(runningIdentity)
    , m_isIdle(std::move(isIdle))
{
    m_settleTimer.setSingleShot(true);
    connect(&m_settleTimer, &QTimer::timeout, this, &RestartWatcher::probe);
    m_idleTimer.setInterval(idlePollMilliseconds);
    connect(&m_idleTimer, &QTimer::timeout, this, &RestartWatcher::checkIdle);
    // Installers and package managers put the new file in place by a rename in the folder, which
    // the folder's watch reports; the poll covers systems without such notifications.
    m_watcher.addPath(QFileInfo(m_executablePath).path());
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, &RestartWatcher::checkFile);
    m_pollTimer.setInterval(filePollMilliseconds);
    connect(&m_pollTimer, &QTimer::timeout, this, &RestartWatcher::checkFile);
    m_pollTimer.start();
    // A file replaced between the start of the process and now counts as well.
    checkFile();
}

RestartWatcher::~RestartWatcher()
{
    if (m_probe) {
        m_probe->disconnect(this);
        m_probe->kill();
        m_probe->waitForFinished(1000);
    }
}

void RestartWatcher::checkFile()
{
    if (m_state == State::Due)
        return;
    const QString folder = QFileInfo(m_executablePath).path();
    if (!m_watcher.directories().contains(folder))
        m_watcher.addPath(folder);

    const QByteArray identity = Platform::fileIdentity(m_executablePath);
    if (identity.isEmpty()) {
        // Removed (the package was removed, or an upgrade is between two steps): keep running.
        if (!m_removalLogged)
            logInfo() << "Executable file was removed:" << m_executablePath << "-- restart waits for a new one";
        m_removalLogged = true;
        return;
    }
    m_removalLogged = false;
    if (identity == m_seenIdentity) {
        // A file that was tried without success is tried again from time to time.
        if (m_state == State::Settling && !m_settleTimer.isActive())
            m_settleTimer.start(retryMilliseconds);
        // A refused one once it is safe (its owner took away the others' write permission).
        if (m_state == State::Refused && checkTrust()) {
            logInfo() << "New executable is safe to run now:" << m_executablePath;
            m_state = State::Settling;
            m_settleTimer.start(settleMilliseconds);
        }
        return;
    }
    if (identity == m_runningIdentity) {
        logInfo() << "Executable file is the running one again:" << m_executablePath;
        m_seenIdentity = identity;
        m_state = State::Watching;
        m_settleTimer.stop();
        m_idleTimer.stop();
        return;
    }
    logInfo() << "Executable file was replaced:" << m_executablePath;
    m_seenIdentity = identity;
    m_newVersion.clear();
    m_idleTimer.stop();
    m_refusal.clear();
    if (!checkTrust())
        return;
    // The file may still be followed by more files of the same upgrade: wait until it stays put.
    m_state = State::Settling;
    m_settleTimer.start(settleMilliseconds);
}

void RestartWatcher::probe()
{
    if (m_probe || !checkTrust())
        return;
    m_state = State::Probing;
    m_probe = new QProcess(this);
    m_probe->setProgram(m_executablePath);
    m_probe->setArguments({QStringLiteral("--version")});
    m_probe->setStandardInputFile(QProcess::nullDevice());
    connect(m_probe, &QProcess::finished, this, &RestartWatcher::probeFinished);
    connect(m_probe, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            probeFinished();
    });
    QTimer::singleShot(probeTimeoutMilliseconds, m_probe, [probe = m_probe] { probe->kill(); });
    m_probe->start();
}

void RestartWatcher::probeFinished()
{
    QProcess *probe = m_probe;
    if (!probe)
        return;
    m_probe = nullptr;
    probe->deleteLater();
    const QString output = QString::fromLocal8Bit(probe->readAllStandardOutput()).trimmed();
    const bool runs = probe->exitStatus() == QProcess::NormalExit && probe->exitCode() == 0
        && output.startsWith(QLatin1String("Kestrovia Helper "));
    // Changed again while it was tried: start over with the newer file.
    if (Platform::fileIdentity(m_executablePath) != m_seenIdentity) {
        m_state = State::Settling;
        checkFile();
        return;
    }
    if (!runs) {
        logWarn() << "New executable does not run yet:" << m_executablePath << "exit code" << probe->exitCode()
                  << QString::fromLocal8Bit(probe->readAllStandardError()).trimmed();
        m_state = State::Settling;
        m_settleTimer.start(retryMilliseconds);
        return;
    }
    m_newVersion = output;
    logInfo() << "New executable is" << output;
    m_state = State::WaitingForIdle;
    m_waitLogged = false;
    checkIdle();
}

void RestartWatcher::checkIdle()
{
    if (m_state != State::WaitingForIdle)
        return;
    if (!m_isIdle()) {
        if (!m_waitLogged)
            logInfo() << "Restart in place waits until no task is left";
        m_waitLogged = true;
        if (!m_idleTimer.isActive())
            m_idleTimer.start();
        return;
    }
    m_idleTimer.stop();
    if (!checkTrust())
        return;
    m_pollTimer.stop();
    m_state = State::Due;
    logInfo() << "No task left: restarting in place as" << m_newVersion;
    emit restartDue();
}

bool RestartWatcher::checkTrust()
{
    const QString problem = Platform::executableTrustProblem(m_executablePath);
    if (problem.isEmpty()) {
        m_refusal.clear();
        return true;
    }
    // Another user could have put the file there or changed it: running it, even for --version,
    // would run their program with this user's rights.
    if (problem != m_refusal)
        logWarn() << "New executable is not safe to run:" << m_executablePath << "--" << problem
                  << "-- no restart in place";
    m_refusal = problem;
    m_state = State::Refused;
    m_settleTimer.stop();
    m_idleTimer.stop();
    m_newVersion.clear();
    return false;
}

} // namespace KesHelper
