#pragma once

#include <QString>

namespace KesHelper {

// Exit codes of kestrovia-publish.
enum ToolExitCode {
    ExitOk = 0,
    ExitCheckFailed = 1, // a check failed, or a file could not be read or written
    ExitUsage = 2, // the command line is wrong
    ExitInterrupted = 130, // a launch stopped by Ctrl-C (SIGINT), as shells count it
};

// The outcome of one step of a subcommand: ok, or the failure's text for the user.
struct ToolResult
{
    bool ok = true;
    QString error;

    static ToolResult success() { return {}; }
    static ToolResult failure(const QString &error) { return {false, error}; }
};

} // namespace KesHelper
