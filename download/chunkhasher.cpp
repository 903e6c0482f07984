#include "chunkhasher.h"

#include "platform.h"

namespace KesHelper {

ChunkHasher::ChunkHasher(qint64 chunkSize)
{
    // One thread keeps the chunks in order, so the oldest buffer is always the next one free.
    m_pool.setMaxThreadCount(1);
    for (std::vector<char> &buffer : m_buffers)
        buffer.resize(size_t(chunkSize));
}

ChunkHasher::~ChunkHasher()
{
    m_pool.waitForDone();
}

char *ChunkHasher::nextBuffer()
{
    m_free.acquire();
    return m_buffers[size_t(m_next)].data();
}

void ChunkHasher::addBuffer(qint64 size)
{
    // An unused buffer is the next one again: the buffers queued must stay the ones just before
    // it, oldest first, so that a free slot always means the next buffer is done with.
    if (size <= 0) {
        m_free.release();
        return;
    }
    const char *data = m_buffers[size_t(m_next)].data();
    m_next = (m_next + 1) % bufferCount;
    m_pool.start([this, data, size] {
        // A crash on this worker, a stack overflow included, is still reported.
        Platform::ensureSignalStack();
        m_hash.addData(data, size);
        m_free.release();
    });
}

QByteArray ChunkHasher::result()
{
    m_pool.waitForDone();
    return m_hash.result();
}

} // namespace KesHelper
