#pragma once

#include <QByteArray>
#include <QString>

#include "toolresult.h"

namespace KesHelper {

// Writes one target of a launch manifest and keeps everything else of the document as it was
// (other applications and targets, unknown elements, comments, layout). The target is the last one
// with exactly this os among the applications of this name, which is the one the helper uses of
// them (the last match wins); without one, a target is added to the last application of the name,
// or a new application at the end.
class ManifestEditor final
{
public:
    struct Target
    {
        QString os;
        QString url;
        QString md5;
        QString signature;
        QString archiveType; // empty: no <archiveType>
        QString executableName; // empty: no <executableName>
    };

    // What the document holds for the application and os now.
    struct Existing
    {
        ToolResult result; // fails for a document that is no well-formed version 1.0 manifest
        bool hasTarget = false;
        QString executableName;
    };

    // text empty: a new manifest.
    static Existing find(const QByteArray &text, const QString &app, const QString &os);
    // The document with the target written; an empty text makes a new manifest.
    static QByteArray write(const QByteArray &text, const QString &app, const Target &target, ToolResult *result);
};

} // namespace KesHelper
