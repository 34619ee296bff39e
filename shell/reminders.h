#pragma once

// Weekly reminders: up to three, each with an on/off switch, a time of day, weekdays and a
// text, read afresh from settings.ini at every check. A due reminder is logged and shown in a
// small always-on-top window that never takes the focus. GUI thread only.

#include "foundation/app_paths.h"

#include <QDialog>
#include <QMap>
#include <QObject>
#include <QString>

#include <chrono>

class QTimer;
class QWidget;

namespace km {

class ReminderDialog final : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ReminderDialog)

public:
    // The message shows in the label named "msg_label", the button is "ok_btn".
    explicit ReminderDialog(const QString &message, QWidget *parent = nullptr);
};

// How often the reminders are checked; the defaults are the program's, tests shorten them.
struct ReminderTiming
{
    std::chrono::milliseconds tick{60000};
    std::chrono::milliseconds first_check{3000};
};

class ReminderManager final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ReminderManager)

public:
    // Starts the checks at once: a repeating tick and one extra check after `first_check`.
    // `parent_window` owns the manager and every reminder window.
    ReminderManager(QWidget *parent_window, PathFunc get_path_func, ReminderTiming timing = {});

    // One check against the local clock (km::local_now): every switched-on reminder whose time
    // is this minute, whose days include today and that has not fired today fires now.
    void check_reminders();
    // Logs the reminder and shows its window without waiting for it.
    void show_reminder(const QString &text);

    const QTimer *timer() const { return timer_; }

private:
    // Runs a check from a timer: nothing may escape into the event loop.
    void guarded_check();

    QWidget *parent_window_;
    PathFunc get_path_func_;
    // Key prefix ("reminder_1_") to the "yyyy-MM-dd" date it last fired; memory only.
    QMap<QString, QString> last_triggered_;
    QTimer *timer_;
};

} // namespace km
