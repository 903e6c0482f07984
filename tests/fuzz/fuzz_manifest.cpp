// Launch manifests from the network: any bytes, decoded as UTF-8 as the launch pipeline does.

#include <QList>
#include <QString>

#include <cstdlib>

#include "fuzzisolation.h"
#include "manifestapp.h"
#include "xmlparser.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    HelperFuzz::isolate();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QList<KesHelper::ManifestApp> apps;
    KesHelper::XmlParser parser(nullptr, &apps);
    const bool manifest = parser.parse(QString::fromUtf8(reinterpret_cast<const char *>(data), int(size)));
    // Nothing is listed from a document that is not a manifest, and validity follows the fields.
    if (!manifest && !apps.isEmpty())
        std::abort();
    for (const KesHelper::ManifestApp &app : qAsConst(apps)) {
        for (const KesHelper::ManifestTarget &target : app.targets) {
            if (target.valid != (!target.url.isEmpty() && !target.signature.isEmpty()))
                std::abort();
        }
    }
    return 0;
}
