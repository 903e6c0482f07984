#include "console.h"

#include <QMutex>
#include <QRegularExpression>

#include <cstdio>

#include "logger.h"

namespace KesHelper {

namespace {

QMutex s_lock;
QStringList s_errors;
bool s_verbose = false;

void write(std::FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

// "2024-01-01 12:00:00.000 ERROR: text " without its time stamp, tag and trailing space.
QString messageOf(const QString &line)
{
    static const QRegularExpression head(QStringLiteral("^\\S+ \\S+ [A-Z]+: "));
    QString message = line;
    message.remove(head);
    return message.trimmed();
}

} // namespace

void Console::out(const QString &text)
{
    write(stdout, text);
}

void Console::err(const QString &text)
{
    write(stderr, text);
}

void Console::outRaw(const QByteArray &bytes)
{
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

void Console::captureLog(bool verbose)
{
    s_verbose = verbose;
    Logger::redirect(
        [](const QString &line, int level) {
            // The failures are the checks' reasons; warnings have no check to tell them.
            if (s_verbose)
                write(stderr, line);
            else if (level == LogWarn)
                write(stderr, QLatin1String("warning: ") + messageOf(line));
            if (level <= LogError) {
                const QMutexLocker locker(&s_lock);
                s_errors.append(messageOf(line));
            }
        },
        verbose ? LogDebug : LogWarn);
}

QStringList Console::takeLoggedErrors()
{
    const QMutexLocker locker(&s_lock);
    QStringList errors;
    errors.swap(s_errors);
    return errors;
}

} // namespace KesHelper
