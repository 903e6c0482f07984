#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>

namespace KesHelper {
class CrashSignalHandler;
struct Timings;
}

// The crash handler of the process and its dump folder: writes a minidump into the folder when the
// process crashes, and sends the dumps stored there to the crash collection service. One instance
// per process, created on first use and never destroyed.
class QBreakpadHandler final : public QObject
{
    Q_OBJECT

public:
    static QBreakpadHandler *instance();

    // A relative path counts from the executable's folder. Creates the folder with its parents; only
    // if it then exists is it stored and the crash handler installed for it.
    void setDumpFolder(const QString &path);
    QString dumpFolder() const { return m_dumpFolder; }
    // Stores the endpoint only if it is valid and not empty.
    void setUploadEndpoint(const QUrl &url);
    QUrl uploadEndpoint() const { return m_uploadEndpoint; }
    // The names of the "*.dmp" files in the dump folder; empty without a dump folder.
    QStringList dumpFileNames() const;
    // Removes the dumps a crash began but never finished ("*.dmp.part": the process was killed
    // while it wrote the dump). Only at start-up, when no crash of this process can be writing one.
    void removeUnfinishedDumps();
    // Whether this process's crash handler is installed.
    bool isHandlerInstalled() const;

public slots:
    // Starts one upload for every dump that has a description; they run side by side, with the
    // time limits of the timings.
    void sendDumps(const KesHelper::Timings &timings);

private:
    QBreakpadHandler();
    ~QBreakpadHandler() override;
    Q_DISABLE_COPY(QBreakpadHandler)

    std::unique_ptr<KesHelper::CrashSignalHandler> m_exceptionHandler;
    QString m_dumpFolder;
    QUrl m_uploadEndpoint;
};
