#pragma once

#include <QUrl>

namespace KesHelper {

// Opens the control panel of this user's helper in the web browser: what
// "kestrovia-helper --control-panel" and the menu entry's "Open Control Panel" do.
class ControlPanelOpener final
{
public:
    // How long the helper that holds the instance lock may take to answer: it may still be starting.
    static constexpr int findTimeoutMs = 10000;

    // The panel of the helper that runs already (process helperProcessId): the first listener of
    // this user on the port range that answers the configuration document, over plain HTTP or
    // TLS. Says on the standard output or error what it did; returns the exit code.
    static int openRunning(qint64 helperProcessId);
    // Opens the address and says so; false (said on the standard error) when no browser started.
    static bool open(const QUrl &panelUrl);
};

} // namespace KesHelper
