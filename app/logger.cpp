/*
 * Writes log lines, filtered by level, to a file that is rotated when it grows too large. A
 * LogLine gathers the items streamed into it and hands the finished text to the one global Logger
 * when it is destroyed, so one statement makes one line. The Logger sets itself up on first use
 * and serialises writing and rotation with a mutex, so several threads can log at once.
 */
#include "logger.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTextStream>
#include <QThread>
#include <QtDebug>

#include "paths.h"
#include "settings.h"

namespace KesHelper {

namespace {

// Created on first use; once it is destroyed at exit, s_logger() returns null, which is why
// LogLine checks the pointer.
Q_GLOBAL_STATIC(Logger, s_logger)

const char *levelTag(int level)
{
    switch (level) {
    case LogFatal: return "FATAL: ";
    case LogError: return "ERROR: ";
    case LogWarn: return "WARN: ";
    case LogInfo: return "INFO: ";
    case LogDebug: return "DEBUG: ";
    case LogTrace: return "TRACE: ";
    default: return "";
    }
}

std::unique_ptr<QTextStream> streamOn(QFile *file)
{
    auto stream = std::make_unique<QTextStream>(file);
    stream->setCodec("UTF-8");
    return stream;
}

constexpr QIODevice::OpenMode appendMode = QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text
    | QIODevice::Unbuffered;
constexpr QIODevice::OpenMode truncateMode = QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text
    | QIODevice::Unbuffered;

} // namespace

Logger::Logger()
{
    init();
}

Logger::~Logger()
{
    // The stream holds a plain pointer to the file, so it has to go first.
    m_stream.reset();
    if (m_file)
        m_file->close();
    m_file.reset();
    m_level = LogOff;
}

Logger *Logger::instance()
{
    return s_logger();
}

void Logger::init()
{
    if (m_file) {
        qCritical("Init() was already called");
        return;
    }
    setLevel(Settings().logLevel());
    QDir().mkpath(logDirectory());
    m_file = std::make_unique<QFile>(logFilePath());
    // If opening fails, m_stream stays empty and write() skips the output, but m_file remains set
    // for its size check.
    if (m_file->open(appendMode))
        m_stream = streamOn(m_file.get());
    else
        qCritical("ERROR: Opening qFile: %d", int(m_file->error()));
}

void Logger::write(const QString &text, int level)
{
    // Smaller numbers are more severe, so a line passes when its level does not exceed the current
    // one.
    if (level > m_level.load(std::memory_order_relaxed))
        return;
    QMutexLocker locker(&m_lock);
    if (m_stream) {
        *m_stream << text << '\n';
        m_stream->flush();
        if (level <= LogWarn)
            qCritical().noquote() << text;
    }
    // Querying the size costs a system call; once per hundred lines is enough, and the first line
    // rotates a log left oversized by an earlier run.
    if (++m_writeCounter % 100 == 1 && m_file->size() > rotationThreshold)
        rotate();
}

// Call with m_lock held, as write() does. Keeps a single older generation, the .prv file.
void Logger::rotate()
{
    const QString path = m_file->fileName();
    const QString backup = path + QLatin1String(".prv");
    // QFile::copy() does not overwrite an existing file.
    if (QFile::exists(backup))
        QFile::remove(backup);
    if (!QFile::copy(path, backup))
        qCritical("ERROR: Failed to make a backup copy of existing log");
    // An open QFile cannot be opened again in another mode. No text is lost with the old stream,
    // as write() flushes after each line.
    m_file->close();
    if (m_file->open(truncateMode))
        m_stream = streamOn(m_file.get());
}

void Logger::setLevel(int level)
{
    // A value out of range is ignored and the previous level stays.
    if (level >= LogOff && level <= LogTrace)
        m_level = level;
}

LogLine::LogLine(int level)
    : m_level(level)
{
    // Lines the level filter drops cost no formatting.
    Logger *logger = Logger::instance();
    // Decided once per line: a level change while the line is being built does not revive it. The
    // time stamp is likewise that of construction, not of writing.
    m_active = logger && level <= logger->level();
    if (m_active) {
        m_text = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"))
            + QLatin1Char(' ') + QLatin1String(levelTag(level));
    }
}

LogLine::~LogLine()
{
    if (!m_active)
        return;
    if (Logger *logger = Logger::instance())
        logger->write(m_text, m_level);
}

LogLine &LogLine::operator<<(const QString &item)
{
    // Each item brings its own trailing space: "(" << 5 << ")" becomes "( 5 ) ".
    if (m_active)
        m_text += item + QLatin1Char(' ');
    return *this;
}

LogLine &LogLine::operator<<(const char *item)
{
    return *this << QString::fromUtf8(item);
}

LogLine &LogLine::operator<<(int item)
{
    return *this << QString::number(item);
}

LogLine &LogLine::operator<<(qint64 item)
{
    // Base 16, unlike the int overload: 255 is logged as ff.
    return *this << QString::number(item, 16);
}

LogLine &LogLine::operator<<(quint64 item)
{
    return *this << QString::number(item, 16);
}

quint64 currentThreadIdForLog()
{
    return quint64(quintptr(QThread::currentThreadId()));
}

} // namespace KesHelper
