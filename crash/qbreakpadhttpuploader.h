#pragma once

#include <QFile>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <memory>

#include "networkaccessmanager.h"
#include "timings.h"

class QHttpMultiPart;

// Sends one crash report to the crash collection service as a multipart/form-data POST: the
// description as "log", the minidump as "attachment0" and the log excerpt, if there is one, as
// "description". When the service has taken the report the three files are deleted; otherwise
// they stay for the next start. One uploader per report; it starts one POST and is not reused.
class QBreakpadHttpUploader final : public QObject
{
    Q_OBJECT

public:
    // The POST keeps the time limits of the timings (TransferGuard).
    QBreakpadHttpUploader(const QUrl &url, const KesHelper::Timings &timings, QObject *parent = nullptr);
    ~QBreakpadHttpUploader() override;
    Q_DISABLE_COPY(QBreakpadHttpUploader)

    // Whether the POST is under way.
    bool isUploading() const { return !m_reply.isNull(); }

signals:
    // The upload has ended; the service's answer text (not interpreted).
    void finished(QString answer);

public slots:
    void uploadDump(const QString &abs_file_path, const QString &tracePath, const QString &logPath);

private slots:
    void onUploadProgress(qint64 sent, qint64 total);
    void onError(QNetworkReply::NetworkError err);
    void onUploadFinished();

private:
    // Declared before the network objects: the reply reads from the multipart body and the body
    // from the files until the reply is gone.
    QFile m_descriptionFile;
    QFile m_dumpFile;
    QFile m_excerptFile;
    std::unique_ptr<QHttpMultiPart> m_multipart;
    KesHelper::Timings m_timings;
    KesHelper::NetworkAccessManager m_manager;
    QNetworkRequest m_request;
    QPointer<QNetworkReply> m_reply;
};
