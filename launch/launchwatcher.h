#pragma once

#include <QString>

#include "downloadclient.h"

namespace KesHelper {

class Downloader;

// Waits for one download of a launch job, the manifest (in memory) or the package (a file), and
// passes on only the completion addressed to it: the downloader's signal is a broadcast to every
// launch in flight, and several may share a task id. Owned by its job.
class LaunchWatcher final : public DownloadClient
{
    Q_OBJECT

public:
    enum Kind { Manifest, Package };

    // Connects itself to the downloader's broadcast: the downloader may answer within the request.
    LaunchWatcher(Kind kind, int requestId, const QString &taskId, Downloader *downloader);

signals:
    // Once; data() or filePath() and sha256() hold the download.
    void arrived(bool success, const QString &errorString);

public slots:
    void downloadComplete(bool success, const QString &errorString, const QString &uniqueId) override;

private:
    // The wording of the log lines of each kind.
    const char *name() const;

    Kind m_kind;
    int m_requestId;
    QString m_taskId;
    Downloader *m_downloader;
};

} // namespace KesHelper
