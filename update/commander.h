#pragma once

#include <QObject>
#include <QProcess>
#include <QString>

namespace KesHelper {

struct AppcastUpdate;

// Turns a downloaded update into a running installer: finds the installer file of the update's
// first enclosure in the helper's temporary folder, refuses (and deletes) it unless its signature
// verifies, and starts it as a detached process that outlives the helper: an ".exe" installer
// directly, an ".msi" package through "msiexec.exe", and the platform's own kind (a ".run"
// self-extracting installer on Linux); silent updates in the quiet mode.
class Commander final : public QObject
{
    Q_OBJECT

public:
    // publicKeyPath: the PEM file of the public keys installers must be signed with (one of them).
    // Empty, as the helper itself always uses it, means the built-in update keys
    // (HELPER_UPDATE_PUBLIC_KEY); tests name keys of their own.
    explicit Commander(QObject *parent, const QString &publicKeyPath = QString());
    Q_DISABLE_COPY(Commander)

    // True when the installer process was started. A file whose signature fails is deleted and
    // updateExit(-2000, NormalExit) is emitted before this returns.
    bool install(const AppcastUpdate &update);

signals:
    void updateExit(int aExitCode, QProcess::ExitStatus aExitStatus);

private:
    QString m_publicKeyPath;
};

} // namespace KesHelper
