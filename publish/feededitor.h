#pragma once

#include <QByteArray>
#include <QString>

#include "toolresult.h"

namespace KesHelper {

// Writes one update item of an appcast feed the way the helper's update check reads it, and keeps
// the rest of the feed as it was. An update item whose enclosure has the same build number and os
// is replaced (publishing a build again); otherwise the item goes first in the channel. The feed
// declares the prefixes "sparkle" and "ks", which the helper matches as written.
class FeedEditor final
{
public:
    struct Item
    {
        QString title;
        QString pubDate;
        QString notesUrl;
        QString installerUrl;
        QString os;
        QString build; // sparkle:version
        QString minimumBuild;
        qint64 length = 0;
        QString signature;
        bool silent = false;
        bool critical = false;
        bool beta = false;
    };

    // text empty: a new feed.
    static QByteArray write(const QByteArray &text, const Item &item, ToolResult *result, bool *replaced = nullptr);
};

} // namespace KesHelper
