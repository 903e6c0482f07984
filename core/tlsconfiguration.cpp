#include "tlsconfiguration.h"

#include <QList>
#include <QMutex>
#include <QSslCertificate>
#include <QSslConfiguration>

#include "logger.h"
#include "settings.h"

namespace KesHelper {

namespace {

struct PendingRoots
{
    QMutex lock;
    bool pending = false;
    QList<QSslCertificate> extra;
};

PendingRoots &pendingRoots()
{
    static PendingRoots roots;
    return roots;
}

} // namespace

void installDefaultCaCertificates()
{
    PendingRoots &roots = pendingRoots();
    const QMutexLocker locker(&roots.lock);
    const QString extraFile = Settings().extraCaCertificatesFile();
    if (!extraFile.isEmpty()) {
        roots.extra = QSslCertificate::fromPath(extraFile, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
        if (roots.extra.isEmpty())
            logWarn() << "No CA certificates found in" << extraFile;
        else
            logInfo() << "Trusting" << int(roots.extra.size()) << "extra CA certificates from" << extraFile;
    }
    roots.pending = true;
}

void ensureDefaultCaCertificates()
{
    PendingRoots &roots = pendingRoots();
    const QMutexLocker locker(&roots.lock);
    if (!roots.pending)
        return;
    roots.pending = false;
    // Qt loads the system roots lazily and reports an empty list until then; setting that empty
    // list back would turn the lazy loading off, so the roots are set explicitly.
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates(QSslConfiguration::systemCaCertificates() + roots.extra);
    QSslConfiguration::setDefaultConfiguration(configuration);
}

} // namespace KesHelper
