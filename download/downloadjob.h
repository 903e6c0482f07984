#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QUrl>

namespace KesHelper {

// Where a launch download puts its body: in memory (a manifest) or in a file (a package).
enum class DownloadKind { InMemory, File };

// Requests with one key share one transfer; the kind is part of it, so that a manifest and a
// package of one URL never meet.
struct DownloadKey
{
    QUrl url;
    QString identifier;
    DownloadKind kind = DownloadKind::InMemory;

    bool operator<(const DownloadKey &other) const;
    bool operator==(const DownloadKey &other) const;
};

struct DownloadRequest
{
    QUrl url;
    // Tells downloads of one URL apart (the package checksum; empty for manifests).
    QString identifier;
    DownloadKind kind = DownloadKind::InMemory;
    // The destination of a file download.
    QString filePath;

    DownloadKey key() const { return {url, identifier, kind}; }
};

// How one launch download ended, with what it brought.
struct DownloadResult
{
    enum Outcome {
        Succeeded,
        Failed,
        // An in-memory answer larger than the downloader takes; it was not read to its end.
        BodyTooLarge,
    };

    Outcome outcome = Failed;
    // The network layer's or the downloader's text; also set on success (the reply's own text), and
    // null for a finished file that was handed out again.
    QString errorString;
    // In memory: the body, and where it came from (the URL asked for, or where its redirects led).
    // Relative URLs in the body are relative to bodyUrl, as a browser reads them.
    QByteArray body;
    QUrl bodyUrl;
    // A file: this request's own path (also on failure), and after success the SHA-256 digest of
    // exactly the bytes written there, so that they can be checked without reading the file again.
    QString filePath;
    QByteArray sha256;

    bool succeeded() const { return outcome == Succeeded; }
};

// One request of a Downloader, made by Downloader::download. It reports once, through finished(),
// never before download() has returned, and then deletes itself later. Deleting it before stops
// only this request's waiting: a transfer that others share goes on. Main thread only.
class DownloadJob final : public QObject
{
    Q_OBJECT

public:
    ~DownloadJob() override;
    Q_DISABLE_COPY(DownloadJob)

    const DownloadRequest &request() const { return m_request; }

signals:
    void finished(const KesHelper::DownloadResult &result);
    // The body's bytes as the transfer receives them (bytesTotal -1 when not known); a job that
    // joins a running transfer sees it from then on, and a finished file handed out again sends none.
    void progress(qint64 bytesReceived, qint64 bytesTotal);

private:
    friend class Downloader;

    DownloadJob(const DownloadRequest &request, QObject *parent);
    void finish(const DownloadResult &result);

    DownloadRequest m_request;
    bool m_finished = false;
};

} // namespace KesHelper

Q_DECLARE_METATYPE(KesHelper::DownloadResult)
