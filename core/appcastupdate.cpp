/*
 * Turns the address in a feed item into one that can be downloaded, and orders two feed versions
 * part by part. Neither keeps state between calls.
 */
#include "appcastupdate.h"

#include <QStringList>
#include <QVector>

#include <algorithm>

namespace KesHelper {

QString AppcastEnclosure::downloadUrl() const
{
    // A bare host name gets http, while an absolute local path becomes a file address and is
    // refused below.
    const QUrl location = QUrl::fromUserInput(url);
    const QString scheme = location.scheme();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http"))
        return QString();
    return location.toString(QUrl::FullyEncoded);
}

namespace {

int versionPart(const QVector<QStringRef> &parts, int index)
{
    if (index >= parts.size())
        return 0;
    bool ok = false;
    // A number too large for int fails to parse as well and counts as 0.
    const int number = parts.at(index).toInt(&ok, 10);
    return ok ? number : 0;
}

} // namespace

int compareVersions(const QString &a, const QString &b)
{
    const QVector<QStringRef> partsA = a.splitRef(QLatin1Char('.'), Qt::KeepEmptyParts);
    const QVector<QStringRef> partsB = b.splitRef(QLatin1Char('.'), Qt::KeepEmptyParts);
    const int count = std::max(partsA.size(), partsB.size());
    for (int i = 0; i < count; ++i) {
        const int numberA = versionPart(partsA, i);
        const int numberB = versionPart(partsB, i);
        // The first differing part decides: for 1.10 and 1.9 it is 10 against 9, which gives -1.
        if (numberA != numberB)
            return numberB > numberA ? 1 : -1;
    }
    return 0;
}

} // namespace KesHelper
