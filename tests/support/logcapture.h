#pragma once

#include <QString>
#include <QStringList>

namespace HelperTest {

// The lines a log file gained after this object was made: lets a test look for the lines of the
// step it exercises only.
class LogCapture final
{
public:
    explicit LogCapture(const QString &logFile);

    QStringList lines() const;
    // Lines that contain the text.
    QStringList lines(const QString &text) const;
    bool contains(const QString &text) const { return !lines(text).isEmpty(); }
    int count(const QString &text) const { return int(lines(text).size()); }
    // Starts over from the current end of the file.
    void reset();

private:
    QString m_logFile;
    qint64 m_start = 0;
};

} // namespace HelperTest
