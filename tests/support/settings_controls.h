/*
 * Finds the widgets of one reminder slot by building their object names, so that tests can work on
 * the dialog's own controls.
 */
#pragma once

// The settings dialog's reminder controls, found by their object names.

#include "settings/settings_window.h"
#include "tests/support/test_env.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QTimeEdit>

namespace km::test {

// Slot 2 gives reminder_2_enable, reminder_2_time, reminder_2_day_1 to reminder_2_day_7 and
// reminder_2_text; `days` receives day_1 first.
inline ReminderControls reminder_controls(const QObject &dialog, int slot)
{
    const QString prefix = QStringLiteral("reminder_%1_").arg(slot);
    ReminderControls ui;
    ui.enable = control<QCheckBox>(dialog, prefix + QStringLiteral("enable"));
    ui.time = control<QTimeEdit>(dialog, prefix + QStringLiteral("time"));
    for (int day = 1; day <= 7; ++day) {
        ui.days.append(control<QCheckBox>(dialog, prefix + QStringLiteral("day_%1").arg(day)));
    }
    ui.text = control<QLineEdit>(dialog, prefix + QStringLiteral("text"));
    return ui;
}

} // namespace km::test
