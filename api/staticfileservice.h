#pragma once

#include <QMimeDatabase>
#include <QString>

#include "httpresponse.h"

namespace KesHelper {

// The control panel's files below the document root, resolved inside the root only (no "..",
// no symbolic link that leads outside). Folders are answered with their "index.html".
class StaticFileService final
{
public:
    // hideAll: every file is hidden (the control panel is disabled), so every path is 404.
    StaticFileService(const QString &documentRoot, bool hideAll);

    // The answer to a GET of the decoded path: the file, or the plain "404 Not Found" page.
    HttpResponse respond(const QString &path) const;
    bool isHidden() const { return m_hideAll; }

private:
    QString resolve(const QString &path) const;

    QString m_documentRoot;
    bool m_hideAll;
    QMimeDatabase m_mimeTypes;
};

} // namespace KesHelper
