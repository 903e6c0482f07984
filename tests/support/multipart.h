#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>

namespace HelperTest {

struct MultipartPart
{
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;

    QByteArray header(const QByteArray &name) const { return headers.value(name.toLower()); }
    // The name and filename parameters of Content-Disposition (quotes removed).
    QByteArray dispositionParameter(const QByteArray &parameter) const;
};

// Splits a multipart body (RFC 2046 framing, as multipart/form-data uses it) by the boundary named
// in the Content-Type header value. Returns false for a body that does not follow the framing:
// a missing boundary parameter, no closing delimiter, or a part without its empty header line.
[[nodiscard]] bool parseMultipart(const QByteArray &contentType, const QByteArray &body, QList<MultipartPart> *parts);

} // namespace HelperTest
