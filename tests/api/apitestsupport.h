#pragma once

#include <QEventLoop>
#include <QRegularExpression>
#include <QTimer>

#include <functional>
#include <QtTest>

#include "paths.h"

namespace ApiTest {

// Waits with a real event loop (no sleeping between checks), for tests whose every step needs a
// round trip through the test thread's event loop.
inline bool waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    if (condition())
        return true;
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (condition())
            loop.quit();
    });
    check.start(2);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    return condition();
}

inline QString logText()
{
    QFile file(KesHelper::logFilePath());
    // Text mode: the log's lines end with the platform's line end.
    return file.open(QIODevice::ReadOnly | QIODevice::Text) ? QString::fromUtf8(file.readAll()) : QString();
}

inline int countInLog(const QString &text)
{
    return logText().count(text);
}

// Waits for the next "Listening on port" line after the given number of such lines; its port.
inline quint16 waitForListening(int linesBefore, int timeoutMs = 10000)
{
    static const QRegularExpression line(QStringLiteral("INFO: Listening on port 127\\.0\\.0\\.1:(\\d+) \n"));
    QList<quint16> ports;
    (void)QTest::qWaitFor(
        [&] {
            ports.clear();
            auto matches = line.globalMatch(logText());
            while (matches.hasNext())
                ports.append(quint16(matches.next().captured(1).toUInt()));
            return ports.size() > linesBefore;
        },
        timeoutMs);
    return ports.size() > linesBefore ? ports.last() : 0;
}

inline int listeningLines()
{
    return countInLog(QStringLiteral("INFO: Listening on port "));
}

// The wire form of an answer with one chunk, as the API writes it.
inline QByteArray chunked(const QByteArray &head, const QByteArray &body)
{
    QByteArray wire = head + "Transfer-Encoding: chunked\r\n\r\n";
    if (!body.isEmpty())
        wire += QByteArray::number(body.size(), 16).toUpper() + "\r\n" + body + "\r\n";
    return wire + "0\r\n\r\n";
}

} // namespace ApiTest
