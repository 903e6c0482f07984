#include "usernotification.h"

#include <QDesktopServices>
#include <QEvent>
#include <QIcon>
#include <QPixmap>

#include "logger.h"
#include "settings.h"
#include "ui_usernotification.h"
#include "applicationcontext.h"

namespace {

const char logoResource[] = ":/images/kestrovia.png";
// A fixed product name, not the application name.
const char productName[] = "Kestrovia Helper";

} // namespace

UserNotification::UserNotification(const KesHelper::Timings &timings, QWidget *parent)
    : QDialog(parent)
    , m_ui(std::make_unique<Ui::UserNotification>())
{
    m_ui->setupUi(this);
    m_ui->textBrowser->setTimings(timings);
    connect(m_ui->pshYes, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_ui->pshNo, &QPushButton::clicked, this, &QDialog::reject);
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                   | Qt::CustomizeWindowHint | Qt::WindowCloseButtonHint);
    // Modal from the moment fillIn() shows it, not only once exec() runs.
    setModal(true);
    setWindowIcon(QIcon(QLatin1String(logoResource)));
    connect(m_ui->pshSkip, &QPushButton::clicked, this, &UserNotification::ignoreUpdate);
    m_ui->textBrowser->hide();
    m_ui->pshSkip->hide();
    m_ui->labelLogo->hide();
}

UserNotification::~UserNotification() = default;

void UserNotification::fillIn()
{
    setWindowTitle(tr("Software Update", "windowTitle"));
    m_ui->labelLogo->setPixmap(
        QPixmap(QLatin1String(logoResource)).scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    m_ui->labelLogo->show();

    const QList<KesHelper::AppcastUpdate> pending = KesHelper::ApplicationContext::instance().pendingUpdates();
    if (pending.isEmpty()) {
        KesHelper::logInfo() << "No update";
    } else {
        const KesHelper::AppcastUpdate &update = pending.first();
        const QString product = QLatin1String(productName);
        if (update.criticalUpdate) {
            m_ui->labelText->setText(tr("An important update of %1 is available!", "statusLabel").arg(product));
            m_ui->pshSkip->hide();
        } else {
            m_ui->labelText->setText(tr("A new version of %1 is available!", "statusLabel").arg(product));
            m_ui->pshSkip->show();
        }
        if (!update.description.isEmpty()) {
            m_ui->textBrowser->setHtml(update.description);
            m_ui->textBrowser->show();
        }
    }

    adjustSize();
    // adjustSize() keeps a window within two thirds of the screen; the texts must still fit.
    resize(size().expandedTo(minimumSizeHint()));
    // The helper runs in the background: the question has to come to the front by itself.
    show();
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    raise();
    activateWindow();
}

void UserNotification::ignoreUpdate()
{
    const QList<KesHelper::AppcastUpdate> pending = KesHelper::ApplicationContext::instance().pendingUpdates();
    if (!pending.isEmpty())
        KesHelper::Settings().setSkippedVersion(pending.first().firstEnclosure().version);
    reject();
}

void UserNotification::openLink(QUrl aUrl)
{
    QDesktopServices::openUrl(aUrl);
}

void UserNotification::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::LanguageChange) {
        KesHelper::logInfo() << "UserNotification languageChange";
        m_ui->retranslateUi(this);
    }
    QDialog::changeEvent(event);
}
