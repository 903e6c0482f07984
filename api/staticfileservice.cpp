#include "staticfileservice.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "apiresponses.h"

namespace KesHelper {

namespace {

// Files of the control panel are small; anything bigger is no page of ours.
constexpr qint64 maximumFileSize = 16 * 1024 * 1024;

} // namespace

StaticFileService::StaticFileService(const QString &documentRoot, bool hideAll)
    : m_documentRoot(documentRoot)
    , m_hideAll(hideAll)
{
}

QString StaticFileService::resolve(const QString &path) const
{
    if (m_hideAll || path.contains(QChar(0)) || path.contains(QLatin1Char('\\')))
        return QString();
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        if (part == QLatin1String("..") || part == QLatin1String("."))
            return QString();
    }
    // The root is resolved at each request: it is relative to the current folder.
    const QString root = QFileInfo(m_documentRoot).canonicalFilePath();
    if (root.isEmpty())
        return QString();
    QFileInfo file(root + QLatin1Char('/') + parts.join(QLatin1Char('/')));
    if (file.isDir())
        file.setFile(file.filePath() + QLatin1String("/index.html"));
    const QString canonical = file.canonicalFilePath();
    if (canonical.isEmpty() || !canonical.startsWith(root + QLatin1Char('/')) || !QFileInfo(canonical).isFile())
        return QString();
    return canonical;
}

HttpResponse StaticFileService::respond(const QString &path) const
{
    const QString filePath = resolve(path);
    QFile file(filePath);
    if (filePath.isEmpty() || file.size() > maximumFileSize || !file.open(QIODevice::ReadOnly))
        return ApiResponses::plainPage(404);
    HttpResponse response;
    response.framing = HttpResponse::Body::Sized;
    QByteArray type = m_mimeTypes.mimeTypeForFile(filePath, QMimeDatabase::MatchExtension).name().toUtf8();
    if (type.startsWith("text/") || type == "application/javascript" || type == "application/json")
        type += "; charset=utf-8";
    response.addHeader("Content-Type", type);
    response.body = file.readAll();
    return response;
}

} // namespace KesHelper
