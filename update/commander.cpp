#include "commander.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include "logger.h"
#include "paths.h"
#include "platform.h"
#include "signature.h"
#include "appcastupdate.h"

namespace KesHelper {

namespace {

// Sent through updateExit() in place of a process exit code, as no installer has run at that
// point.
constexpr int signatureFailedExitCode = -2000;

} // namespace

Commander::Commander(QObject *parent, const QString &publicKeyPath)
    : QObject(parent)
    , m_publicKeyPath(publicKeyPath.isEmpty() ? QString::fromLatin1(builtInUpdatePublicKeyPath) : publicKeyPath)
{
}

bool Commander::install(const AppcastUpdate &update)
{
    const AppcastEnclosure enclosure = update.firstEnclosure();
    // Where the installer download of this URL was saved: the helper's private folder, so that nobody
    // else can swap the file between its check and its start. Without that folder there is no installer.
    const QString installerPath = helperTempFilePath(enclosure.downloadUrl());
    if (installerPath.isEmpty())
        return false;
    QFile::setPermissions(installerPath, QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);

    logDebug() << "Going to do signature verification";
    QFile installer(installerPath);
    if (!installer.open(QIODevice::ReadOnly))
        return false;
    // Streamed: memory does not grow with the installer's size.
    QString keyFingerprint;
    const bool verified = verifyFileSignature(installerPath, enclosure.dsaSignature.toLatin1(), m_publicKeyPath,
                                              &keyFingerprint);
    installer.close();
    if (!verified) {
        logError() << "Signature verification failed!";
        const QStringList trusted = publicKeyFingerprints(m_publicKeyPath);
        logError() << "Installer signed by none of the trusted update keys (SHA-256):"
                   << (trusted.isEmpty() ? QStringLiteral("none") : trusted.join(QLatin1String(", ")));
        emit updateExit(signatureFailedExitCode, QProcess::NormalExit);
        installer.remove();
        return false;
    }
    logDebug() << "Signature verification passed!";
    logInfo() << "Installer signature verified:" << installerPath << "key" << keyFingerprint;

    QString program;
    QStringList arguments;
    if (installerPath.endsWith(QLatin1String(".exe"))) {
        program = installerPath;
        if (update.silentUpdate)
            arguments << QStringLiteral("-s");
    } else if (installerPath.endsWith(QLatin1String(".msi"))) {
        program = Platform::msiexecProgram();
        if (update.silentUpdate)
            arguments << QStringLiteral("/qn");
        arguments << QStringLiteral("/i") << installerPath;
    } else if (!Platform::nativeInstallerCommand(installerPath, update.silentUpdate, &program, &arguments)) {
        return false;
    }
    logDebug() << "open:" << (QStringList {program} + arguments).join(QLatin1Char(' '));
    if (!QProcess::startDetached(program, arguments, QDir::currentPath())) {
        logError() << "Installer could not be started:" << installerPath;
        return false;
    }
    logInfo() << (update.silentUpdate ? "Silent installer started:" : "Installer started:") << installerPath;
    return true;
}

} // namespace KesHelper
