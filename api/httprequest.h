#pragma once

#include <QByteArray>
#include <QPair>
#include <QString>
#include <QVector>

namespace KesHelper {

// One parsed HTTP request, as the transport hands it to the routing.
struct HttpRequest
{
    QByteArray method; // as sent
    QByteArray target; // as sent: path and query
    QString path; // the target's path, percent-decoded (UTF-8), without the query
    QByteArray query; // the raw query string, without "?"
    int version = 11; // 10 for HTTP/1.0, 11 for HTTP/1.1
    bool keepAlive = true;
    QVector<QPair<QByteArray, QByteArray>> headers; // in the order sent
    QByteArray body;

    // The first header of that name (case-insensitive); empty when absent.
    QByteArray header(const char *name) const;
    bool hasHeader(const char *name) const;
};

} // namespace KesHelper
