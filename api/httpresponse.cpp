#include "httpresponse.h"

namespace KesHelper {

HttpResponse &HttpResponse::addHeader(const QByteArray &name, const QByteArray &value)
{
    headers.append({name, value});
    return *this;
}

QByteArray HttpResponse::reasonPhrase(int status)
{
    switch (status) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 408:
        return "Request Timeout";
    case 413:
        return "Payload Too Large";
    case 431:
        return "Request Header Fields Too Large";
    default:
        return "Server Error";
    }
}

QByteArray HttpResponse::serialize(bool chunksAllowed) const
{
    QByteArray wire;
    wire.reserve(160 + body.size());
    wire += "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    for (const auto &header : headers)
        wire += header.first + ": " + header.second + "\r\n";
    if (framing == Body::Sized) {
        wire += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
        wire += body;
    } else if (!chunksAllowed) {
        wire += "\r\n";
        wire += body;
    } else {
        wire += "Transfer-Encoding: chunked\r\n\r\n";
        if (!body.isEmpty())
            wire += QByteArray::number(body.size(), 16).toUpper() + "\r\n" + body + "\r\n";
        wire += "0\r\n\r\n";
    }
    return wire;
}

} // namespace KesHelper
