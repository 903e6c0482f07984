#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace KesHelper {

// The budget of the package copies: the complete copies of every application, in every folder
// that holds application folders, take at most the limit (config/cacheLimitMiB) together, counted
// as the bytes of their files. Room is made by removing the least recently used copies (a copy's
// last use is the modification time of its completion record, set by each launch from it) that
// nothing uses. A copy is in use while a task of this helper runs from it or still shows its
// output, and while a process of this user works in it or runs its executable from it (an
// application an earlier run launched). Unfinished copies are no part of the budget: a launch in
// flight is at work on them, and start-up removes them.
// Main thread only, as the launches are: a launch starts its task within the call that finds or
// completes its copy, so a complete copy a launch is about to start from is in the task table
// before the cache is next looked at.
class PackageCache final
{
public:
    // The limit of the settings.
    PackageCache();
    // In MiB; Settings::noCacheLimit for none.
    explicit PackageCache(qint64 limitMiB);

    // Paths that this helper's tasks use (TaskTable::paths): the copies that hold them are kept.
    void setPathsInUse(const QStringList &paths);

    // Takes in the new complete copy in the folder: true when it fits, after the least recently
    // used others were removed as needed. False, with nothing removed and the limit logged, when
    // it cannot fit even beside the copies in use alone; the caller then removes it.
    [[nodiscard]] bool admit(const QString &newCopyFolder);
    // Removes the least recently used copies that nothing uses until all copies fit (start-up).
    void trim();

    // A launch from the copy of the package file: its last use is now.
    static void recordUse(const QString &packagePath);
    // The bytes of the regular files in the folder and below it (links count nothing).
    static qint64 folderBytes(const QString &folder);

private:
    struct Copy
    {
        QString folder; // real path
        qint64 bytes = 0;
        qint64 lastUseNs = 0;
    };

    static QList<Copy> completeCopies();
    // Looks at the running processes once, and only when something might have to go.
    bool isInUse(const QString &folder);
    bool makeRoom(const QString &newCopyFolder);
    static bool removeCopy(const Copy &copy);

    qint64 m_limitMiB;
    QStringList m_pathsInUse;
    std::optional<QStringList> m_processPaths;
};

} // namespace KesHelper
