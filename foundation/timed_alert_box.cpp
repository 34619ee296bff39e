/*
 * Builds the alert and runs its optional countdown. The timer drives update_timer, which relabels
 * the button until the count is spent and then accepts the dialog. The OK button, a rejection and
 * a window close each stop the timer before the base class ends the dialog. Two flags connect the
 * constructor, accept and setVisible for a countdown that is spent at once.
 */
#include "foundation/timed_alert_box.h"

#include <QCloseEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace km {

TimedAlertBox::TimedAlertBox(const QString &title,
                             const QString &message,
                             QWidget *parent,
                             bool timer_enabled,
                             int timer_seconds)
    : QDialog(parent)
{
    setWindowTitle(title);
    setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
    setAttribute(Qt::WA_DeleteOnClose);

    timer_enabled_ = timer_enabled;
    if (timer_enabled_) {
        countdown_ = timer_seconds;
        timer_ = new QTimer(this);
        connect(timer_, &QTimer::timeout, this, &TimedAlertBox::update_timer);
    }

    auto *layout = new QVBoxLayout(this);

    message_label_ = new QLabel(message, this);
    message_label_->setAlignment(Qt::AlignCenter);
    message_label_->setWordWrap(true);
    message_label_->setStyleSheet(
        QStringLiteral("color: red; font-size: 16pt; font-weight: bold;"));
    layout->addWidget(message_label_);

    ok_button_ = new QPushButton(QStringLiteral("OK"), this);
    ok_button_->setMinimumHeight(35);
    connect(ok_button_, &QPushButton::clicked, this, &TimedAlertBox::accept);
    layout->addWidget(ok_button_);

    // Comes after the button is made, because update_timer writes to it. The direct call shows the
    // first count without a second's delay: with 3 the button reads 3, 2 and 1 at 0, 1 and 2
    // seconds, and the dialog accepts itself at 3.
    if (timer_enabled_) {
        timer_->start(1000);
        update_timer();
    }
    constructing_ = false;
}

void TimedAlertBox::accept()
{
    stop_timer_safely();
    // True only when the constructor's own update_timer call found no seconds left; setVisible
    // relies on this mark.
    if (constructing_) {
        finished_while_constructing_ = true;
    }
    QDialog::accept();
}

void TimedAlertBox::reject()
{
    stop_timer_safely();
    QDialog::reject();
}

void TimedAlertBox::update_timer()
{
    if (countdown_ > 0) {
        ok_button_->setText(QStringLiteral("OK (") + QString::number(countdown_)
                            + QLatin1Char(')'));
        --countdown_;
    } else {
        timer_->stop();
        accept();
    }
}

void TimedAlertBox::setVisible(bool visible)
{
    // A dialog that accepted itself while being built is already closed and queued for
    // deletion; showing it would only flash an empty alert.
    if (visible && finished_while_constructing_) {
        return;
    }
    QDialog::setVisible(visible);
}

void TimedAlertBox::closeEvent(QCloseEvent *event)
{
    stop_timer_safely();
    QDialog::closeEvent(event);
}

void TimedAlertBox::stop_timer_safely()
{
    // The timer exists only when the countdown was enabled, hence the null check.
    if (timer_enabled_ && timer_ != nullptr && timer_->isActive()) {
        timer_->stop();
    }
}

} // namespace km
