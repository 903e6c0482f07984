#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QStringList>
#include <QThread>

#include <cstdio>

#include "controlpanelopener.h"
#include "helperapp.h"
#include "instancelock.h"
#include "logger.h"
#include "paths.h"
#include "platform.h"
#include "statusclient.h"
#include "statusreport.h"

namespace {

// Exit code of a start that found a helper already running (the service unit does not restart it).
constexpr int alreadyRunningExitCode = 3;
// Exit code of a command line the helper does not understand.
constexpr int usageExitCode = 2;
// Exit code of --status when a helper runs but its API could not be asked.
constexpr int notAnsweringExitCode = 1;

// How long a helper asked to end may take before it is ended by force.
constexpr int endRunningGraceMilliseconds = 30000;

enum class CommandLineResult { Run, RunAndOpenControlPanel, Exit, UsageError };

const char controlPanelOption[] = "control-panel";

// Asks the running helper of this user and prints what it says: 0 when it answered, 3 when none
// runs (as a second start exits), 1 when one runs but could not be asked.
int printStatus(int argc, char *argv[], bool json)
{
    qputenv("QT_LOGGING_RULES", "qt.network.ssl.warning=false");
    QCoreApplication application(argc, argv);
    const KesHelper::StatusClient::Result result = KesHelper::StatusClient::ask();
    switch (result.outcome) {
    case KesHelper::StatusClient::Outcome::Answered:
        if (json)
            std::printf("%s", QJsonDocument(result.document).toJson(QJsonDocument::Indented).constData());
        else
            std::printf("%s", qPrintable(KesHelper::StatusReport::text(result.document)));
        return 0;
    case KesHelper::StatusClient::Outcome::NotRunning: {
        const QString text = QStringLiteral("Kestrovia Helper is not running for this user")
            + (result.problem.isEmpty() ? QString() : QStringLiteral(": ") + result.problem) + QStringLiteral(".\n");
        std::fprintf(json ? stderr : stdout, "%s", qPrintable(text));
        return alreadyRunningExitCode;
    }
    case KesHelper::StatusClient::Outcome::NotAnswering:
        std::fprintf(stderr, "Kestrovia Helper is running for this user (process %lld) but cannot be asked: %s.\n",
                     static_cast<long long>(result.pid), qPrintable(result.problem));
        return notAnsweringExitCode;
    }
    return notAnsweringExitCode;
}

// Ends the helper that runs for this user, in order, and waits until it has released its lock (at
// most 30 s, then by force): an installer's first step before it replaces or removes the files.
int endRunningHelper()
{
    KesHelper::InstanceLock lock;
    const KesHelper::InstanceLock::Result result = lock.acquire();
    if (result == KesHelper::InstanceLock::Result::Failed) {
        std::fprintf(stderr, "kestrovia-helper: cannot look at the instance lock: %s\n", qPrintable(lock.errorText()));
        return 1;
    }
    if (result == KesHelper::InstanceLock::Result::Acquired) {
        lock.release();
        std::printf("No helper runs for this user.\n");
        return 0;
    }
    const qint64 pid = lock.ownerProcessId();
    std::printf("Ending the running helper, process %lld.\n", static_cast<long long>(pid));
    std::fflush(stdout);
    KesHelper::Platform::askProcessToEnd(pid);
    QElapsedTimer clock;
    clock.start();
    bool forced = false;
    for (;;) {
        const KesHelper::InstanceLock::Result now = lock.acquire();
        if (now == KesHelper::InstanceLock::Result::Acquired) {
            lock.release();
            std::printf("The helper has ended.\n");
            return 0;
        }
        if (now == KesHelper::InstanceLock::Result::Failed)
            return 1;
        if (!forced && clock.elapsed() > endRunningGraceMilliseconds) {
            std::printf("The helper did not end in time: ending it by force.\n");
            KesHelper::Platform::killProcess(lock.ownerProcessId(), 1);
            forced = true;
        } else if (forced && clock.elapsed() > 2 * endRunningGraceMilliseconds) {
            std::fprintf(stderr, "kestrovia-helper: the running helper does not end\n");
            return 1;
        }
        QThread::msleep(100);
    }
}

// --version, --lock-file, --status and --help are answered before anything else happens: no log
// line, no settings, no change to the instance lock, so they are safe to run beside a running helper
// (the restart in place asks a new executable for its version this way). --end-running (an
// installer's) only takes the lock for a moment to see whether a helper holds it.
CommandLineResult handleCommandLine(int argc, char *argv[], int *exitCode)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Kestrovia Helper: the local API on 127.0.0.1 through which Kestrovia web applications start "
        "signed applications on this computer. Runs in the background until the session ends."));
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // Qt's own options (-platform and the like) are not taken: its environment variables do the same.
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Shows these options and exits."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Prints the version and the build number and exits."));
    const QCommandLineOption lockFile(QStringLiteral("lock-file"),
                                      QStringLiteral("Prints where the instance lock of this user is kept and exits."));
    const QCommandLineOption endRunning(
        QStringLiteral("end-running"),
        QStringLiteral("Ends the helper running for this user in order, waits until it has ended, and exits."));
    const QCommandLineOption controlPanel(
        QString::fromLatin1(controlPanelOption),
        QStringLiteral("Opens the control panel of this user's helper in the web browser, after starting the "
                       "helper when none runs."));
    const QCommandLineOption status(QStringLiteral("status"),
                                    QStringLiteral("Asks the running helper of this user and prints its state: version, "
                                                   "process, address, allowed origins, settings and where they come "
                                                   "from, the last update check, tasks and refused requests. Exits 0, "
                                                   "or 3 when no helper runs, 1 when it cannot be asked."));
    const QCommandLineOption json(QStringLiteral("json"), QStringLiteral("With --status: prints the state as JSON."));
    parser.addOption(help);
    parser.addOption(version);
    parser.addOption(lockFile);
    parser.addOption(endRunning);
    parser.addOption(controlPanel);
    parser.addOption(status);
    parser.addOption(json);
    if (!parser.parse(arguments)) {
        std::fprintf(stderr, "kestrovia-helper: %s\nTry 'kestrovia-helper --help' for the options.\n",
                     qPrintable(parser.errorText()));
        *exitCode = usageExitCode;
        return CommandLineResult::UsageError;
    }
    if (!parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr, "kestrovia-helper: unexpected argument '%s'\nTry 'kestrovia-helper --help' for the options.\n",
                     qPrintable(parser.positionalArguments().first()));
        *exitCode = usageExitCode;
        return CommandLineResult::UsageError;
    }
    if (parser.isSet(json) && !parser.isSet(status)) {
        std::fprintf(stderr, "kestrovia-helper: --json goes with --status\nTry 'kestrovia-helper --help' for the options.\n");
        *exitCode = usageExitCode;
        return CommandLineResult::UsageError;
    }
    if (parser.isSet(version)) {
        std::printf("%s\n", qPrintable(KesHelper::HelperApp::versionText()));
        *exitCode = 0;
        return CommandLineResult::Exit;
    }
    if (parser.isSet(lockFile)) {
        // The per-user installer finds a running helper through it: the same rule as the lock itself.
        const QString path = KesHelper::instanceLockFilePath();
        if (path.isEmpty()) {
            std::fprintf(stderr, "kestrovia-helper: no private folder for the instance lock "
                                 "(no XDG_RUNTIME_DIR of this user, no home folder)\n");
            *exitCode = 1;
            return CommandLineResult::Exit;
        }
        std::printf("%s\n", qPrintable(path));
        *exitCode = 0;
        return CommandLineResult::Exit;
    }
    if (parser.isSet(status)) {
        *exitCode = printStatus(argc, argv, parser.isSet(json));
        return CommandLineResult::Exit;
    }
    if (parser.isSet(endRunning)) {
        *exitCode = endRunningHelper();
        return CommandLineResult::Exit;
    }
    if (parser.isSet(help)) {
        // The help text names the program through the application object.
        QCoreApplication application(argc, argv);
        std::printf("%s", qPrintable(parser.helpText()));
        *exitCode = 0;
        return CommandLineResult::Exit;
    }
    return parser.isSet(controlPanel) ? CommandLineResult::RunAndOpenControlPanel : CommandLineResult::Run;
}

// The arguments a restart in place gives the new executable: the same, less the one that opened
// the control panel once.
QStringList restartArguments(const QStringList &arguments)
{
    QStringList kept = arguments;
    kept.removeAll(QLatin1String("--") + QLatin1String(controlPanelOption));
    kept.removeAll(QLatin1String("-") + QLatin1String(controlPanelOption));
    return kept;
}

} // namespace

int main(int argc, char *argv[])
{
    using KesHelper::HelperApp;

    KesHelper::Platform::catchTerminationSignals();
    int commandLineExitCode = 0;
    const CommandLineResult command = handleCommandLine(argc, argv, &commandLineExitCode);
    if (command != CommandLineResult::Run && command != CommandLineResult::RunAndOpenControlPanel)
        return commandLineExitCode;
    const bool openControlPanel = command == CommandLineResult::RunAndOpenControlPanel;

    HelperApp::setProcessIdentity();
    // Qt refuses to run set-user-id by default because its environment variables (plugin paths and
    // ours) would then act with another user's rights; the helper never needs that.
    QCoreApplication::setSetuidAllowed(false);
    qputenv("QT_LOGGING_RULES", "qt.network.ssl.warning=false");
    KesHelper::Platform::prepareGuiEnvironment();

    HelperApp app(argc, argv);
    KesHelper::InstanceLock instanceLock;
    switch (instanceLock.acquire()) {
    case KesHelper::InstanceLock::Result::Acquired:
        break;
    case KesHelper::InstanceLock::Result::HeldByAnother:
        if (openControlPanel)
            return KesHelper::ControlPanelOpener::openRunning(instanceLock.ownerProcessId());
        KesHelper::logError() << "Kestrovia Helper is already running for this user, process"
                              << int(instanceLock.ownerProcessId()) << "holds" << instanceLock.fileName()
                              << "-- exiting";
        std::fprintf(stderr, "Kestrovia Helper is already running for this user (process %lld).\n",
                     static_cast<long long>(instanceLock.ownerProcessId()));
        return alreadyRunningExitCode;
    case KesHelper::InstanceLock::Result::Failed:
        KesHelper::logError() << "Cannot take the instance lock:" << instanceLock.errorText() << "-- exiting";
        std::fprintf(stderr, "Kestrovia Helper cannot take its instance lock: %s.\n",
                     qPrintable(instanceLock.errorText()));
        return 1;
    }
    KesHelper::Platform::quitOnTerminationSignals();
    if (openControlPanel)
        app.openControlPanelWhenListening();
    app.init();
    const int exitCode = app.exec();
    app.shutDown();
    if (app.restartRequested()) {
        // The listener is closed (shutDown); the lock goes next, so the new executable finds both free.
        const QString program = app.restartProgram();
        instanceLock.release();
        KesHelper::logInfo() << "Restarting in place:" << program;
        KesHelper::Platform::replaceProcess(program, restartArguments(app.arguments()));
        KesHelper::logError() << "Restart in place failed:" << program << "-- exiting";
        return 1;
    }
    return exitCode;
}
