#pragma once

#include <QString>

#include <memory>

namespace KesHelper {

struct CrashHandlerState;

// The process's crash handler: catches SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT on an alternate
// stack, writes a minidump named "<guid>.dmp" into the dump folder and then lets the crash go on,
// so the process still ends with the signal. The dump appears under its name only once it is
// complete. At most one instance exists at a time; its handlers stay installed for its lifetime.
class CrashSignalHandler final
{
public:
    explicit CrashSignalHandler(const QString &dumpFolder);
    // Restores the handlers (and, in the thread that installed it, the alternate stack) found before.
    ~CrashSignalHandler();
    Q_DISABLE_COPY(CrashSignalHandler)

    // Dumps written from now on go to this folder, under a new GUID.
    void setDumpFolder(const QString &dumpFolder);
    // Where the next dump goes; empty when the folder's path is too long for the handler.
    QString dumpPath() const;

    static bool isInstalled();

private:
    std::unique_ptr<CrashHandlerState> m_state;
};

} // namespace KesHelper
