#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>

#include "downloadjob.h"
#include "launchtarget.h"
#include "manifestapp.h"

class QTemporaryDir;

namespace KesHelper {

class Downloader;
struct CheckOutcome;

// Reads a launch manifest exactly as a launch does, with the helper's own code: the manifest's
// download (or a local file under the same limits), its reading, the target choice for a
// platform, the package's download, its signature, its unpacking into a scratch folder and the
// executable. Each check is printed with pass, or with the helper's result code and text and the
// reason; one line of the report per check, for every application of the manifest (or the one
// asked for). Ends in finished() once.
class ManifestVerifier final : public QObject
{
    Q_OBJECT

public:
    struct Options
    {
        QString manifest; // a URL or a local file
        QStringList keyPaths; // empty: the key built into the helper
        QString app;          // empty: every application of the manifest
        LaunchPlatform platform;
    };

    explicit ManifestVerifier(const Options &options, QObject *parent = nullptr);
    ~ManifestVerifier() override;
    Q_DISABLE_COPY(ManifestVerifier)

    void start();

signals:
    void finished(bool passed);

private:
    void manifestArrived(const DownloadResult &result);
    void readManifest(const QByteArray &manifest);
    void checkNextApp();
    void packageArrived(const DownloadResult &result);
    void checkPackage(const QString &packagePath, const QByteArray &sha256);
    // Reads a package named relative to a local manifest into the scratch folder.
    void readLocalPackage(const QString &sourcePath);
    void appDone();
    void end();

    void pass(const QString &check, const QString &detail);
    // errorString: the downloader's, which picks the text of a download failure.
    void fail(const QString &check, int code, const QString &reason, const QString &errorString = QString());
    void report(const QString &check, const CheckOutcome &outcome);
    void note(const QString &text);

    Options m_options;
    std::unique_ptr<Downloader> m_downloader;
    bool m_local = false;
    QUrl m_manifestUrl;
    QList<ManifestApp> m_apps;
    QStringList m_appsToCheck;
    QString m_app;
    LaunchTarget m_target;
    QString m_rawPackageUrl;
    std::unique_ptr<QTemporaryDir> m_scratch;
    int m_failures = 0;
    bool m_finished = false;
};

} // namespace KesHelper
