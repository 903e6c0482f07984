#include "updatedialog.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QUrl>
#include <QVBoxLayout>

#include <climits>

#include "logger.h"
#include "applicationcontext.h"
#include "usernotification.h"

using KesHelper::logInfo;

namespace {

const char logoResource[] = ":/images/kestrovia.png";

} // namespace

// The installer download and the commander are members that also list the dialog as their parent, so that
// they can be found among its children; as members they are gone before the children are deleted.
UpdateDialog::UpdateDialog(QWidget *parent)
    : QDialog(parent)
    , m_downloader(this)
    , m_commander(this)
    , m_progressBar(new QProgressBar(this))
    , m_statusLabel(new QLabel(this))
    , m_button(new QPushButton(this))
{
    m_progressBar->setTextVisible(false);
    m_button->setMinimumWidth(100);

    auto *logo = new QLabel(this);
    logo->setPixmap(
        QPixmap(QLatin1String(logoResource)).scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    auto *column = new QVBoxLayout;
    column->addWidget(m_statusLabel);
    column->addWidget(m_progressBar);
    column->addWidget(m_button, 0, Qt::AlignRight);
    auto *row = new QHBoxLayout(this);
    row->addWidget(logo);
    row->addLayout(column);
    resize(400, minimumSizeHint().height());

    setWindowTitle(tr("Software Update", "windowTitle"));
    setWindowIcon(QIcon(QLatin1String(logoResource)));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowMinimizeButtonHint | Qt::CustomizeWindowHint
                   | Qt::WindowCloseButtonHint);

    connect(&m_commander, &KesHelper::Commander::updateExit, this, &UpdateDialog::updateExit);
    connect(&m_downloader, &KesHelper::InstallerDownload::downloadProgress, this, &UpdateDialog::downloadProgress);
    connect(&m_downloader, &KesHelper::InstallerDownload::done, this, &UpdateDialog::downloadDone);
    connect(this, &QDialog::rejected, this, &UpdateDialog::onClose);
}

UpdateDialog::~UpdateDialog()
{
    if (m_downloader.isAppcastDownloadPending()) {
        // Nothing of an offer may run on while the dialog goes away.
        const QSignalBlocker blocker(&m_downloader);
        m_downloader.abortAppcastDownloads();
    }
}

void UpdateDialog::setStatus(const QString &text)
{
    m_statusLabel->setText(QLatin1String("<strong>") + text + QLatin1String("</strong>"));
}

template<typename Slot>
void UpdateDialog::rewireButton(const QString &text, Slot slot)
{
    m_button->setText(text);
    disconnect(m_button, &QPushButton::clicked, nullptr, nullptr);
    connect(m_button, &QPushButton::clicked, this, slot);
}

void UpdateDialog::resetState()
{
    setStatus(tr("Initializing", "statusLabel"));
    rewireButton(tr("Cancel", "button"), &UpdateDialog::onCancel);
    m_button->setEnabled(true);
    m_progressBar->reset();
}

void UpdateDialog::serviceDone()
{
    const QList<KesHelper::AppcastUpdate> pending = KesHelper::ApplicationContext::instance().pendingUpdates();
    if (pending.isEmpty())
        return;
    m_currentUpdate = pending.first();
    m_offering = true;
    if (m_currentUpdate.silentUpdate) {
        logInfo() << "Automatically accepting update";
        startDownload();
        return;
    }

    UserNotification notification(nullptr);
    notification.fillIn();
    if (notification.exec() == QDialog::Accepted) {
        notification.hide();
        show();
        startDownload();
    } else {
        logInfo() << "Update not accepted by user";
        endOffer();
    }
}

void UpdateDialog::startDownload()
{
    setStatus(tr("Downloading update...", "statusLabel"));
    const KesHelper::AppcastEnclosure enclosure = m_currentUpdate.firstEnclosure();
    m_progressTotal = enclosure.length;
    m_progressBar->setRange(0, enclosure.length);
    m_downloader.appcastDownload(QUrl(enclosure.downloadUrl(), QUrl::TolerantMode), m_currentUpdate);
}

void UpdateDialog::downloadProgress(qlonglong bytesReceived, qlonglong bytesTotal)
{
    if (m_currentUpdate.silentUpdate)
        return;
    // A total below the declared length (or none at all, -1) says nothing about this download.
    if (bytesTotal >= m_progressTotal) {
        m_progressTotal = bytesTotal;
        showProgress(bytesReceived, bytesTotal);
    }
}

void UpdateDialog::showProgress(qint64 received, qint64 total)
{
    const qint64 step = total > INT_MAX ? (total + INT_MAX - 1) / INT_MAX : 1;
    m_progressBar->setRange(0, int(total / step));
    m_progressBar->setValue(int(received / step));
}

void UpdateDialog::downloadDone(const KesHelper::AppcastUpdate &update, QNetworkReply::NetworkError error,
                                QString errorString)
{
    Q_UNUSED(update)
    const bool failed = error != QNetworkReply::NoError;
    if (m_currentUpdate.silentUpdate) {
        if (!failed) {
            onInstall();
        } else {
            logInfo() << "Download failed:" << errorString;
            reject();
        }
        return;
    }
    if (failed) {
        logInfo() << "Download failed:" << errorString;
        rewireButton(tr("Close", "button"), &QDialog::reject);
        m_button->show();
        setStatus(tr("Download failed", "statusLabel"));
    } else {
        rewireButton(tr("Install and Relaunch", "button"), &UpdateDialog::onInstall);
        m_button->show();
        setStatus(tr("Ready to Install", "statusLabel"));
    }
}

bool UpdateDialog::onInstall()
{
    if (m_currentUpdate.silentUpdate) {
        const bool started = m_commander.install(m_currentUpdate);
        if (!started)
            reject();
        return started;
    }
    setStatus(tr("Installing...", "statusLabel"));
    m_progressBar->setRange(0, 0);
    m_button->setEnabled(false);
    const bool started = m_commander.install(m_currentUpdate);
    if (!started) {
        setStatus(tr("Install failed!", "statusLabel"));
        rewireButton(tr("Close", "button"), &QDialog::reject);
        m_button->setEnabled(true);
        // A range of its own first: reset alone would leave the busy indicator running.
        m_progressBar->setRange(0, 1);
        m_progressBar->reset();
    }
    return started;
}

void UpdateDialog::onCancel()
{
    m_downloader.abortAppcastDownloads();
    reject();
}

void UpdateDialog::onClose()
{
    logInfo() << "onClose()";
    // However the dialog was closed, the offer ends here: no transfer runs on behind it.
    if (m_downloader.isAppcastDownloadPending()) {
        const QSignalBlocker blocker(&m_downloader);
        m_downloader.abortAppcastDownloads();
    }
    endOffer();
}

void UpdateDialog::endOffer()
{
    m_offering = false;
    emit updateDone();
}

void UpdateDialog::updateExit(int exitCode, QProcess::ExitStatus exitStatus)
{
    Q_UNUSED(exitStatus)
    if (m_currentUpdate.silentUpdate)
        return;
    logInfo() << m_currentUpdate.title << "update failed - ErrorCode" << exitCode;
    setStatus(tr("Update failed with error %1", "statusLabel").arg(exitCode));
    rewireButton(tr("Close", "button"), &QDialog::reject);
    m_button->show();
    adjustSize();
    show();
}
