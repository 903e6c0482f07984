// Update feeds from the network: any bytes, decoded as UTF-8 as the update service does, read by
// the appcast reader. Every version the reader finds goes through the version order, which the
// update service sorts with, so it must stay a consistent order on any text.

#include <QList>
#include <QString>
#include <QStringList>

#include <cstdlib>

#include "appcastreader.h"
#include "appcastupdate.h"

namespace {

using KesHelper::compareVersions;

void checkPair(const QString &a, const QString &b)
{
    const int forward = compareVersions(a, b);
    if (forward < -1 || forward > 1 || compareVersions(b, a) != -forward || compareVersions(a, a) != 0)
        std::abort();
}

// b not later than a and c not later than b: c is not later than a.
void checkTransitive(const QString &a, const QString &b, const QString &c)
{
    if (compareVersions(a, b) <= 0 && compareVersions(b, c) <= 0 && compareVersions(a, c) > 0)
        std::abort();
    if (compareVersions(a, b) >= 0 && compareVersions(b, c) >= 0 && compareVersions(a, c) < 0)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QList<KesHelper::AppcastUpdate> updates;
    KesHelper::AppcastReader parser(nullptr, &updates);
    const bool feed = parser.parse(QString::fromUtf8(reinterpret_cast<const char *>(data), int(size)));
    // Nothing is read from a document that is not an RSS 2.0 feed.
    if (!feed && !updates.isEmpty())
        std::abort();
    QStringList versions;
    for (const KesHelper::AppcastUpdate &update : qAsConst(updates)) {
        for (const KesHelper::AppcastEnclosure &enclosure : update.enclosures) {
            versions << enclosure.version << enclosure.minimumVersion;
            (void)enclosure.downloadUrl();
        }
    }
    for (int i = 0; i + 1 < versions.size(); ++i) {
        checkPair(versions.at(i), versions.at(i + 1));
        if (i + 2 < versions.size())
            checkTransitive(versions.at(i), versions.at(i + 1), versions.at(i + 2));
    }
    return 0;
}
