#pragma once

#include <QList>
#include <QString>
#include <QUrl>

namespace KesHelper {

// One installer file of an update item in the appcast feed.
struct AppcastEnclosure
{
    QString os;
    QString url;
    QString version;
    int length = 0;
    QString type;
    QString dsaSignature;
    QString minimumVersion;

    // The installer's location in fully encoded form; the downloader and the installer runner both
    // derive the saved file's name from this form. Empty unless it is a web address: a feed names
    // no local file.
    QString downloadUrl() const;
};

// One update item of the appcast feed.
struct AppcastUpdate
{
    QString title;
    QString description;
    QString releaseNotesLink;
    QString pubDate;
    bool criticalUpdate = false;
    bool betaBuild = false;
    bool silentUpdate = false;
    QList<AppcastEnclosure> enclosures;

    AppcastEnclosure firstEnclosure() const { return enclosures.isEmpty() ? AppcastEnclosure() : enclosures.first(); }
};

// The order of feed versions (build numbers such as "362", or dotted forms): 1 when b is later
// than a, -1 when a is later, 0 when they are equal. Parts are compared as base-10 numbers; an
// empty or non-numeric part, or a missing one, counts as 0, so 1.2 equals 1.2.0 and 2.x equals 2.0.
[[nodiscard]] int compareVersions(const QString &a, const QString &b);

} // namespace KesHelper
