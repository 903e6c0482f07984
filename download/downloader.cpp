#include "downloader.h"

#include <QFile>
#include <QFileInfo>
#include <QNetworkRequest>
#include <QSaveFile>

#include <vector>

#include "logger.h"
#include "replyfilewriter.h"
#include "sha256.h"
#include "transferend.h"
#include "transferguard.h"
#include "urlcredentials.h"
#include "writeall.h"

namespace KesHelper {

Downloader::Downloader(QObject *parent)
    : QObject(parent)
{
    qRegisterMetaType<DownloadResult>();
    qRegisterMetaType<QList<QSslError>>();
    // Release stores and CDNs answer with redirects; what runs is decided by the signature alone.
    m_manager.followHttpsRedirects();
    connect(&m_manager, &QNetworkAccessManager::sslErrors, this,
            [](QNetworkReply *, const QList<QSslError> &errors) { logSslErrors(errors); });
}

Downloader::~Downloader()
{
    // The manager and its replies are destroyed after the table; nothing they do then may reach it.
    m_manager.disconnect(this);
    for (QNetworkReply *reply : m_manager.findChildren<QNetworkReply *>(QString(), Qt::FindDirectChildrenOnly))
        reply->disconnect(this);
}

void Downloader::finishLater(DownloadJob *job, const DownloadResult &result)
{
    QMetaObject::invokeMethod(job, [job, result] { job->finish(result); }, Qt::QueuedConnection);
}

DownloadJob *Downloader::download(const DownloadRequest &request)
{
    auto *job = new DownloadJob(request, this);
    const bool inMemory = request.kind == DownloadKind::InMemory;
    const DownloadKey key = request.key();
    const QString shownUrl = urlForLog(request.url);
    const QString &identifier = request.identifier;

    logInfo() << "New download request with identifier:" << shownUrl + identifier;
    const auto existing = m_downloads.find(key);
    if (existing != m_downloads.end()) {
        Entry &entry = existing->second;
        logInfo() << "Existing download in progress for" << shownUrl + QLatin1Char(':') << identifier;
        if (!entry.ready) {
            logInfo() << "Download not ready yet" << shownUrl + QLatin1Char(':') << identifier;
            entry.waiting.append({job, request.filePath});
            return job;
        }
        // An in-memory request needs the body itself, which a finished transfer no longer has.
        if (!inMemory && QFileInfo::exists(entry.request.filePath)) {
            logInfo() << "Download already ready" << shownUrl + QLatin1Char(':') << identifier;
            const FileCopy copy = copyForClient(entry.request.filePath, request.filePath);
            DownloadResult result;
            result.outcome = copy.ok ? DownloadResult::Succeeded : DownloadResult::Failed;
            result.errorString = copy.errorString;
            result.filePath = request.filePath;
            result.sha256 = copy.sha256;
            finishLater(job, result);
            return job;
        }
        logInfo() << "Past download was erased and we will re-download it:" << shownUrl + QLatin1Char(':') << identifier;
        m_downloads.erase(existing);
    }

    logInfo() << "No existing download, will start a new download for" << shownUrl + QLatin1Char(':') << identifier;
    startTransfer(key, request, job);
    logInfo() << "Download started for" << shownUrl + QLatin1Char(':') << identifier;
    return job;
}

void Downloader::startTransfer(const DownloadKey &key, const DownloadRequest &request, DownloadJob *job)
{
    QNetworkReply *reply = m_manager.get(QNetworkRequest(credentialsDecodedOnceMore(request.url)));
    // Transfers that a launch waits for keep a pace: a server that trickles must not hold a launch,
    // and the page's place among the launches waiting, for ever.
    if (request.kind == DownloadKind::InMemory) {
        TransferGuard::guard(reply, maximumInMemoryBytes, TransferGuard::WholeWithinDeadline);
    } else {
        new ReplyFileWriter(reply, request.filePath, maximumPackageBytes);
        TransferGuard::guard(reply, -1, TransferGuard::MinimumRate);
    }
    // This transfer's reply reaches only this transfer's jobs.
    connect(reply, &QNetworkReply::finished, this, [this, key, reply] { transferFinished(key, reply); });
    connect(reply, &QNetworkReply::downloadProgress, this,
            [this, key](qint64 received, qint64 total) { transferProgress(key, received, total); });
    Entry entry;
    entry.request = request;
    entry.first = job;
    entry.reply = reply;
    m_downloads[key] = entry;
}

void Downloader::transferProgress(const DownloadKey &key, qint64 received, qint64 total)
{
    const auto found = m_downloads.find(key);
    if (found == m_downloads.end())
        return;
    // Copied: a job's slot may ask for the same key again.
    const QPointer<DownloadJob> first = found->second.first;
    const QList<Waiter> waiting = found->second.waiting;
    if (first)
        emit first->progress(received, total);
    for (const Waiter &other : waiting) {
        if (other.job)
            emit other.job->progress(received, total);
    }
}

void Downloader::transferFinished(const DownloadKey &key, QNetworkReply *reply)
{
    reply->deleteLater();
    logInfo() << "appLaunchDownloadFinished() starting";
    const auto found = m_downloads.find(key);
    if (found == m_downloads.end() || found->second.reply != reply)
        return;
    const DownloadRequest request = found->second.request;
    const QPointer<DownloadJob> first = found->second.first;
    const bool inMemory = request.kind == DownloadKind::InMemory;
    const QString shownUrl = urlForLog(request.url);
    logInfo() << QStringLiteral("appLaunchDownloadFinished() for file.downloading(true)") << shownUrl + QLatin1Char(',')
              << "first client:" << quint64(quintptr(first.data()));

    auto *writer = inMemory ? nullptr : reply->findChild<ReplyFileWriter *>(QString(), Qt::FindDirectChildrenOnly);
    if (writer)
        writer->readAvailable();
    // The guard of an in-memory request has taken the body out of the reply.
    QByteArray body = inMemory ? TransferGuard::body(reply) : QByteArray();
    // A manifest is text of at least one line. A package is binary: whether its bytes happen to hold
    // a line feed says nothing, so only an empty one counts as missing.
    const TransferEnd end = transferEnd(reply, request.url, writer, writer ? writer->bytesReceived() > 0 : body.contains('\n'),
                                        writer ? "no body" : "no line feed in its body");
    QString errorString = end.errorString;
    bool success = false;
    if (end.kind == TransferEnd::NoBody) {
        logError() << "reply->canReadLine() false for URL" << shownUrl + QLatin1Char(',') << "error:" << errorString;
    } else if (end.failed()) {
        // In-memory requests have no file to name.
        logError() << (inMemory ? shownUrl : request.filePath) << "failed:" << errorString;
    } else if (inMemory || writer->commit()) {
        success = true;
    } else {
        errorString = writer->errorString();
    }
    if (writer && !success)
        writer->discard();
    if (!success)
        body.clear();
    const QByteArray sha256 = success && writer ? writer->sha256() : QByteArray();
    if (success)
        logInfo() << "emit downloadComplete for url:" << shownUrl;

    // Settle the table before anyone is told: a job's slot may ask for the same key again, and must
    // then find the finished file, or start a fresh transfer after a failure.
    const QList<Waiter> waiting = found->second.waiting;
    found->second.waiting.clear();
    found->second.first = nullptr;
    found->second.reply = nullptr;
    if (success)
        found->second.ready = true;
    else
        m_downloads.erase(found);
    // Every copy is made before anyone is told: a job's slot may remove its own file (a package that
    // fails its check), and the copies are made from the first request's file.
    QList<FileCopy> copies;
    for (const Waiter &other : waiting) {
        FileCopy copy;
        if (success && !inMemory)
            copy = copyForClient(request.filePath, other.filePath);
        copies.append(copy);
    }

    DownloadResult result;
    result.outcome = success ? DownloadResult::Succeeded
        : TransferGuard::verdict(reply) == TransferGuard::TooLarge ? DownloadResult::BodyTooLarge
                                                                   : DownloadResult::Failed;
    result.errorString = errorString;
    if (inMemory) {
        result.body = body;
        // After redirects the reply's URL is where the body came from; without them the URL is the
        // one the caller gave (the reply's has its credentials decoded once more).
        result.bodyUrl = reply->url() == credentialsDecodedOnceMore(request.url) ? request.url : reply->url();
    } else {
        result.filePath = request.filePath;
        result.sha256 = sha256;
    }
    if (first)
        first->finish(result);

    int index = 0;
    for (const Waiter &other : waiting) {
        const FileCopy &copy = copies.at(index++);
        if (!other.job)
            continue;
        logInfo() << "emitting signal for watcher client:" << quint64(quintptr(other.job.data()));
        DownloadResult own = result;
        if (!inMemory) {
            own.filePath = other.filePath;
            own.sha256 = copy.sha256;
            if (!copy.ok) {
                own.outcome = DownloadResult::Failed;
                own.errorString = copy.errorString;
            }
        }
        other.job->finish(own);
    }
}

Downloader::FileCopy Downloader::copyForClient(const QString &source, const QString &destination)
{
    FileCopy copy;
    QFile input(source);
    QSaveFile output(destination);
    const bool sameFile = QFileInfo(source).absoluteFilePath() == QFileInfo(destination).absoluteFilePath();
    if (!input.open(QIODevice::ReadOnly | QIODevice::Unbuffered) || (!sameFile && !output.open(QIODevice::WriteOnly))) {
        copy.ok = false;
        copy.errorString = QStringLiteral("Could not copy %1 to %2: %3")
                               .arg(source, destination, input.isOpen() ? output.errorString() : input.errorString());
        logError() << copy.errorString;
        return copy;
    }
    // Hashed on the way, as a download is: the client checks the digest of exactly these bytes.
    Sha256 hash;
    std::vector<char> buffer(ReplyFileWriter::chunkSize);
    for (;;) {
        const qint64 read = input.read(buffer.data(), qint64(buffer.size()));
        if (read == 0)
            break;
        if (read < 0 || (!sameFile && !writeAll(output, buffer.data(), read))) {
            copy.ok = false;
            break;
        }
        hash.addData(buffer.data(), read);
    }
    if (copy.ok && !sameFile)
        copy.ok = output.commit();
    if (!copy.ok) {
        copy.errorString = QStringLiteral("Could not copy %1 to %2: %3")
                               .arg(source, destination, input.error() != QFile::NoError ? input.errorString() : output.errorString());
        logError() << copy.errorString;
        return copy;
    }
    copy.sha256 = hash.result();
    return copy;
}

void Downloader::discardFinishedDownload(const QUrl &url, const QString &identifier)
{
    const auto entry = m_downloads.find({url, identifier, DownloadKind::File});
    if (entry != m_downloads.end() && entry->second.ready) {
        logInfo() << "Discarding finished download of" << urlForLog(url) << ":" << identifier;
        m_downloads.erase(entry);
    }
}

} // namespace KesHelper
