#include "tlsconfiguration.h"

#include <QSslCertificate>
#include <QSslConfiguration>

#include "logger.h"
#include "settings.h"

namespace KesHelper {

void installDefaultCaCertificates()
{
    // Qt loads the system roots lazily and reports an empty list until then; setting that empty
    // list back would turn the lazy loading off, so the roots are set explicitly.
    QList<QSslCertificate> roots = QSslConfiguration::systemCaCertificates();
    const QString extraFile = Settings().extraCaCertificatesFile();
    if (!extraFile.isEmpty()) {
        const QList<QSslCertificate> extra = QSslCertificate::fromPath(extraFile, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
        if (extra.isEmpty())
            logWarn() << "No CA certificates found in" << extraFile;
        else
            logInfo() << "Trusting" << int(extra.size()) << "extra CA certificates from" << extraFile;
        roots += extra;
    }
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setCaCertificates(roots);
    QSslConfiguration::setDefaultConfiguration(configuration);
}

} // namespace KesHelper
