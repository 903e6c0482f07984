#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <functional>
#include <utility>

#include "platform.h"

namespace KesHelper {

// The package files this process has verified, each with the state it had then (Platform::FileState)
// and the signature it verified against, so that a relaunch of an unchanged copy costs no hashing.
// Any change since (a write, a rename over it, other times, another signature) or a restart of the
// helper means a full check; so does a change while the file was read, or a path that no longer
// leads to the file that was read. Kept only on file systems with sub-second times. Main thread only.
class VerifiedPackages final
{
public:
    // True when the file verifies with the signature (hexadecimal text): by this process's earlier
    // check if the file is unchanged since, else by a full check, which is remembered when it passes.
    [[nodiscard]] bool verify(const QString &path, const QString &signature);
    // Remembers a file that was just verified another way (the digest of its download).
    void remember(const QString &path, const QString &signature);

    // Called in the middle of each full check, once the file is open and once it has been read:
    // lets a test change the file at those points.
    enum class CheckStep { Opened, Read };
    void setCheckObserver(std::function<void(CheckStep)> observer) { m_observer = std::move(observer); }

private:
    struct Check
    {
        Platform::FileState state;
        QByteArray signature;
    };

    void remember(const QString &path, const QByteArray &signature, const Platform::FileState &state);

    QHash<QString, Check> m_checks;
    std::function<void(CheckStep)> m_observer;
};

} // namespace KesHelper
