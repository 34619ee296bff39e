/*
 * Compares the reminder slots in settings.ini with the local clock and opens a window for each one
 * that is due. A repeating timer and one early single shot both go through guarded_check to
 * check_reminders. The windows are not modal, so several can be open at once and the checks go on
 * behind them. The dates of the last firing tie the checks together: without them a second check
 * in the same minute would show the reminder again.
 */
#include "shell/reminders.h"

#include "foundation/clock.h"
#include "foundation/km_logger.h"
#include "schema/settings_schema.h"

#include <QDateTime>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QStringList>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>

namespace km {

namespace s = km::settings;

ReminderDialog::ReminderDialog(const QString &message, QWidget *parent)
    : QDialog(parent)
{
    // Together with the button's NoFocus policy this leaves keyboard input with the window that
    // had it when the reminder appeared.
    setWindowFlags(Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
    setWindowTitle(QStringLiteral("Напоминание"));
    setFixedSize(350, 150);

    auto *layout = new QVBoxLayout(this);
    auto *msg_label = new QLabel(message, this);
    msg_label->setObjectName(QStringLiteral("msg_label"));
    msg_label->setAlignment(Qt::AlignCenter);
    msg_label->setWordWrap(true);
    msg_label->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: bold; color: #d32f2f;"));
    layout->addWidget(msg_label);
    layout->addStretch();

    auto *ok_btn = new QPushButton(QStringLiteral("ОК, ПОНЯТНО"), this);
    ok_btn->setObjectName(QStringLiteral("ok_btn"));
    ok_btn->setFixedHeight(45);
    ok_btn->setStyleSheet(QStringLiteral(
        "font-size: 14px; font-weight: bold; background-color: #f44336; color: white;"));
    ok_btn->setFocusPolicy(Qt::NoFocus);
    connect(ok_btn, &QPushButton::clicked, this, &ReminderDialog::accept);
    layout->addWidget(ok_btn);
}

ReminderManager::ReminderManager(QWidget *parent_window,
                                 PathFunc get_path_func,
                                 ReminderTiming timing)
    : QObject(parent_window)
    , parent_window_(parent_window)
    , get_path_func_(std::move(get_path_func))
    , timer_(new QTimer(this))
{
    connect(timer_, &QTimer::timeout, this, &ReminderManager::guarded_check);
    timer_->start(timing.tick);
    // The repeating timer first fires a full interval after its start. With the defaults the
    // checks come at about 3 s, 60 s and 120 s.
    QTimer::singleShot(timing.first_check, this, &ReminderManager::guarded_check);
}

void ReminderManager::guarded_check()
{
    // check_reminders lets exceptions through to a direct caller; only the timer path hands them
    // to the handler.
    try {
        check_reminders();
    } catch (...) {
        handle_uncaught_exception(std::current_exception());
    }
}

void ReminderManager::check_reminders()
{
    QSettings st(get_path_func_(QStringLiteral("settings.ini")), QSettings::IniFormat);

    // Read once, so that the minute, the weekday and the date belong to the same moment even
    // around midnight.
    const QDateTime now = local_now();
    const QString current_time = now.toString(QStringLiteral("HH:mm"));
    // Qt counts Monday as 1 and Sunday as 7, so the days "1,3,5" mean Monday, Wednesday and
    // Friday.
    const QString current_day = QString::number(now.date().dayOfWeek());
    const QString today = now.date().toString(QStringLiteral("yyyy-MM-dd"));

    for (int slot = 1; slot <= s::REMINDER_SLOTS; ++slot) {
        if (!st.value(s::reminder_key(slot, s::reminder_enabled.name),
                      s::reminder_enabled.default_value)
                 .toBool()) {
            continue;
        }
        const QString time = s::read_text(st, s::reminder_key(slot, s::reminder_time.name),
                                          s::reminder_time.fallback());
        const QString days = s::read_text(st, s::reminder_key(slot, s::reminder_days.name),
                                          s::reminder_days.fallback());
        const QString text = s::read_text(st, s::reminder_key(slot, s::reminder_text.name),
                                          s::reminder_text.fallback());

        // The date is kept per slot, not per time: a slot that fired at 10:00 and is then moved to
        // 15:00 stays silent for the rest of that day.
        const QString prefix = QStringLiteral("reminder_%1_").arg(slot);
        // Day pieces are compared untrimmed, so " 2" never matches Tuesday.
        const bool due = time == current_time && days.split(QLatin1Char(',')).contains(current_day)
                         && last_triggered_.value(prefix) != today;
        if (due) {
            // Stored first: a window that fails to open is not retried the same day.
            last_triggered_.insert(prefix, today);
            show_reminder(text);
        }
    }
}

void ReminderManager::show_reminder(const QString &text)
{
    log_event(QStringLiteral("Сработало напоминание: ") + text);
    auto *dialog = new ReminderDialog(text, parent_window_);
    // show() returns at once, so the dialog must outlive this call. It deletes itself when closed,
    // or goes with the parent window if that is destroyed first.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
}

} // namespace km
