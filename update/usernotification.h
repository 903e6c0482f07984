#pragma once

#include <QDialog>
#include <QUrl>

#include <memory>

#include "timings.h"

namespace Ui {
class UserNotification;
}

// The modal question that tells the user of a newer helper: install it now, be reminded later, or
// skip this version for good. Shows the first pending update with its release notes. exec()
// returns Accepted for "Install Update" and Rejected for every other answer.
class UserNotification final : public QDialog
{
    Q_OBJECT

public:
    // The release notes' images keep the time limits of the timings.
    explicit UserNotification(const KesHelper::Timings &timings, QWidget *parent = nullptr);
    ~UserNotification() override;
    Q_DISABLE_COPY(UserNotification)

    // Fills the dialog from the first pending update and brings it to the front.
    void fillIn();

public slots:
    // Stores the first pending update's version as the one to skip and rejects the dialog.
    void ignoreUpdate();
    void openLink(QUrl aUrl);

protected:
    void changeEvent(QEvent *event) override;

private:
    std::unique_ptr<Ui::UserNotification> m_ui;
};
