#include "launchtarget.h"

#include <QSysInfo>

#include "appfolders.h"
#include "logger.h"
#include "loopbackhost.h"
#include "manifestapp.h"
#include "platform.h"
#include "urlcredentials.h"

namespace KesHelper {

bool isWebUrl(const QUrl &url)
{
    return url.isValid() && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"));
}

LaunchPlatform LaunchPlatform::current()
{
    const QString productType = Platform::productType();
    return {productType, productType + QLatin1Char('-') + QSysInfo::currentCpuArchitecture()};
}

bool reachesLoopbackFromElsewhere(const QUrl &manifestUrl, const QUrl &packageUrl)
{
    return isLoopbackUrl(packageUrl) && !isLoopbackUrl(manifestUrl);
}

QString targetProblem(const ManifestTarget &target, const QUrl &manifestUrl, const QUrl &packageUrl,
                      const QString &packageFileName)
{
    // Only values that stay one path component, and an executable inside the package folder, are
    // used. The package file must not take the place of the folder's completion record.
    if (target.url.isEmpty())
        return QStringLiteral("it has no <url>");
    if (target.signature.isEmpty())
        return QStringLiteral("it has no <signature>");
    if (!target.valid)
        return QStringLiteral("it is incomplete");
    if (!isWebUrl(packageUrl))
        return QStringLiteral("its package URL is no https or http address");
    if (reachesLoopbackFromElsewhere(manifestUrl, packageUrl))
        return QStringLiteral("its package is on this machine (a loopback host), named by a manifest from elsewhere");
    if (!isSafePathComponent(target.md5))
        return QStringLiteral(
            "its <md5> is no single folder name (it names the cache folder: no /, \\ or :, not . or ..)");
    if (packageFileName.isEmpty())
        return QStringLiteral("its package URL names no file");
    if (!isSafePathComponent(packageFileName))
        return QStringLiteral("its package file name is no single file name");
    if (packageFileName == QLatin1String(packageCompleteRecord))
        return QStringLiteral("its package file may not be named %1").arg(QLatin1String(packageCompleteRecord));
    if (!target.executableName.isEmpty() && !isSafeRelativePath(target.executableName))
        return QStringLiteral("its <executableName> leaves the package folder");
    return QString();
}

LaunchTarget chooseLaunchTarget(const QList<ManifestApp> &apps, const QString &app, const QUrl &manifestUrl,
                                const LaunchPlatform &platform, QList<TargetVerdict> *verdicts)
{
    LaunchTarget chosen;
    for (int appIndex = 0; appIndex < apps.size(); ++appIndex) {
        const ManifestApp &candidate = apps[appIndex];
        logTrace() << "comparing app name " << candidate.name << "with " << app;
        if (candidate.name != app)
            continue;
        // Every matching target is looked at: the last one in the document wins.
        for (int i = 0; i < candidate.targets.size(); ++i) {
            const ManifestTarget &target = candidate.targets[i];
            const QUrl packageUrl = manifestUrl.resolved(QUrl(target.url, QUrl::TolerantMode));
            const QString packageFileName = packageUrl.fileName(QUrl::FullyDecoded);
            const QString problem = targetProblem(target, manifestUrl, packageUrl, packageFileName);
            const bool matches = platform.matches(target.os);
            if (verdicts)
                verdicts->append({appIndex, i, target.os, problem, matches});
            if (!problem.isEmpty()) {
                if (reachesLoopbackFromElsewhere(manifestUrl, packageUrl))
                    logError() << "Package on this machine named by a manifest from elsewhere:"
                               << urlForLog(packageUrl);
                logError() << "platforms at " << i << " is not valid";
                continue;
            }
            if (matches) {
                chosen = {true,           packageUrl,         target.signature,
                          target.md5,     target.archiveType, target.executableName,
                          packageFileName};
            }
        }
    }
    if (!isSafePathComponent(app))
        chosen.found = false;
    return chosen;
}

} // namespace KesHelper
