#pragma once

#include <QSemaphore>
#include <QSet>
#include <QString>
#include <QThreadPool>

#include <atomic>
#include <memory>
#include <mutex>

class QSaveFile;

namespace KesHelper {

// Commits QSaveFiles on a few worker threads. A commit flushes its file to the disk and waits for
// that; with many small files the waits, not the unpacking, would set the pace. The owner keeps
// writing the next files meanwhile. Files of the same path are committed in the order given when
// the owner calls waitFor() before it opens the next file of a path.
class CommitQueue final
{
public:
    CommitQueue();
    // Waits for the commits still running.
    ~CommitQueue();
    Q_DISABLE_COPY(CommitQueue)

    // Takes the written file; waits while too many commits are running. A failed commit is logged.
    void commit(std::unique_ptr<QSaveFile> file);
    // Returns once an earlier commit of this path, if any, has ended.
    void waitFor(const QString &path);
    // Waits for every commit; true when all of them succeeded.
    [[nodiscard]] bool finish();

private:
    static constexpr int threads = 4;

    QThreadPool m_pool;
    QSemaphore m_slots {4 * threads};
    // A std::mutex, which ThreadSanitizer sees whole (a QMutex that waits does so inside Qt).
    std::mutex m_lock;
    QSet<QString> m_pending;
    std::atomic<bool> m_ok {true};
};

} // namespace KesHelper
