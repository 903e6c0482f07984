#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QTcpSocket>

#include <functional>

namespace HelperTest {

// One Server-Sent Event as a browser's EventSource takes it.
struct ServerSentEvent
{
    QByteArray name; // "message" when the event names none
    QByteArray data;
    QByteArray id; // the last event id after this event
    bool hasId = false; // this event carried an id field

    QJsonObject json() const;
};

// A client of an event stream over a real socket (plain HTTP/1.1): sends the request, reads the
// answer's head, then decodes its chunks and parses the events and comments as they come. Waits with
// the event loop running.
class EventStreamClient final : public QObject
{
    Q_OBJECT

public:
    EventStreamClient() = default;
    // The socket's last signals must not reach the members that are gone by then.
    ~EventStreamClient() override { disconnect(&m_socket, nullptr, this, nullptr); }

    // Connects and sends a GET of the target with the extra header lines; false when the head does
    // not come.
    [[nodiscard]] bool open(quint16 port, const QByteArray &target, const QByteArray &headers, int timeoutMs = 10000);
    int status() const { return m_status; }
    QByteArray head() const { return m_head; }
    // The body as it came, chunks decoded (for an answer that is no stream, its page).
    QByteArray body() const { return m_body; }

    QList<ServerSentEvent> events() const { return m_events; }
    int comments() const { return m_comments; }
    // The stream's end: the last chunk, or the connection closed.
    bool hasEnded() const { return m_ended; }
    bool isClosed() const { return m_socket.state() == QAbstractSocket::UnconnectedState; }
    // Waits until the condition holds; false after the timeout.
    bool waitFor(const std::function<bool()> &condition, int timeoutMs = 15000);
    // Waits for the first event of that name from the index on; its index, or -1.
    int waitForEvent(const QByteArray &name, int from = 0, int timeoutMs = 15000);
    // The text of all output events, joined.
    QString output() const;
    void close() { m_socket.abort(); }

private:
    void read();
    void parseBody();
    void parseEvents();

    QTcpSocket m_socket;
    QByteArray m_raw;
    QByteArray m_head;
    QByteArray m_body;
    int m_status = 0;
    bool m_chunked = false;
    bool m_ended = false;
    int m_parsed = 0; // bytes of m_body taken into events
    QByteArray m_lastId;
    QList<ServerSentEvent> m_events;
    int m_comments = 0;
};

} // namespace HelperTest
