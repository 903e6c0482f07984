#include "qbreakpadhandler.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "logger.h"
#include "platform.h"
#include "crashreport.h"
#include "crashsignalhandler.h"
#include "qbreakpadhttpuploader.h"

QBreakpadHandler *QBreakpadHandler::instance()
{
    // Never destroyed: the handler stays installed until the process ends.
    static QBreakpadHandler *handler = new QBreakpadHandler;
    return handler;
}

QBreakpadHandler::QBreakpadHandler() = default;

QBreakpadHandler::~QBreakpadHandler() = default;

void QBreakpadHandler::setDumpFolder(const QString &path)
{
    QString folder = path;
    if (QDir::isRelativePath(folder))
        folder = QDir::cleanPath(QCoreApplication::applicationDirPath() + QLatin1Char('/') + folder);
    // The dumps hold the process's memory: a folder of this user alone.
    if (!KesHelper::Platform::makeOwnerOnlyFolder(folder, true))
        return;
    m_dumpFolder = QDir::toNativeSeparators(folder);
    if (m_exceptionHandler)
        m_exceptionHandler->setDumpFolder(m_dumpFolder);
    else
        m_exceptionHandler = std::make_unique<KesHelper::CrashSignalHandler>(m_dumpFolder);
}

void QBreakpadHandler::setUploadEndpoint(const QUrl &url)
{
    if (url.isValid() && !url.isEmpty())
        m_uploadEndpoint = url;
}

QStringList QBreakpadHandler::dumpFileNames() const
{
    if (m_dumpFolder.isEmpty())
        return {};
    return QDir(m_dumpFolder).entryList({QStringLiteral("*.dmp")}, QDir::Files, QDir::Name);
}

void QBreakpadHandler::removeUnfinishedDumps()
{
    if (m_dumpFolder.isEmpty())
        return;
    QDir folder(m_dumpFolder);
    const QStringList names = folder.entryList({QStringLiteral("*.dmp.part")}, QDir::Files | QDir::Hidden);
    for (const QString &name : names) {
        if (folder.remove(name))
            KesHelper::logInfo() << "Removed an unfinished crash dump:" << folder.filePath(name);
    }
}

bool QBreakpadHandler::isHandlerInstalled() const
{
    return m_exceptionHandler != nullptr;
}

void QBreakpadHandler::sendDumps(const KesHelper::Timings &timings)
{
    if (m_dumpFolder.isEmpty())
        return;
    const QStringList names = dumpFileNames();
    for (const QString &name : names) {
        const KesHelper::CrashReportFiles files = KesHelper::crashReportFiles(m_dumpFolder, name);
        if (!QFileInfo::exists(files.description))
            continue;
        auto *uploader = new QBreakpadHttpUploader(m_uploadEndpoint, timings);
        connect(uploader, &QBreakpadHttpUploader::finished, uploader, &QObject::deleteLater);
        uploader->uploadDump(files.dump, files.description, files.excerpt);
        // Nothing was sent (a file could not be opened): the report waits for the next start.
        if (!uploader->isUploading())
            uploader->deleteLater();
    }
}
