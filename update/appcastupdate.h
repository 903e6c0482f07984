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
    // derive the saved file's name from this form.
    QString downloadUrl() const { return QUrl::fromUserInput(url).toString(QUrl::FullyEncoded); }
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

    AppcastEnclosure firstEnclosure() const
    {
        return enclosures.isEmpty() ? AppcastEnclosure() : enclosures.first();
    }
};

} // namespace KesHelper
