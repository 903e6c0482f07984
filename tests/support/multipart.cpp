#include "multipart.h"

#include <QRegularExpression>

namespace HelperTest {

QByteArray MultipartPart::dispositionParameter(const QByteArray &parameter) const
{
    const QString disposition = QString::fromUtf8(header("content-disposition"));
    const QRegularExpression pattern(QLatin1String("(?:^|;)\\s*")
                                     + QRegularExpression::escape(QString::fromLatin1(parameter))
                                     + QLatin1String("=(?:\"([^\"]*)\"|([^;\\s]*))"));
    const QRegularExpressionMatch match = pattern.match(disposition);
    if (!match.hasMatch())
        return {};
    return (match.capturedStart(1) >= 0 ? match.captured(1) : match.captured(2)).toUtf8();
}

bool parseMultipart(const QByteArray &contentType, const QByteArray &body, QList<MultipartPart> *parts)
{
    parts->clear();
    const QRegularExpression boundaryPattern(QStringLiteral("boundary=(?:\"([^\"]+)\"|([^;\\s]+))"));
    const QRegularExpressionMatch match = boundaryPattern.match(QString::fromLatin1(contentType));
    if (!match.hasMatch())
        return false;
    const QByteArray boundary = (match.capturedStart(1) >= 0 ? match.captured(1) : match.captured(2)).toLatin1();
    const QByteArray delimiter = "--" + boundary;

    // The first delimiter may open the body or follow a preamble line.
    int position = body.startsWith(delimiter) ? 0 : body.indexOf("\r\n" + delimiter);
    if (position < 0)
        return false;
    if (position > 0)
        position += 2;
    for (;;) {
        position += delimiter.size();
        if (body.mid(position, 2) == "--")
            return true; // closing delimiter
        if (body.mid(position, 2) != "\r\n")
            return false;
        position += 2;
        const int headEnd = body.indexOf("\r\n\r\n", position);
        const int next = body.indexOf("\r\n" + delimiter, position);
        if (next < 0)
            return false;
        MultipartPart part;
        if (headEnd < 0 || headEnd > next) {
            // A part without headers starts with the empty line at once.
            if (body.mid(position, 2) != "\r\n")
                return false;
            part.body = body.mid(position + 2, next - position - 2);
        } else {
            const QList<QByteArray> lines = body.mid(position, headEnd - position).split('\n');
            for (const QByteArray &line : lines) {
                const int colon = line.indexOf(':');
                if (colon <= 0)
                    return false;
                part.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
            }
            part.body = body.mid(headEnd + 4, next - headEnd - 4);
        }
        parts->append(part);
        position = next + 2;
    }
}

} // namespace HelperTest
