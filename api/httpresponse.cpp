#include "httpresponse.h"

namespace KesHelper {

namespace {

const char *reasonOf(int status)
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

// Appends the decimal or upper-case hexadecimal digits of a number that is not negative.
void appendNumber(QByteArray &wire, qint64 number, int base)
{
    char digits[24];
    int start = int(sizeof digits);
    do {
        digits[--start] = "0123456789ABCDEF"[number % base];
        number /= base;
    } while (number > 0);
    wire.append(digits + start, int(sizeof digits) - start);
}

} // namespace

HttpResponse &HttpResponse::addHeader(const QByteArray &name, const QByteArray &value)
{
    headers.append({name, value});
    return *this;
}

QByteArray HttpResponse::reasonPhrase(int status)
{
    return QByteArray(reasonOf(status));
}

// Built in one buffer of the final size: this runs for every answer.
QByteArray HttpResponse::serialize(bool chunksAllowed) const
{
    const char *reason = reasonOf(status);
    int size = 96 + int(qstrlen(reason)) + body.size();
    for (const auto &header : headers)
        size += header.first.size() + header.second.size() + 4;
    QByteArray wire;
    wire.reserve(size);
    wire.append("HTTP/1.1 ");
    appendNumber(wire, status, 10);
    wire.append(' ');
    wire.append(reason);
    wire.append("\r\n");
    for (const auto &header : headers) {
        wire.append(header.first);
        wire.append(": ");
        wire.append(header.second);
        wire.append("\r\n");
    }
    if (framing == Body::Sized) {
        wire.append("Content-Length: ");
        appendNumber(wire, body.size(), 10);
        wire.append("\r\n\r\n");
        wire.append(body);
    } else if (!chunksAllowed) {
        wire.append("\r\n");
        wire.append(body);
    } else {
        wire.append("Transfer-Encoding: chunked\r\n\r\n");
        if (!body.isEmpty()) {
            appendNumber(wire, body.size(), 16);
            wire.append("\r\n");
            wire.append(body);
            wire.append("\r\n");
        }
        wire.append("0\r\n\r\n");
    }
    return wire;
}

QByteArray HttpResponse::serializeHead(bool chunksAllowed) const
{
    QByteArray wire;
    wire.append("HTTP/1.1 ");
    appendNumber(wire, status, 10);
    wire.append(' ');
    wire.append(reasonOf(status));
    wire.append("\r\n");
    for (const auto &header : headers) {
        wire.append(header.first);
        wire.append(": ");
        wire.append(header.second);
        wire.append("\r\n");
    }
    if (chunksAllowed)
        wire.append("Transfer-Encoding: chunked\r\n");
    wire.append("\r\n");
    return wire;
}

QByteArray HttpResponse::chunk(const QByteArray &data)
{
    QByteArray wire;
    wire.reserve(data.size() + 12);
    appendNumber(wire, data.size(), 16);
    wire.append("\r\n");
    wire.append(data);
    wire.append("\r\n");
    if (data.isEmpty())
        wire.append("\r\n");
    return wire;
}

} // namespace KesHelper
