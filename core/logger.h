#pragma once

#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class QFile;
class QTextStream;

namespace KesHelper {

enum LogLevel : int {
    LogOff = 0,
    LogFatal = 1,
    LogError = 2,
    LogWarn = 3,
    LogInfo = 4,
    LogDebug = 5,
    LogTrace = 6,
};

// The process-wide log file "helper.log" with one ".prv" backup generation. Lines are written
// whole under a lock and flushed at once, so they survive a crash and never interleave.
class Logger final
{
public:
    // Opens the log at logFilePath() with the configured level. The process uses instance();
    // separate instances exist only in tests.
    Logger();
    ~Logger();
    Q_DISABLE_COPY(Logger)

    // The process's logger, created on first use; null once it was destroyed at exit.
    static Logger *instance();

    // Where a program that is not the helper (the publishing tool, which runs the helper's own
    // checks) sends the lines, whole and with their level, at the level given. Set before the first
    // line: the helper's log file and settings are then never opened.
    using Sink = std::function<void(const QString &line, int level)>;
    static void redirect(Sink sink, int level);

    static constexpr qint64 rotationThreshold = 6291456;

    void init();
    void write(const QString &text, int level);
    // Accepts 0..6 only; other values are ignored.
    void setLevel(int level);
    int level() const { return m_level.load(std::memory_order_relaxed); }

private:
    void checkFile();
    void rotate();

    std::unique_ptr<QFile> m_file;
    std::unique_ptr<QTextStream> m_stream;
    std::atomic<int> m_level {LogOff};
    // A std::mutex, which ThreadSanitizer sees whole: a QMutex that has to wait does so inside Qt,
    // where it cannot see the hand-off.
    std::mutex m_lock;
    quint64 m_writeCounter = 0;
};

// One log line under construction: a time stamp and level tag, then items each followed by one
// space. The line is handed to the logger when it goes out of scope, usually at the end of the
// statement:  logInfo() << "Listening on port" << address;
// Control characters in an item are written as visible escapes (\r, \n, \t, \x1b, \u2028), so that
// a value from outside can never start a line of its own; other text is written as it is.
class LogLine final
{
public:
    explicit LogLine(int level);
    ~LogLine();
    Q_DISABLE_COPY(LogLine)

    LogLine &operator<<(const QString &item);
    LogLine &operator<<(const char *item);
    // Numbers in decimal.
    LogLine &operator<<(int item);
    // 64-bit values in lower-case hexadecimal, as used for thread ids.
    LogLine &operator<<(qint64 item);
    LogLine &operator<<(quint64 item);

private:
    QString m_text;
    int m_level;
    bool m_active;
};

inline LogLine logFatal()
{
    return LogLine(LogFatal);
}
inline LogLine logError()
{
    return LogLine(LogError);
}
inline LogLine logWarn()
{
    return LogLine(LogWarn);
}
inline LogLine logInfo()
{
    return LogLine(LogInfo);
}
inline LogLine logDebug()
{
    return LogLine(LogDebug);
}
inline LogLine logTrace()
{
    return LogLine(LogTrace);
}

// The calling thread's id, for log lines (written in hexadecimal).
quint64 currentThreadIdForLog();

// The text as a log item shows it: control characters written as visible escapes. For other
// output that shows values from outside on a terminal.
QString withVisibleControls(const QString &text);

} // namespace KesHelper
