#pragma once

#include <QList>
#include <QString>
#include <QUrl>

namespace KesHelper {

struct ManifestApp;
struct ManifestTarget;

// Manifests and packages come only from the web: the network layer would also read local files
// (file:, qrc:, data:), whose contents or mere existence a page must not learn about.
bool isWebUrl(const QUrl &url);

// The platform a launch chooses packages for: a target's os is either the product type alone
// ("linux") or the product type, "-" and the processor architecture ("linux-x86_64").
struct LaunchPlatform
{
    QString productType;
    QString platform;

    // This machine's, as the helper chooses.
    static LaunchPlatform current();
    bool matches(const QString &os) const { return os == platform || os == productType; }
};

// The target a launch uses: its package URL resolved against the manifest's URL, and the last
// segment of that URL as the package's file name.
struct LaunchTarget
{
    bool found = false;
    QUrl packageUrl;
    QString signature;
    QString md5;
    QString archiveType;
    QString executableName;
    QString packageFileName;
};

// How the choice looked at one target of an application of the requested name.
struct TargetVerdict
{
    int appIndex = 0; // among the manifest's applications
    int targetIndex = 0; // within its application, as the log names it
    QString os;
    QString problem; // empty when the target is usable
    bool matches = false;
};

// A manifest from another host may not send the helper to this machine's own services (as the
// browsers keep public sites from local ones); one served on this machine may.
bool reachesLoopbackFromElsewhere(const QUrl &manifestUrl, const QUrl &packageUrl);

// Why a launch never uses the target: no URL or signature, no web URL, a package on this machine
// named by a manifest from elsewhere, a checksum or package file
// name that is no single path component (or the completion record's name), an executable name
// that leaves the package folder. Empty when the target is usable.
QString targetProblem(const ManifestTarget &target, const QUrl &manifestUrl, const QUrl &packageUrl,
                      const QString &packageFileName);

// The target of the application named app for the platform, as a launch chooses it: every usable
// target of every application of that name whose os matches counts, and the last one in document
// order wins. Not found when none matches or the name is no single path component. Logs what a
// launch logs; verdicts, when given, receive every target looked at.
LaunchTarget chooseLaunchTarget(const QList<ManifestApp> &apps, const QString &app, const QUrl &manifestUrl,
                                const LaunchPlatform &platform, QList<TargetVerdict> *verdicts = nullptr);

} // namespace KesHelper
