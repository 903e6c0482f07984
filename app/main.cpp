#include "app/helperapp.h"
#include "app/platform.h"

int main(int argc, char *argv[])
{
    using KesHelper::HelperApp;

    HelperApp::setProcessIdentity();
    // Qt refuses to run set-user-id by default because its environment variables (plugin paths and
    // ours) would then act with another user's rights; the helper never needs that.
    QCoreApplication::setSetuidAllowed(false);
    qputenv("QT_LOGGING_RULES", "qt.network.ssl.warning=false");
    KesHelper::Platform::prepareGuiEnvironment();

    HelperApp app(argc, argv);
    KesHelper::Platform::quitOnTerminationSignals();
    int exitCode = 0;
    if (app.init()) {
        exitCode = app.exec();
        app.quit();
    }
    return exitCode;
}
