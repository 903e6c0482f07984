#pragma once

#include <QByteArray>

#include <memory>

#include "httprequest.h"

namespace KesHelper {

// Turns the bytes of one connection into requests, one at a time (pipelined requests stay in the
// buffer until asked for). Independent of sockets, so the parsing can be driven from plain bytes.
class HttpRequestReader final
{
public:
    static constexpr int headLimit = 16 * 1024;
    static constexpr int bodyLimit = 64 * 1024;

    enum class Status {
        NeedMore, // no complete request yet
        Request, // a request was taken
        Error, // the bytes are no acceptable request; errorStatus() says how to answer
    };

    HttpRequestReader();
    ~HttpRequestReader();
    Q_DISABLE_COPY(HttpRequestReader)

    void append(const QByteArray &bytes);
    // Takes the next request from the buffer if it is complete.
    Status next(HttpRequest *request);

    // 400, 413 or 431 after an Error.
    int errorStatus() const { return m_errorStatus; }
    // True once per request whose head asks for "100-continue" while its body is still missing.
    bool takeContinueRequest();
    // Bytes of a request that has begun but is not complete.
    bool hasPartialRequest() const;
    // The current request's head has been read whole (its body may still be on its way).
    bool hasCompleteHead() const;
    // Bytes received and not yet taken by a request.
    qsizetype bufferedBytes() const { return m_buffer.size() - m_offset; }

private:
    class Parser;

    Status fail(int status);

    QByteArray m_buffer;
    // Start of the unread bytes: the buffer is compacted now and then, not after every request.
    int m_offset = 0;
    std::unique_ptr<Parser> m_parser;
    int m_errorStatus = 0;
    bool m_continueRequested = false;
    bool m_continueTaken = false;
};

} // namespace KesHelper
