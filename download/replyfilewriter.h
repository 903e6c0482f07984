#pragma once

#include <QObject>
#include <QSaveFile>
#include <QString>

#include <vector>

class QNetworkReply;

namespace KesHelper {

// Streams the body of a reply into a QSaveFile while it arrives, so memory does not grow with
// the download. The destination appears only when commit() succeeds; a failed or abandoned
// transfer leaves any earlier file at the path untouched. Only successful HTTP answers (2xx, or
// replies of schemes without a status) are written. An empty path fails the transfer at once.
// A child of its reply.
class ReplyFileWriter final : public QObject
{
    Q_OBJECT

public:
    ReplyFileWriter(QNetworkReply *reply, const QString &path);
    Q_DISABLE_COPY(ReplyFileWriter)

    static constexpr qint64 chunkSize = 1048576;
    // What the network layer may buffer ahead of the disk.
    static constexpr qint64 readBufferSize = 4 * chunkSize;
    // The disk is asked to write each such stretch while the transfer goes on, so that the flush at
    // the commit does not wait for the whole file.
    static constexpr qint64 writebackSize = 8 * chunkSize;

    // Bytes of the body that arrived so far, written or not.
    qint64 bytesReceived() const { return m_received; }
    // Opening or writing the file failed; the transfer was aborted.
    bool failed() const { return m_failed; }
    QString errorString() const { return m_errorString; }

    // Takes what the reply holds now.
    void readAvailable();
    // Takes what is left of the body and puts the complete file in place.
    [[nodiscard]] bool commit();
    // Drops what was written; the destination stays as it was.
    void discard() { m_file.cancelWriting(); }

private:
    bool shouldWrite() const;
    bool open();
    void fail(const QString &errorString);

    QNetworkReply *m_reply;
    QSaveFile m_file;
    std::vector<char> m_buffer;
    qint64 m_written = 0;
    qint64 m_writebackStart = 0;
    qint64 m_received = 0;
    bool m_failed = false;
    QString m_errorString;
};

} // namespace KesHelper
