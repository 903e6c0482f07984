#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTextBrowser>
#include <QUrl>
#include <QVariant>

#include "releasenotesdownload.h"

namespace KesHelper {

// The rich-text view of an update's release notes. Images the notes reference on the web are
// fetched with a downloader of its own into the helper's temporary folder, shown once they have
// arrived, and deleted again with the browser.
class TextBrowser final : public QTextBrowser
{
    Q_OBJECT

public:
    explicit TextBrowser(QWidget *parent = nullptr);
    ~TextBrowser() override;
    Q_DISABLE_COPY(TextBrowser)

    QVariant loadResource(int type, const QUrl &name) override;

    // Where the image or document of this resource URL is kept: the cache prefix followed directly
    // by the URL's file name.
    static QString localPath(const QUrl &name);
    // Every file this browser asked for, downloaded or not.
    QStringList requestedFiles() const { return m_requestedFiles; }

public slots:
    void downloadDone(QByteArray array, QString fileName, int type);

private:
    ReleaseNotesDownload m_downloader;
    QStringList m_requestedFiles;
};

} // namespace KesHelper
