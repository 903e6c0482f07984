#pragma once

#include <QByteArray>
#include <QSemaphore>
#include <QThreadPool>

#include <array>
#include <vector>

#include "sha256.h"

namespace KesHelper {

// The SHA-256 digest of chunks read one after another into buffers of its own, hashed on a thread
// of its own in the order given, so that hashing a download does not slow the thread that receives
// it. The buffers are reused: memory stays at their few megabytes, whatever the download's size.
class ChunkHasher final
{
public:
    explicit ChunkHasher(qint64 chunkSize);
    // Waits for the chunks still being hashed.
    ~ChunkHasher();
    Q_DISABLE_COPY(ChunkHasher)

    // The buffer for the next chunk, chunkSize bytes; waits while every buffer is still queued.
    char *nextBuffer();
    // Hashes the first size bytes of the buffer nextBuffer() gave last (none: it is free again).
    void addBuffer(qint64 size);
    // The digest of every chunk so far; empty if hashing failed.
    QByteArray result();

private:
    static constexpr int bufferCount = 4;

    Sha256 m_hash;
    QThreadPool m_pool;
    QSemaphore m_free {bufferCount};
    std::array<std::vector<char>, bufferCount> m_buffers;
    int m_next = 0;
};

} // namespace KesHelper
