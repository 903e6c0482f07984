#include "replyfilewriter.h"

#include <QNetworkReply>

#include "logger.h"
#include "platform.h"
#include "writeall.h"

namespace KesHelper {

namespace {

QString tooLargeText(qint64 maximumBytes)
{
    return QStringLiteral("Answer too large: more than %1 bytes").arg(maximumBytes);
}

} // namespace

ReplyFileWriter::ReplyFileWriter(QNetworkReply *reply, const QString &path, qint64 maximumBytes)
    : QObject(reply)
    , m_reply(reply)
    , m_file(std::make_unique<QSaveFile>(path))
    , m_maximumBytes(maximumBytes)
    , m_hash(chunkSize)
{
    reply->setReadBufferSize(readBufferSize);
    connect(reply, &QNetworkReply::readyRead, this, &ReplyFileWriter::readAvailable);
    if (maximumBytes >= 0)
        connect(reply, &QNetworkReply::metaDataChanged, this, &ReplyFileWriter::checkAnnouncedSize);
    // No place to keep the file (the helper has no private folder): nothing is written anywhere.
    if (path.isEmpty())
        fail(QStringLiteral("No folder to save the download in"));
}

bool ReplyFileWriter::shouldWrite() const
{
    const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return true;
    const int code = status.toInt();
    return code >= 200 && code < 300;
}

bool ReplyFileWriter::open()
{
    if (!m_file->open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        logError() << "Could not open" << m_file->fileName() << "for writing:" << m_file->errorString();
        return false;
    }
    logInfo() << "Success opening file" << m_file->fileName() << "for writing.";
    return true;
}

void ReplyFileWriter::checkAnnouncedSize()
{
    if (!m_failed && m_reply->header(QNetworkRequest::ContentLengthHeader).toLongLong() > m_maximumBytes)
        fail(tooLargeText(m_maximumBytes));
}

void ReplyFileWriter::discard()
{
    // Its destructor removes the temporary file, without the flush to the disk that a cancelled
    // commit would make first. A file not yet opened has nothing to remove.
    if (m_file && m_file->isOpen())
        m_file.reset();
}

void ReplyFileWriter::fail(const QString &errorString)
{
    m_failed = true;
    m_errorString = errorString;
    discard();
    // Aborting finishes the reply at once, which must not happen inside its readyRead.
    QMetaObject::invokeMethod(m_reply, &QNetworkReply::abort, Qt::QueuedConnection);
}

void ReplyFileWriter::readAvailable()
{
    // Drains the reply completely, since a full read buffer would stall the transfer.
    while (!m_failed) {
        char *chunk = m_hash.nextBuffer();
        const qint64 read = m_reply->read(chunk, chunkSize);
        // Exactly the bytes that went into the file are hashed.
        m_hash.addBuffer(read > 0 && write(chunk, read) ? read : 0);
        if (read <= 0)
            return;
    }
}

bool ReplyFileWriter::write(const char *chunk, qint64 size)
{
    m_received += size;
    // Error answers count too: an endless one would keep the transfer going for ever.
    if (m_maximumBytes >= 0 && m_received > m_maximumBytes) {
        fail(tooLargeText(m_maximumBytes));
        return false;
    }
    if (!shouldWrite() || !m_file)
        return false;
    if (!m_file->isOpen() && !open()) {
        fail(m_file->errorString());
        return false;
    }
    if (!writeAll(*m_file, chunk, size)) {
        logError() << "File operation failed for" << m_file->fileName() + QLatin1Char(':') << m_file->errorString();
        fail(m_file->errorString());
        return false;
    }
    m_written += size;
    if (m_written - m_writebackStart >= writebackSize) {
        Platform::startWriteback(m_file->handle(), m_writebackStart, m_written - m_writebackStart);
        m_writebackStart = m_written;
    }
    return true;
}

bool ReplyFileWriter::commit()
{
    readAvailable();
    if (m_failed || !m_file)
        return false;
    // An empty body opens the file only now.
    if (!m_file->isOpen() && !open()) {
        m_failed = true;
        m_errorString = m_file->errorString();
        return false;
    }
    if (!m_file->commit()) {
        logError() << "Failed to finalize writing for" << m_file->fileName() + QLatin1Char(':')
                   << m_file->errorString();
        m_failed = true;
        m_errorString = m_file->errorString();
        return false;
    }
    m_digest = m_hash.result();
    logDebug() << "Download complete for" << m_file->fileName();
    return true;
}

} // namespace KesHelper
