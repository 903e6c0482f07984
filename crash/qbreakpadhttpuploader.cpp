#include "qbreakpadhttpuploader.h"

#include <QFileInfo>
#include <QHttpMultiPart>
#include <QHttpPart>
#include <QtDebug>

#include "logger.h"
#include "transferguard.h"

using KesHelper::logInfo;

namespace {

QHttpPart filePart(const QString &name, QFile *file)
{
    QHttpPart part;
    part.setHeader(QNetworkRequest::ContentDispositionHeader,
                   QString(QLatin1String("form-data; name=\"") + name + QLatin1String("\"; filename=\"")
                           + QFileInfo(file->fileName()).fileName() + QLatin1Char('"')));
    part.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/octet-stream"));
    part.setBodyDevice(file);
    return part;
}

} // namespace

QBreakpadHttpUploader::QBreakpadHttpUploader(const QUrl &url, const KesHelper::Timings &timings, QObject *parent)
    : QObject(parent)
    , m_timings(timings)
    , m_request(url)
{
}

QBreakpadHttpUploader::~QBreakpadHttpUploader()
{
    if (m_reply) {
        qWarning("m_reply is not NULL");
        m_reply->deleteLater();
    }
}

void QBreakpadHttpUploader::uploadDump(const QString &abs_file_path, const QString &tracePath, const QString &logPath)
{
    if (m_multipart || !QFileInfo::exists(tracePath) || !QFileInfo::exists(abs_file_path))
        return;
    m_descriptionFile.setFileName(tracePath);
    if (!m_descriptionFile.open(QIODevice::ReadOnly))
        return;
    m_dumpFile.setFileName(abs_file_path);
    if (!m_dumpFile.open(QIODevice::ReadOnly)) {
        m_descriptionFile.close();
        return;
    }

    m_multipart = std::make_unique<QHttpMultiPart>(QHttpMultiPart::FormDataType);
    m_multipart->append(filePart(QStringLiteral("log"), &m_descriptionFile));
    m_multipart->append(filePart(QStringLiteral("attachment0"), &m_dumpFile));
    m_excerptFile.setFileName(logPath);
    if (QFileInfo::exists(logPath) && m_excerptFile.open(QIODevice::ReadOnly))
        m_multipart->append(filePart(QStringLiteral("description"), &m_excerptFile));

    m_request.setHeader(QNetworkRequest::ContentTypeHeader,
                        QByteArray("multipart/form-data; boundary=" + m_multipart->boundary()));
    logInfo() << "Uploading crash report:" << abs_file_path;
    m_reply = m_manager.post(m_request, m_multipart.get());
    // A service that stops answering fails the upload like one that cannot be reached.
    KesHelper::TransferGuard::guard(m_reply, m_timings);
    connect(m_reply, &QNetworkReply::uploadProgress, this, &QBreakpadHttpUploader::onUploadProgress);
    connect(m_reply, &QNetworkReply::errorOccurred, this, &QBreakpadHttpUploader::onError);
    connect(m_reply, &QNetworkReply::finished, this, &QBreakpadHttpUploader::onUploadFinished);
}

void QBreakpadHttpUploader::onUploadProgress(qint64, qint64)
{
}

void QBreakpadHttpUploader::onError(QNetworkReply::NetworkError)
{
}

void QBreakpadHttpUploader::onUploadFinished()
{
    QNetworkReply *reply = m_reply;
    if (!reply)
        return;
    const QString answer = QString::fromUtf8(reply->readAll());
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    QNetworkReply::NetworkError error = KesHelper::TransferGuard::error(reply);
    QString errorText = KesHelper::TransferGuard::errorString(reply);
    // Only a 2xx answer takes the report; a redirect is not followed (it would turn the POST into
    // a GET) and must not cost the report.
    if (error == QNetworkReply::NoError && (status < 200 || status > 299)) {
        error = QNetworkReply::UnknownContentError;
        errorText = QLatin1String("Unexpected answer: HTTP ") + QString::number(status) + QLatin1Char(' ')
            + reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
    }
    const QString dumpPath = m_dumpFile.fileName();
    if (error != QNetworkReply::NoError) {
        // Qt's texts name the URL; a password in it stays out of messages.
        const QUrl url = reply->url();
        errorText.replace(url.toString(), url.toString(QUrl::RemovePassword));
        qWarning("Upload error: %d - %s", int(error), qUtf8Printable(errorText));
        logInfo() << "Crash report kept for the next start:" << dumpPath;
    } else {
        m_descriptionFile.close();
        m_dumpFile.close();
        m_excerptFile.close();
        QFile::remove(m_descriptionFile.fileName());
        QFile::remove(dumpPath);
        if (!m_excerptFile.fileName().isEmpty())
            QFile::remove(m_excerptFile.fileName());
        logInfo() << "Crash report uploaded:" << dumpPath;
    }
    emit finished(answer);
    reply->close();
    reply->deleteLater();
    m_reply = nullptr;
}
