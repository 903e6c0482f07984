#pragma once

#include <QByteArray>
#include <QPair>
#include <QVector>

namespace KesHelper {

// One answer as it goes on the wire: the status line, the headers in the order given, then the
// body, either as one chunk with the terminating chunk or with a Content-Length.
struct HttpResponse
{
    enum class Body {
        Chunked, // "Transfer-Encoding: chunked" (every API answer)
        Sized, // "Content-Length" (static files and transport errors)
    };

    int status = 200;
    QVector<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    Body framing = Body::Chunked;
    // Close the connection once the answer is written.
    bool closeConnection = false;

    HttpResponse &addHeader(const QByteArray &name, const QByteArray &value);

    // The reason phrases clients of the helper know ("Server Error" for 429, 500 and 503).
    static QByteArray reasonPhrase(int status);

    // The wire form. Clients that cannot take chunks (HTTP/1.0) get the body close-delimited.
    QByteArray serialize(bool chunksAllowed = true) const;
    // The status line and the headers alone, for an answer whose body follows in chunks (or, for
    // a client that cannot take chunks, until the connection ends).
    QByteArray serializeHead(bool chunksAllowed = true) const;
    // One chunk of such a body; the empty one ends it.
    static QByteArray chunk(const QByteArray &data);
};

} // namespace KesHelper
