#include "downloader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkRequest>
#include <QPointer>
#include <QSaveFile>

#include <vector>

#include "logger.h"
#include "paths.h"
#include "transferfailure.h"
#include "transferguard.h"
#include "downloadclient.h"
#include "replyfilewriter.h"
#include "sha256.h"
#include "urlcredentials.h"
#include "writeall.h"

namespace KesHelper {

namespace {

QString replyErrorString(QNetworkReply *reply, const QUrl &url)
{
    return withoutPassword(transferFailureText(reply), url);
}

// How a finished transfer ended, decided in this one place for every kind of download.
struct TransferEnd
{
    enum Kind {
        Complete,
        WriteFailed, // the file could not be written, or the answer outgrew what it may hold
        Guarded, // the guard ended it: no byte for too long, or larger than allowed
        NoBody, // nothing that counts as a body arrived
        Failed, // the network or the server failed it
        Redirected, // a 3xx answer that is no redirect to follow (a refused one fails the reply)
    };

    Kind kind = Complete;
    // For the appcast's done(): the reply's code, or the one that stands for the failure.
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorString;

    bool failed() const { return kind != Complete; }
};

// hasBody: whether what arrived counts as a body for this kind of download; missing says what it
// lacks otherwise. An error answer or a redirect is reported as such, whatever its body.
TransferEnd transferEnd(QNetworkReply *reply, const QUrl &url, const ReplyFileWriter *writer, bool hasBody,
                        const char *missing = "no body")
{
    TransferEnd end;
    end.error = TransferGuard::error(reply);
    end.errorString = replyErrorString(reply, url);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (writer && writer->failed()) {
        end.kind = TransferEnd::WriteFailed;
        end.error = QNetworkReply::UnknownContentError;
        end.errorString = writer->errorString();
    } else if (TransferGuard::verdict(reply) != TransferGuard::NotEnded) {
        end.kind = TransferEnd::Guarded;
    } else if (reply->error() != QNetworkReply::NoError) {
        end.kind = TransferEnd::Failed;
    } else if (!hasBody && !(status >= 300 && status < 400)) {
        end.kind = TransferEnd::NoBody;
        // The reply has no error of its own, whose text would be "Unknown error".
        const QString answer = httpStatusText(reply);
        end.errorString = (answer.isEmpty() ? QStringLiteral("Answer") : answer) + QLatin1String(" with ") + QLatin1String(missing);
    } else if (status >= 300 && status < 400) {
        const QUrl target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
        end.kind = TransferEnd::Redirected;
        end.error = QNetworkReply::TooManyRedirectsError;
        end.errorString = QStringLiteral("Redirect %1 to %2 not followed").arg(status).arg(urlForLog(url.resolved(target)));
    }
    return end;
}

// What a client finds before it is told: the body of an in-memory request, else its own file's path
// and the digest of that file's bytes.
void deliver(DownloadClient *client, bool inMemory, const QByteArray &body, const QString &filePath,
             const QByteArray &sha256, bool tooLarge = false, const QUrl &bodyUrl = QUrl())
{
    if (!client)
        return;
    if (inMemory) {
        client->setData(body);
        client->setBodyUrl(bodyUrl);
        client->setBodyTooLarge(tooLarge);
    } else {
        client->setFilePath(filePath);
        client->setSha256(sha256);
    }
}

} // namespace

Downloader::Downloader(const Timings &timings, QObject *parent)
    : QObject(parent)
    , m_timings(timings)
{
    qRegisterMetaType<DownloaderFileEx>("DownloaderFileEx");
    qRegisterMetaType<QNetworkReply *>();
    qRegisterMetaType<QList<QSslError>>();
    qRegisterMetaType<QNetworkReply::NetworkError>();
    // Release stores and CDNs answer with redirects; what runs is decided by the signature alone.
    m_manager.followHttpsRedirects();
}

Downloader::~Downloader()
{
    // The manager is destroyed after the tables; nothing it does then may reach the slots.
    m_manager.disconnect(this);
}

void Downloader::connectSignals(void (Downloader::*finishedSlot)(QNetworkReply *))
{
    connect(&m_manager, &QNetworkAccessManager::finished, this, finishedSlot, Qt::UniqueConnection);
    connect(&m_manager, &QNetworkAccessManager::sslErrors, this, &Downloader::onSslError, Qt::UniqueConnection);
}

void Downloader::report(DownloadClient *client, bool success, const QString &errorString, const QString &uniqueId)
{
    // The signal reaches every client, and several may wait with the same uniqueId (two launches
    // with one task id): only the marked one takes the outcome. The client may be gone after it.
    const QPointer<DownloadClient> addressee(client);
    if (addressee)
        addressee->setAddressee(true);
    emit downloadComplete(success, errorString, uniqueId);
    if (addressee)
        addressee->setAddressee(false);
}

void Downloader::appLaunchDownload(const QUrl &url, bool inMemory, const QString &uniqueId,
                                   const QString &archiveType, const QString &identifier, const QString &filePath,
                                   DownloadClient *client)
{
    // Unpacking is the client's, once it has checked the file.
    Q_UNUSED(archiveType)
    DownloaderFileEx file;
    file.client = client;
    file.clientId = quintptr(client);
    file.url = url;
    file.uniqueId = uniqueId;
    file.identifier = identifier;
    file.filePath = filePath;
    file.inMemory = inMemory;
    const QString key = file.key();
    const QString shownUrl = urlForLog(url);

    logInfo() << "New download request with identifier:" << shownUrl + identifier;
    auto existing = m_downloads.find(key);
    if (existing != m_downloads.end()) {
        logInfo() << "Existing download in progress for" << shownUrl + QLatin1Char(':') << identifier;
        if (!existing->ready) {
            logInfo() << "Download not ready yet" << shownUrl + QLatin1Char(':') << identifier;
            existing->waitingClients.insert(file.clientId, file);
            return;
        }
        // An in-memory request needs the body itself, which a finished file download no longer has.
        if (!existing->inMemory && !inMemory && QFileInfo::exists(existing->filePath)) {
            logInfo() << "Download already ready" << shownUrl + QLatin1Char(':') << identifier;
            const FileCopy copy = copyForClient(existing->filePath, filePath);
            deliver(client, false, QByteArray(), filePath, copy.sha256);
            report(client, copy.ok, copy.errorString, uniqueId);
            return;
        }
        logInfo() << "Past download was erased and we will re-download it:" << shownUrl + QLatin1Char(':') << identifier;
        m_downloads.erase(existing);
    }

    logInfo() << "No existing download, will start a new download for" << shownUrl + QLatin1Char(':') << identifier;
    connectSignals(&Downloader::appLaunchDownloadFinished);
    QNetworkReply *reply = m_manager.get(QNetworkRequest(credentialsDecodedOnceMore(url)));
    // Transfers that a launch waits for keep a pace: a server that trickles must not hold a launch,
    // and the page's place among the launches waiting, for ever.
    if (inMemory) {
        TransferGuard::guard(reply, m_timings, maximumInMemoryBytes, TransferGuard::WholeWithinDeadline);
    } else {
        new ReplyFileWriter(reply, filePath, maximumPackageBytes);
        TransferGuard::guard(reply, m_timings, -1, TransferGuard::MinimumRate);
    }
    file.downloading = true;
    m_inFlight.insert(reply, file);
    m_downloads.insert(key, file);
    logInfo() << "Download started for" << shownUrl + QLatin1Char(':') << identifier;
}

void Downloader::appLaunchDownloadFinished(QNetworkReply *reply)
{
    logInfo() << "appLaunchDownloadFinished() starting";
    const auto inFlight = m_inFlight.find(reply);
    if (inFlight == m_inFlight.end()) {
        logInfo() << "appLaunchDownloadFinished() exiting, not our own";
        return;
    }
    const DownloaderFileEx file = inFlight.value();
    m_inFlight.erase(inFlight);
    const QString shownUrl = urlForLog(file.url);
    logInfo() << QStringLiteral("appLaunchDownloadFinished() for file.downloading(%1)")
                     .arg(file.downloading ? QLatin1String("true") : QLatin1String("false"))
              << shownUrl + QLatin1Char(',') << "first client:" << quint64(file.clientId);

    auto *writer = file.inMemory ? nullptr : reply->findChild<ReplyFileWriter *>(QString(), Qt::FindDirectChildrenOnly);
    if (writer)
        writer->readAvailable();
    // The guard of an in-memory request has taken the body out of the reply.
    QByteArray body = file.inMemory ? TransferGuard::body(reply) : QByteArray();
    // A manifest is text of at least one line. A package is binary: whether its bytes happen to hold
    // a line feed says nothing, so only an empty one counts as missing.
    const TransferEnd end = transferEnd(reply, file.url, writer, writer ? writer->bytesReceived() > 0 : body.contains('\n'),
                                        writer ? "no body" : "no line feed in its body");
    QString errorString = end.errorString;
    bool success = false;
    if (end.kind == TransferEnd::NoBody) {
        logError() << "reply->canReadLine() false for URL" << shownUrl + QLatin1Char(',') << "error:" << errorString;
    } else if (end.failed()) {
        // In-memory requests have no file to name.
        logError() << (file.inMemory ? shownUrl : file.filePath) << "failed:" << errorString;
    } else if (file.inMemory || writer->commit()) {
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

    // Settle the table before anyone is told: a client may ask for the same key again from inside
    // its slot, and must then find the finished file, or start a fresh transfer after a failure.
    QMap<quintptr, DownloaderFileEx> waiting;
    const auto entry = m_downloads.find(file.key());
    if (entry != m_downloads.end()) {
        waiting = entry->waitingClients;
        entry->waitingClients.clear();
        if (success)
            entry->ready = true;
        else
            m_downloads.erase(entry);
    }
    // Every copy is made before anyone is told: a client may remove its own file from inside its
    // slot (a package that fails its check), and the copies are made from the first client's file.
    QList<FileCopy> copies;
    for (const DownloaderFileEx &other : qAsConst(waiting)) {
        FileCopy copy;
        if (success && !file.inMemory)
            copy = copyForClient(file.filePath, other.filePath);
        copies.append(copy);
    }

    const bool tooLarge = TransferGuard::verdict(reply) == TransferGuard::TooLarge;
    // After redirects the reply's URL is where the body came from; without them the URL is the one
    // the caller gave (the reply's has its credentials decoded once more).
    const QUrl bodyUrl = reply->url() == credentialsDecodedOnceMore(file.url) ? file.url : reply->url();
    deliver(file.client, file.inMemory, body, file.filePath, sha256, tooLarge, bodyUrl);
    report(file.client, success, errorString, file.uniqueId);

    int index = 0;
    for (const DownloaderFileEx &other : qAsConst(waiting)) {
        const FileCopy &copy = copies.at(index++);
        logInfo() << "emitting signal for watcher client:" << quint64(other.clientId);
        deliver(other.client, file.inMemory, body, other.filePath, copy.sha256, tooLarge, bodyUrl);
        report(other.client, success && copy.ok, copy.ok ? errorString : copy.errorString, other.uniqueId);
    }
    reply->deleteLater();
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
    const auto entry = m_downloads.find(DownloaderFileEx::keyOf(url, identifier));
    if (entry != m_downloads.end() && entry->ready) {
        logInfo() << "Discarding finished download of" << urlForLog(url) << ":" << identifier;
        m_downloads.erase(entry);
    }
}

void Downloader::downloadFile(const QUrl &url, const QString &fileName, int type)
{
    connectSignals(&Downloader::downloadFileFinished);
    QNetworkReply *reply = m_manager.get(QNetworkRequest(url));
    // Held in memory, from any host a text names: an endless answer must not fill the memory.
    TransferGuard::guard(reply, m_timings, maximumFileBytes);
    m_fileDownloads.insert(reply, qMakePair(type, fileName));
}

void Downloader::downloadFileFinished(QNetworkReply *reply)
{
    const auto entry = m_fileDownloads.find(reply);
    if (entry == m_fileDownloads.end())
        return;
    const auto [type, fileName] = entry.value();
    m_fileDownloads.erase(entry);
    const QUrl url = reply->request().url();
    // Images are binary: a line feed in them is chance, so only an empty body counts as none.
    const QByteArray body = TransferGuard::body(reply);
    const TransferEnd end = transferEnd(reply, url, nullptr, !body.isEmpty());
    if (end.kind == TransferEnd::NoBody)
        logError() << "No body for URL" << urlForLog(url) + QLatin1Char(',') << "error:" << end.errorString;
    else if (end.failed())
        logError() << fileName << "failed:" << end.errorString;
    else
        emit fileDone(body, fileName, type);
    reply->deleteLater();
}

QString Downloader::appcastFilePath(const QUrl &url)
{
    return helperTempFilePath(url.toString(QUrl::FullyEncoded));
}

QNetworkReply *Downloader::appcastDownload(const QUrl &url, const AppcastUpdate &update)
{
    connectSignals(&Downloader::appcastDownloadFinished);
    const QUrl sent = credentialsDecodedOnceMore(url);
    QNetworkReply *reply = m_manager.get(QNetworkRequest(sent));
    // Streamed to the disk: an installer does not stay in memory while it arrives.
    new ReplyFileWriter(reply, appcastFilePath(sent));
    TransferGuard::guard(reply, m_timings, -1, TransferGuard::MinimumRate);
    connect(reply, &QNetworkReply::downloadProgress, this, &Downloader::downloadProgress);
    m_appcastDownloads.insert(reply, update);
    return reply;
}

void Downloader::abortAppcastDownloads()
{
    // An abort finishes its reply at once, which takes it out of the table.
    const QList<QNetworkReply *> replies = m_appcastDownloads.keys();
    for (QNetworkReply *reply : replies) {
        if (m_appcastDownloads.contains(reply))
            reply->abort();
    }
}

void Downloader::appcastDownloadFinished(QNetworkReply *reply)
{
    const auto entry = m_appcastDownloads.find(reply);
    if (entry == m_appcastDownloads.end())
        return;
    const AppcastUpdate update = entry.value();
    m_appcastDownloads.erase(entry);

    const QUrl url = reply->url();
    auto *writer = reply->findChild<ReplyFileWriter *>(QString(), Qt::FindDirectChildrenOnly);
    writer->readAvailable();
    // An installer of no bytes fails its signature check; the transfer itself may have succeeded.
    TransferEnd end = transferEnd(reply, url, writer, true);
    if (end.failed()) {
        logError() << "Download of" << url.toString(QUrl::RemovePassword | QUrl::FullyEncoded) << "failed:"
                   << end.errorString;
        writer->discard();
    } else if (!writer->commit()) {
        // A file that could not be written is no download to install, whatever the transfer did.
        end.error = QNetworkReply::UnknownContentError;
        end.errorString = writer->errorString();
    }

    if (m_appcastDownloads.isEmpty())
        emit done(update, end.error, end.errorString);
    reply->deleteLater();
}

void Downloader::onSslError(QNetworkReply *reply, const QList<QSslError> &errors)
{
    Q_UNUSED(reply)
    // Nothing is ignored: any real certificate error ends the request as a failed download.
    for (const QSslError &error : errors) {
        if (error.error() != QSslError::NoError)
            logError() << error.errorString();
    }
}

} // namespace KesHelper
