#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

namespace KesHelper {

// Waits for one launch download of a Downloader. The downloader stores the body (in-memory
// requests) or the path of the saved file with the digest of its bytes just before it reports,
// and never owns the client.
class DownloadClient : public QObject
{
    Q_OBJECT

public:
    explicit DownloadClient(QObject *parent = nullptr);
    ~DownloadClient() override;
    Q_DISABLE_COPY(DownloadClient)

    QString filePath() const { return m_filePath; }
    void setFilePath(const QString &filePath) { m_filePath = filePath; }
    QByteArray data() const { return m_data; }
    void setData(const QByteArray &data) { m_data = data; }
    // The SHA-256 digest of the bytes the downloader wrote to filePath, so that they can be checked
    // without reading the file again.
    QByteArray sha256() const { return m_sha256; }
    void setSha256(const QByteArray &sha256) { m_sha256 = sha256; }
    // Where an in-memory body came from: the URL asked for, or where its redirects led. Relative
    // URLs in it are relative to this one, as a browser reads them.
    QUrl bodyUrl() const { return m_bodyUrl; }
    void setBodyUrl(const QUrl &url) { m_bodyUrl = url; }
    // The in-memory answer was larger than the downloader takes; it was not read to its end.
    bool bodyTooLarge() const { return m_bodyTooLarge; }
    void setBodyTooLarge(bool tooLarge) { m_bodyTooLarge = tooLarge; }
    // True only while the downloader reports the outcome of this client's own request: several
    // clients may wait with the same uniqueId, and each is told only about its own download.
    bool isAddressee() const { return m_addressee; }
    void setAddressee(bool addressee) { m_addressee = addressee; }

public slots:
    // Connected to Downloader::downloadComplete, which is a broadcast: a client acts only when
    // uniqueId is the id of its own request and it is the addressee.
    virtual void downloadComplete(bool success, const QString &errorString, const QString &uniqueId) = 0;

private:
    QString m_filePath;
    QByteArray m_data;
    QByteArray m_sha256;
    QUrl m_bodyUrl;
    bool m_bodyTooLarge = false;
    bool m_addressee = false;
};

} // namespace KesHelper
