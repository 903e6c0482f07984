#pragma once

#include <QDialog>
#include <QNetworkReply>
#include <QProcess>
#include <QString>

#include "installerdownload.h"
#include "appcastupdate.h"
#include "commander.h"

class QLabel;
class QProgressBar;
class QPushButton;

// Carries an offered update from the question to the running installer: asks the user through
// UserNotification (unless the update is silent), downloads the installer with its own downloader
// while showing progress, and hands it to the installer runner. Every end of an offer without a
// started installer, and every close of the dialog, emits updateDone(). One instance serves every
// offer for the life of the process.
class UpdateDialog final : public QDialog
{
    Q_OBJECT

public:
    explicit UpdateDialog(QWidget *parent = nullptr);
    ~UpdateDialog() override;
    Q_DISABLE_COPY(UpdateDialog)

    // The initial state, before each offer.
    void resetState();
    // An offer has begun and not ended yet with updateDone(): the question is open, the dialog is
    // shown, or a silent update is on its way.
    bool isOffering() const { return m_offering; }
    // Begins downloading the current update's installer.
    void startDownload();

signals:
    void updateDone();

public slots:
    // Offers the first pending update.
    void serviceDone();
    void onCancel();
    void onClose();
    bool onInstall();
    void downloadProgress(qlonglong bytesReceived, qlonglong bytesTotal);
    void downloadDone(const KesHelper::AppcastUpdate &update, QNetworkReply::NetworkError error, QString errorString);
    void updateExit(int exitCode, QProcess::ExitStatus exitStatus);

private:
    void setStatus(const QString &text);
    // The bar takes int values: a total beyond their range (an installer over 2 GiB) is shown in
    // coarser steps.
    void showProgress(qint64 received, qint64 total);
    void endOffer();
    // The one button with a new text and target; earlier targets are dropped.
    template<typename Slot>
    void rewireButton(const QString &text, Slot slot);

    KesHelper::InstallerDownload m_downloader;
    KesHelper::AppcastUpdate m_currentUpdate;
    KesHelper::Commander m_commander;
    QProgressBar *m_progressBar;
    QLabel *m_statusLabel;
    QPushButton *m_button;
    // The bar's maximum in bytes, which its own int maximum may only show scaled.
    qint64 m_progressTotal = 0;
    bool m_offering = false;
};
