#include "textbrowser.h"

#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPixmap>
#include <QTextDocument>

#include "logger.h"
#include "paths.h"
#include "urlcredentials.h"

namespace KesHelper {

namespace {

// The built-in resources hold no such image: the placeholder is an empty pixmap.
const char placeholderImage[] = ":/images/empty.png";

bool isImageSuffix(const QString &suffix)
{
    static const QStringList suffixes {QStringLiteral("png"), QStringLiteral("jpeg"), QStringLiteral("jpg"),
                                       QStringLiteral("gif"), QStringLiteral("tiff")};
    return suffixes.contains(suffix);
}

// Release notes come from the feed: only web images are fetched, never local files or other
// schemes a crafted note could point at.
bool isWebUrl(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("https") || scheme == QLatin1String("http");
}

} // namespace

TextBrowser::TextBrowser(QWidget *parent)
    : QTextBrowser(parent)
{
    connect(&m_downloader, &ReleaseNotesDownload::fileDone, this, &TextBrowser::downloadDone);
}

TextBrowser::~TextBrowser()
{
    for (const QString &path : qAsConst(m_requestedFiles))
        QFile::remove(path);
}

QString TextBrowser::localPath(const QUrl &name)
{
    const QString cache = helperCacheDirectory();
    return cache.isEmpty() ? QString() : cache + QFileInfo(name.toString()).fileName();
}

QVariant TextBrowser::loadResource(int type, const QUrl &name)
{
    if (type != QTextDocument::ImageResource)
        return QTextBrowser::loadResource(type, name);
    const QString path = localPath(name);
    // Without the helper's private folder images are not fetched: the placeholder stays.
    if (path.isEmpty())
        return QPixmap(QLatin1String(placeholderImage));
    if (QFileInfo::exists(path))
        return QPixmap(path);
    if (!m_requestedFiles.contains(path)) {
        m_requestedFiles.append(path);
        if (isWebUrl(name))
            m_downloader.downloadFile(name, path, 0);
        else
            logInfo() << "Not loading release-notes image" << urlForLog(name);
    }
    return QPixmap(QLatin1String(placeholderImage));
}

void TextBrowser::downloadDone(QByteArray array, QString fileName, int type)
{
    Q_UNUSED(type)
    if (array.isEmpty())
        return;
    if (isImageSuffix(QFileInfo(fileName).suffix().toLower())) {
        const QImage image = QImage::fromData(array);
        if (image.save(fileName))
            setHtml(toHtml());
        else
            logInfo() << "Unable to save file:" << fileName;
        return;
    }
    // Anything else is taken for a document that replaces the notes shown.
    const QString text = QString::fromUtf8(array);
    QFile file(fileName);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        file.write(text.toUtf8());
    setHtml(text);
}

} // namespace KesHelper
