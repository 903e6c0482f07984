#include "logger.h"

#include <algorithm>

#include <QDateTime>
#include <QFile>
#include <QTextStream>
#include <QThread>
#include <QtDebug>

#include "paths.h"
#include "platform.h"
#include "settings.h"

namespace KesHelper {

namespace {

Q_GLOBAL_STATIC(Logger, s_logger)

// Set once, before the logger exists.
Logger::Sink s_sink;
int s_sinkLevel = LogOff;

const char *levelTag(int level)
{
    switch (level) {
    case LogFatal:
        return "FATAL: ";
    case LogError:
        return "ERROR: ";
    case LogWarn:
        return "WARN: ";
    case LogInfo:
        return "INFO: ";
    case LogDebug:
        return "DEBUG: ";
    case LogTrace:
        return "TRACE: ";
    default:
        return "";
    }
}

std::unique_ptr<QTextStream> streamOn(QFile *file)
{
    auto stream = std::make_unique<QTextStream>(file);
    stream->setCodec("UTF-8");
    return stream;
}

// A character that could end the line or move the terminal's cursor where a reader sees the log:
// controls (C0, DEL, C1) and the Unicode line and paragraph separators.
bool needsEscape(QChar c)
{
    const ushort code = c.unicode();
    return code < 0x20 || (code >= 0x7f && code <= 0x9f) || code == 0x2028 || code == 0x2029;
}

// Items come from pages, manifests, feeds and archives: a line feed or an escape sequence in one
// must not forge a line of its own. Texts without such characters are appended unchanged.
void appendEscaped(QString &text, const QString &item)
{
    if (std::none_of(item.begin(), item.end(), needsEscape)) {
        text += item;
        return;
    }
    text.reserve(text.size() + item.size() + 16);
    for (const QChar c : item) {
        if (!needsEscape(c)) {
            text += c;
            continue;
        }
        switch (c.unicode()) {
        case '\n':
            text += QLatin1String("\\n");
            break;
        case '\r':
            text += QLatin1String("\\r");
            break;
        case '\t':
            text += QLatin1String("\\t");
            break;
        default:
            if (c.unicode() < 0x100)
                text += QLatin1String("\\x") + QString::number(c.unicode(), 16).rightJustified(2, QLatin1Char('0'));
            else
                text += QLatin1String("\\u") + QString::number(c.unicode(), 16).rightJustified(4, QLatin1Char('0'));
        }
    }
}

constexpr QIODevice::OpenMode appendMode = QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text
    | QIODevice::Unbuffered;
constexpr QIODevice::OpenMode truncateMode = QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text
    | QIODevice::Unbuffered;

} // namespace

Logger::Logger()
{
    if (s_sink)
        setLevel(s_sinkLevel);
    else
        init();
}

Logger::~Logger()
{
    // Threads that outlive the exit (the watchers of the tasks let go at shutdown) may be writing a
    // line right now: the file goes only between their lines, and later lines find none.
    m_level = LogOff;
    const std::lock_guard<std::mutex> locker(m_lock);
    m_stream.reset();
    if (m_file)
        m_file->close();
    m_file.reset();
}

Logger *Logger::instance()
{
    return s_logger();
}

void Logger::redirect(Sink sink, int level)
{
    s_sink = std::move(sink);
    s_sinkLevel = level;
    if (s_logger.exists())
        s_logger->setLevel(level);
}

void Logger::init()
{
    if (m_file) {
        qCritical("Init() was already called");
        return;
    }
    const Settings settings;
    setLevel(settings.logLevel());
    // The log tells what pages asked for: this user's alone, in a folder of this user alone. The
    // maker folder is ours; a folder an administrator named keeps its mode.
    Platform::makeOwnerOnlyFolder(logDirectory(), settings.alternateLogPath().isNull());
    const QString path = logFilePath();
    Platform::makeOwnerOnlyFile(path);
    m_file = std::make_unique<QFile>(path);
    if (m_file->open(appendMode))
        m_stream = streamOn(m_file.get());
    else
        qCritical("ERROR: Opening qFile: %d", int(m_file->error()));
}

void Logger::write(const QString &text, int level)
{
    if (level > m_level.load(std::memory_order_relaxed))
        return;
    const std::lock_guard<std::mutex> locker(m_lock);
    if (s_sink) {
        s_sink(text, level);
        return;
    }
    if (m_stream) {
        *m_stream << text << '\n';
        m_stream->flush();
        if (level <= LogWarn)
            qCritical().noquote() << text;
    }
    // Looking at the file costs system calls; once per hundred lines is enough, and the first line
    // rotates a log left oversized by an earlier run.
    if (m_file && ++m_writeCounter % 100 == 1)
        checkFile();
}

void Logger::checkFile()
{
    // Another process of this user rotated the log (a second start logs before it finds the
    // instance lock taken): the file open here is now the backup, which is left as it is.
    const QByteArray openIdentity = Platform::openFileIdentity(m_file->handle());
    if (!openIdentity.isEmpty() && openIdentity != Platform::fileIdentity(m_file->fileName())) {
        m_file->close();
        Platform::makeOwnerOnlyFile(m_file->fileName());
        if (m_file->open(appendMode))
            m_stream = streamOn(m_file.get());
        return;
    }
    if (m_file->size() > rotationThreshold)
        rotate();
}

void Logger::rotate()
{
    const QString path = m_file->fileName();
    const QString backup = path + QLatin1String(".prv");
    m_file->close();
    if (QFile::exists(backup))
        QFile::remove(backup);
    // Renamed rather than copied: a copy can fail half-way (a full disk), and the log's content
    // must never be lost. Without a backup the log goes on growing until one can be made.
    const bool renamed = QFile::rename(path, backup);
    if (!renamed)
        qCritical("ERROR: Failed to make a backup copy of existing log");
    Platform::makeOwnerOnlyFile(path);
    if (m_file->open(renamed ? truncateMode : appendMode))
        m_stream = streamOn(m_file.get());
}

void Logger::setLevel(int level)
{
    if (level >= LogOff && level <= LogTrace)
        m_level = level;
}

LogLine::LogLine(int level)
    : m_level(level)
{
    // Lines the level filter drops cost no formatting.
    Logger *logger = Logger::instance();
    m_active = logger && level <= logger->level();
    if (m_active) {
        m_text = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")) + QLatin1Char(' ')
            + QLatin1String(levelTag(level));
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
    if (m_active) {
        appendEscaped(m_text, item);
        m_text += QLatin1Char(' ');
    }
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

QString withVisibleControls(const QString &text)
{
    QString visible;
    appendEscaped(visible, text);
    return visible;
}

} // namespace KesHelper
