#pragma once

#include <QUrl>

namespace KesHelper {

// Opens the control panel of this user's helper in the web browser: what
// "kestrovia-helper --control-panel" and the menu entry's "Open Control Panel" do.
class ControlPanelOpener final
{
public:
    // The panel of the helper that runs already (process helperProcessId): the listener its runtime
    // file names (the one --status asks), when that is a socket of this user and answers the
    // configuration document. The helper may still be starting: it is given controlPanelFind of
    // the timings. Says on the standard output or error what it did; returns the exit code.
    static int openRunning(qint64 helperProcessId);
    // Opens the address and says so; false (said on the standard error) when no browser started.
    static bool open(const QUrl &panelUrl);
};

} // namespace KesHelper
