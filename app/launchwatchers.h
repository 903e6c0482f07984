#pragma once

#include <QString>

#include "downloadclient.h"
#include "packagelaunch.h"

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

// Waits for the package of one launch request and hands the saved file with its digest to the
// next stage; a failed download takes the package folder made for it away.
class KesHelperDownloadWatcher final : public DownloadClient
{
    Q_OBJECT

public:
    KesHelperDownloadWatcher(HelperApp *owner, const QString &packagePath, const PackageLaunch &launch);

public slots:
    void downloadComplete(bool success, const QString &errorString, const QString &uniqueId) override;

private:
    HelperApp *owner;
    QString packagePath;
    PackageLaunch launch;
};

} // namespace KesHelper
