#include "logcapture.h"

#include <QFile>

namespace HelperTest {

LogCapture::LogCapture(const QString &logFile)
    : m_logFile(logFile)
{
    reset();
}

void LogCapture::reset()
{
    QFile file(m_logFile);
    m_start = file.exists() ? file.size() : 0;
}

QStringList LogCapture::lines() const
{
    QFile file(m_logFile);
    // Text mode: the log's lines end with the platform's line end.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text) || !file.seek(m_start))
        return {};
    QStringList result = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    if (!result.isEmpty() && result.last().isEmpty())
        result.removeLast();
    return result;
}

QStringList LogCapture::lines(const QString &text) const
{
    return lines().filter(text);
}

} // namespace HelperTest
