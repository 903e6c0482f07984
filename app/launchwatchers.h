#pragma once

#include <QString>

#include "download/downloadclient.h"

namespace KesHelper {

class HelperApp;

// Waits for the manifest of one launch request and hands its bytes to the next stage.
class KesHelperManifestWatcher final : public DownloadClient
{
    Q_OBJECT

public:
    KesHelperManifestWatcher(int requestId, int heartbeat, HelperApp *owner, const QString &app,
                             const QString &manifestUrl, const QString &args, const QString &taskId);

public slots:
    void downloadComplete(bool success, const QString &errorString, const QString &uniqueId) override;

private:
    int requestId;
    int heartbeat;
    HelperApp *owner;
    QString app;
    QString manifestUrl;
    QString args;
    QString taskId;
};

// Waits for the package of one launch request and hands the saved file to the launch step.
class KesHelperDownloadWatcher final : public DownloadClient
{
    Q_OBJECT

public:
    KesHelperDownloadWatcher(int requestId, int heartbeat, HelperApp *owner, const QString &packagePath,
                             const QString &signature, const QString &executableName, const QString &args,
                             const QString &taskId);

public slots:
    void downloadComplete(bool success, const QString &errorString, const QString &uniqueId) override;

private:
    int requestId;
    int heartbeat;
    HelperApp *owner;
    QString packagePath;
    QString signature;
    QString executableName;
    QString args;
    QString taskId;
};

} // namespace KesHelper
