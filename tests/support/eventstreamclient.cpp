#include "eventstreamclient.h"

#include <QJsonDocument>
#include <QTest>

namespace HelperTest {

QJsonObject ServerSentEvent::json() const
{
    return QJsonDocument::fromJson(data).object();
}

bool EventStreamClient::open(quint16 port, const QByteArray &target, const QByteArray &headers, int timeoutMs)
{
    connect(&m_socket, &QTcpSocket::readyRead, this, &EventStreamClient::read);
    connect(&m_socket, &QTcpSocket::disconnected, this, [this] {
        read();
        m_ended = true;
    });
    m_socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!m_socket.waitForConnected(timeoutMs))
        return false;
    m_socket.write("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n" + headers
                   + "Accept: text/event-stream\r\n\r\n");
    return waitFor([this] { return m_status != 0; }, timeoutMs);
}

bool EventStreamClient::waitFor(const std::function<bool()> &condition, int timeoutMs)
{
    return QTest::qWaitFor(condition, timeoutMs);
}

int EventStreamClient::waitForEvent(const QByteArray &name, int from, int timeoutMs)
{
    int found = -1;
    (void)waitFor(
        [&] {
            for (int i = from; i < m_events.size(); ++i) {
                if (m_events.at(i).name == name) {
                    found = i;
                    return true;
                }
            }
            return false;
        },
        timeoutMs);
    return found;
}

QString EventStreamClient::output() const
{
    QString text;
    for (const ServerSentEvent &event : m_events) {
        if (event.name == "output")
            text += event.json().value(QStringLiteral("text")).toString();
    }
    return text;
}

void EventStreamClient::read()
{
    if (m_socket.isOpen())
        m_raw += m_socket.readAll();
    if (m_status == 0) {
        const int end = m_raw.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        m_head = m_raw.left(end + 4);
        m_raw.remove(0, end + 4);
        m_status = m_head.mid(9, 3).toInt();
        m_chunked = m_head.toLower().contains("transfer-encoding: chunked");
    }
    parseBody();
    parseEvents();
}

void EventStreamClient::parseBody()
{
    if (!m_chunked) {
        m_body += m_raw;
        m_raw.clear();
        return;
    }
    while (!m_ended) {
        const int lineEnd = m_raw.indexOf("\r\n");
        if (lineEnd < 0)
            return;
        bool valid = false;
        const int size = m_raw.left(lineEnd).toInt(&valid, 16);
        if (!valid)
            return;
        if (size == 0) {
            m_ended = true;
            m_raw.clear();
            return;
        }
        if (m_raw.size() < lineEnd + 2 + size + 2)
            return;
        m_body += m_raw.mid(lineEnd + 2, size);
        m_raw.remove(0, lineEnd + 2 + size + 2);
    }
}

void EventStreamClient::parseEvents()
{
    if (!m_head.contains("text/event-stream"))
        return;
    // An event ends with an empty line; the stream's lines end with LF.
    for (;;) {
        const int end = m_body.indexOf("\n\n", m_parsed);
        if (end < 0)
            return;
        const QByteArray block = m_body.mid(m_parsed, end - m_parsed);
        m_parsed = end + 2;
        ServerSentEvent event;
        bool any = false;
        for (const QByteArray &line : block.split('\n')) {
            if (line.startsWith(':')) {
                ++m_comments;
                continue;
            }
            const int colon = line.indexOf(':');
            const QByteArray field = colon < 0 ? line : line.left(colon);
            QByteArray value = colon < 0 ? QByteArray() : line.mid(colon + 1);
            if (value.startsWith(' '))
                value.remove(0, 1);
            any = true;
            if (field == "event")
                event.name = value;
            else if (field == "data")
                event.data += (event.data.isEmpty() ? QByteArray() : QByteArray("\n")) + value;
            else if (field == "id") {
                m_lastId = value;
                event.hasId = true;
            }
        }
        if (!any)
            continue;
        if (event.name.isEmpty())
            event.name = "message";
        event.id = m_lastId;
        m_events.append(event);
    }
}

} // namespace HelperTest
