#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include "appcastupdate.h"
#include "paths.h"

namespace HelperTest {

// An update to 1.2.2 (build 363) with one installer for this system name, as a feed offers it.
inline KesHelper::AppcastUpdate installerUpdate(const QString &os, const QString &url, const QByteArray &signature,
                                                bool silent)
{
    KesHelper::AppcastEnclosure enclosure;
    enclosure.url = url;
    enclosure.os = os;
    enclosure.version = QStringLiteral("363");
    enclosure.dsaSignature = QString::fromLatin1(signature);
    KesHelper::AppcastUpdate result;
    result.title = QStringLiteral("Kestrovia Helper 1.2.2");
    result.silentUpdate = silent;
    result.enclosures = {enclosure};
    return result;
}

// Where the installer download of this enclosure location is saved.
inline QString installerPath(const QString &url)
{
    return KesHelper::helperTempFilePath(QUrl::fromUserInput(url).toString(QUrl::FullyEncoded));
}

} // namespace HelperTest
