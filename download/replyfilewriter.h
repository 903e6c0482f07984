#pragma once

#include <QObject>
#include <QSaveFile>
#include <QString>

#include <memory>

#include "chunkhasher.h"

class QNetworkReply;

namespace KesHelper {

// Streams the body of a reply into a QSaveFile while it arrives, so memory does not grow with
// the download, and hashes what it writes. The destination appears only when commit() succeeds; a
// failed or abandoned transfer leaves any earlier file at the path untouched. Only successful HTTP
// answers (2xx, or replies of schemes without a status) are written. An empty path fails the
// transfer at once, and so does an answer larger than maximumBytes (-1: no limit): at its head when
// its Content-Length says so, otherwise before the first byte past the limit is written; what was
// written is then removed.
// A child of its reply.
class ReplyFileWriter final : public QObject
{
    Q_OBJECT

public:
    ReplyFileWriter(QNetworkReply *reply, const QString &path, qint64 maximumBytes = -1);
    Q_DISABLE_COPY(ReplyFileWriter)

    static constexpr qint64 chunkSize = 1048576;
    // What the network layer may buffer ahead of the disk.
    static constexpr qint64 readBufferSize = 4 * chunkSize;
    // The disk is asked to write each such stretch while the transfer goes on, so that the flush at
    // the commit does not wait for the whole file.
    static constexpr qint64 writebackSize = 8 * chunkSize;

    // Bytes of the body that arrived so far, written or not.
    qint64 bytesReceived() const { return m_received; }
    // Opening or writing the file failed, or the answer was too large; the transfer was aborted.
    bool failed() const { return m_failed; }
    QString errorString() const { return m_errorString; }

    // Takes what the reply holds now.
    void readAvailable();
    // Takes what is left of the body and puts the complete file in place.
    [[nodiscard]] bool commit();
    // The SHA-256 digest of the committed file's bytes, as they were written.
    QByteArray sha256() const { return m_digest; }
    // Drops what was written, removing it at once; the destination stays as it was.
    void discard();

private:
    bool shouldWrite() const;
    bool open();
    void checkAnnouncedSize();
    // Appends a chunk of the body to the file; false when it was not written (an error answer's
    // body, or a failure, which ends the transfer).
    bool write(const char *chunk, qint64 size);
    void fail(const QString &errorString);

    QNetworkReply *m_reply;
    // Gone once discarded.
    std::unique_ptr<QSaveFile> m_file;
    qint64 m_maximumBytes;
    ChunkHasher m_hash;
    QByteArray m_digest;
    qint64 m_written = 0;
    qint64 m_writebackStart = 0;
    qint64 m_received = 0;
    bool m_failed = false;
    QString m_errorString;
};

} // namespace KesHelper
