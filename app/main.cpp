#include <cstdio>

#include "app/helperapp.h"
#include "app/instancelock.h"
#include "app/logger.h"
#include "app/platform.h"

namespace {

// Exit code of a start that found a helper already running (the service unit does not restart it).
constexpr int alreadyRunningExitCode = 3;

} // namespace

int main(int argc, char *argv[])
{
    using KesHelper::HelperApp;

    KesHelper::Platform::catchTerminationSignals();
    HelperApp::setProcessIdentity();
    // Qt refuses to run set-user-id by default because its environment variables (plugin paths and
    // ours) would then act with another user's rights; the helper never needs that.
    QCoreApplication::setSetuidAllowed(false);
    qputenv("QT_LOGGING_RULES", "qt.network.ssl.warning=false");
    KesHelper::Platform::prepareGuiEnvironment();

    HelperApp app(argc, argv);
    KesHelper::InstanceLock instanceLock;
    if (!instanceLock.acquire()) {
        KesHelper::logError() << "Kestrovia Helper is already running for this user, process"
                              << int(instanceLock.ownerProcessId()) << "holds" << instanceLock.fileName()
                              << "-- exiting";
        std::fprintf(stderr, "Kestrovia Helper is already running for this user (process %lld).\n",
                     static_cast<long long>(instanceLock.ownerProcessId()));
        return alreadyRunningExitCode;
    }
    KesHelper::Platform::quitOnTerminationSignals();
    int exitCode = 0;
    if (app.init()) {
        exitCode = app.exec();
        app.quit();
    }
    return exitCode;
}
