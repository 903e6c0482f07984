#include "commitqueue.h"

#include <QSaveFile>

#include "logger.h"
#include "platform.h"

namespace KesHelper {

CommitQueue::CommitQueue()
{
    m_pool.setMaxThreadCount(threads);
}

CommitQueue::~CommitQueue()
{
    m_pool.waitForDone();
}

void CommitQueue::commit(std::unique_ptr<QSaveFile> file)
{
    m_slots.acquire();
    {
        const std::lock_guard<std::mutex> locker(m_lock);
        m_pending.insert(file->fileName());
    }
    m_pool.start([this, raw = file.release()] {
        // A crash on this worker, a stack overflow included, is still reported.
        Platform::ensureSignalStack();
        std::unique_ptr<QSaveFile> owned(raw);
        const QString path = owned->fileName();
        if (!owned->commit()) {
            logError() << "Failed to finalize extracted file" << path << ":" << owned->errorString();
            m_ok = false;
        }
        owned.reset();
        {
            const std::lock_guard<std::mutex> locker(m_lock);
            m_pending.remove(path);
        }
        m_slots.release();
    });
}

void CommitQueue::waitFor(const QString &path)
{
    bool pending = false;
    {
        const std::lock_guard<std::mutex> locker(m_lock);
        pending = m_pending.contains(path);
    }
    if (pending)
        m_pool.waitForDone();
}

bool CommitQueue::finish()
{
    m_pool.waitForDone();
    return m_ok;
}

} // namespace KesHelper
