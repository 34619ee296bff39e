// Loading and saving the dialog: the one table of settings keys and their controls.

#include "settings/settings_window.h"

#include "foundation/app_paths.h"
#include "foundation/km_logger.h"
#include "schema/settings_schema.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFont>
#include <QFontComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QSet>
#include <QSettings>
#include <QSpinBox>
#include <QStringList>
#include <QTime>
#include <QTimeEdit>

#include <exception>
#include <memory>

namespace km {

namespace s = km::settings;
using settings_dialog::NO_KEY;
using settings_dialog::TIME_FORMAT;

namespace {

// Selects the item whose text equals `text` exactly; otherwise the combo keeps what it shows.
void select_by_text(QComboBox *combo, const QString &text)
{
    // An index of -1 means no match. Setting it would clear the selection, so it is tested first.
    const int index = combo->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index >= 0) {
        combo->setCurrentIndex(index);
    }
}

// The lambdas copy the key and the control's pointer, so a binding stays usable after this call
// for as long as the control lives. Saving stores the visible item text, which makes the captions
// themselves part of the settings format.
SettingsBinding bind(QComboBox *combo, const s::TextKey &key)
{
    return {key.key(),
            [combo, key](const QSettings &st) { select_by_text(combo, s::read(st, key)); },
            [combo, key](QSettings &st) { st.setValue(key.key(), combo->currentText()); }};
}

SettingsBinding bind(QCheckBox *box, const s::BoolKey &key)
{
    // setChecked() emits toggled when the state changes, so the rules connected to that signal
    // already run while loading.
    return {key.key(), [box, key](const QSettings &st) { box->setChecked(s::read(st, key)); },
            [box, key](QSettings &st) { st.setValue(key.key(), box->isChecked()); }};
}

// The spin box clamps what it is given: a stored start_print_number of 20000 shows as 9999, and
// the next save writes 9999.
SettingsBinding bind(QSpinBox *spin, const s::IntKey &key)
{
    return {key.key(), [spin, key](const QSettings &st) { spin->setValue(s::read(st, key)); },
            [spin, key](QSettings &st) { st.setValue(key.key(), spin->value()); }};
}

SettingsBinding bind(QLineEdit *edit, const s::TextKey &key)
{
    return {key.key(), [edit, key](const QSettings &st) { edit->setText(s::read(st, key)); },
            [edit, key](QSettings &st) { st.setValue(key.key(), edit->text()); }};
}

// The four keys of one reminder slot.
std::vector<SettingsBinding> bind_reminder(int slot, const ReminderControls &ui)
{
    // Slot keys are made at run time and have no constant of their own, so each lambda keeps its
    // own copy of the finished string.
    const QString enabled_key = s::reminder_key(slot, s::reminder_enabled.name);
    const QString time_key = s::reminder_key(slot, s::reminder_time.name);
    const QString days_key = s::reminder_key(slot, s::reminder_days.name);
    const QString text_key = s::reminder_key(slot, s::reminder_text.name);
    return {
        {enabled_key,
         [ui, enabled_key](const QSettings &st) {
             ui.enable->setChecked(
                 st.value(enabled_key, s::reminder_enabled.default_value).toBool());
         },
         [ui, enabled_key](QSettings &st) { st.setValue(enabled_key, ui.enable->isChecked()); }},
        {time_key,
         [ui, time_key](const QSettings &st) {
             const QTime time = QTime::fromString(
                 s::read_text(st, time_key, s::reminder_time.fallback()), TIME_FORMAT);
             // A text that does not parse with TIME_FORMAT leaves the time the control already
             // shows.
             if (time.isValid()) {
                 ui.time->setTime(time);
             }
         },
         [ui, time_key](QSettings &st) {
             st.setValue(time_key, ui.time->time().toString(TIME_FORMAT));
         }},
        {days_key,
         [ui, days_key](const QSettings &st) {
             // An absent key gives the default, all seven days. A stored empty text is different:
             // it means that no day is ticked.
             const QString days_text = s::read_text(st, days_key, s::reminder_days.fallback());
             // Pieces are compared as they stand: "1, 2" ticks Monday only.
             const QStringList pieces =
                 days_text.isEmpty() ? QStringList() : days_text.split(QLatin1Char(','));
             // Box k stands for day number k + 1, so "1,3" ticks the boxes at positions 0 and 2,
             // Monday and Wednesday.
             for (int k = 0; k < ui.days.size(); ++k) {
                 ui.days.at(k)->setChecked(pieces.contains(QString::number(k + 1)));
             }
         },
         [ui, days_key](QSettings &st) {
             // Written without spaces, since loading compares the pieces exactly. No ticked box
             // gives an empty text, which loads back as no days.
             QStringList days;
             for (int k = 0; k < ui.days.size(); ++k) {
                 if (ui.days.at(k)->isChecked()) {
                     days.append(QString::number(k + 1));
                 }
             }
             st.setValue(days_key, days.join(QLatin1Char(',')));
         }},
        {text_key,
         [ui, text_key](const QSettings &st) {
             ui.text->setText(s::read_text(st, text_key, s::reminder_text.fallback()));
         },
         [ui, text_key](QSettings &st) { st.setValue(text_key, ui.text->text()); }},
    };
}

} // namespace

// Fills bindings_, the table that both load_settings() and save_settings() walk. The lambdas copy
// the control pointers as they are now, so init_ui() must have created all the controls and filled
// reminders_ui beforehand.
void SettingsWindow::build_bindings()
{
    // The family the box shows is what the user saw when pressing OK.
    const SettingsBinding font{
        s::font_family.key(),
        [this](const QSettings &st) {
            font_combo->setCurrentFont(QFont(s::read(st, s::font_family)));
        },
        [this](QSettings &st) {
            // The text of the font box can differ from its current font, for example while a
            // family is being typed. The current font's family is used just when the text is
            // empty.
            const QString shown_family = font_combo->currentText();
            st.setValue(s::font_family.key(),
                        shown_family.isEmpty() ? font_combo->currentFont().family() : shown_family);
        }};
    // Loading follows this order: the footer boxes stand before the footer rule runs.
    bindings_ = {
        bind(theme_combo, s::current_theme),
        bind(printer_combo, s::printer),
        bind(size_combo, s::label_size),
        bind(template_combo, s::print_template),
        font,
        bind(main_weight_spin, s::main_font_weight),
        bind(footer_weight_spin, s::footer_font_weight),
        bind(footer_line_thickness_spin, s::footer_line_thickness),
        bind(offset_x_spin, s::offset_x),
        bind(offset_y_spin, s::offset_y),
        bind(check_surplus, s::print_surplus),
        bind(check_defect, s::print_defect),
        bind(check_pvz, s::print_pvz),
        bind(check_supplier, s::print_supplier),
        bind(reprint_checkbox, s::allow_reprints),
        bind(autostop_checkbox, s::autostop_on_error),
        bind(start_print_spin, s::start_print_number),
        bind(auto_close_checkbox, s::auto_close_enabled),
        bind(auto_close_spinbox, s::auto_close_seconds),
        bind(footer_line_check, s::footer_line_enabled),
        bind(footer_text_check, s::footer_text_enabled),
        bind(footer_datetime_check, s::footer_datetime_enabled),
        bind(footer_text_edit, s::footer_custom_text),
        bind(start_key_edit, s::start_key),
        bind(stop_key_edit, s::stop_key),
        bind(reprint_key_edit, s::reprint_key),
        bind(idle_check, s::idle_autostop_enabled),
        bind(idle_spin, s::idle_autostop_minutes),
        bind(tray_min_check, s::minimize_to_tray),
        bind(tray_close_check, s::close_to_tray),
        bind(autostart_check, s::autostart_windows),
        bind(debug_check, s::debug_mode),
        bind(roll_counter_check, s::roll_counter_enabled),
    };
    // Adds four bindings for each slot to the 33 above. A slot missing from reminders_ui would be
    // neither loaded nor saved.
    for (const auto &[slot, ui] : reminders_ui) {
        for (SettingsBinding &binding : bind_reminder(slot, ui)) {
            bindings_.push_back(std::move(binding));
        }
    }
}

void SettingsWindow::load_settings()
{
    const std::unique_ptr<QSettings> st = open_settings();
    for (const SettingsBinding &binding : bindings_) {
        binding.load(*st);
    }
    // Signals alone are not enough here: setChecked() emits nothing when the state stays the same.
    // With auto_close_enabled stored as false, the box starts and stays unticked, and its spin box
    // would remain enabled without this call.
    sync_dependent_controls();
}

void SettingsWindow::sync_dependent_controls()
{
    toggle_auto_close_spinbox(auto_close_checkbox->isChecked());
    footer_text_edit->setEnabled(footer_text_check->isChecked());
    footer_line_thickness_spin->setEnabled(footer_line_check->isChecked());
    // Comes after all the footer boxes are loaded, because the rule counts how many of them are
    // ticked.
    update_footer_checkbox_state();
    idle_spin->setEnabled(idle_check->isChecked());
}

bool SettingsWindow::validate_hotkeys()
{
    QStringList chosen;
    // Combos set to NO_KEY are left out, so several actions may be without a hotkey at once.
    for (const QComboBox *combo : {start_key_edit, stop_key_edit, reprint_key_edit}) {
        if (combo->currentText() != NO_KEY) {
            chosen.append(combo->currentText());
        }
    }
    // The set drops duplicates, so a smaller set means a repeated key: F4, F4, F10 gives 3 chosen
    // against 2 distinct and is refused, while F4 alone gives 1 against 1 and passes.
    const QSet<QString> distinct(chosen.cbegin(), chosen.cend());
    if (chosen.size() > distinct.size()) {
        QMessageBox::warning(
            this, QStringLiteral("Ошибка"),
            QStringLiteral("Горячие клавиши не должны повторяться (кроме 'Нет')!"));
        return false;
    }
    return true;
}

void SettingsWindow::save_settings()
{
    const std::unique_ptr<QSettings> st = open_settings_to_write();
    const bool stored_autostart = s::read(*st, s::autostart_windows);
    for (const SettingsBinding &binding : bindings_) {
        binding.save(*st);
    }
    set_debug_mode(debug_check->isChecked());

    st->sync();
    // Accepting must not claim success for settings that never reached the file.
    if (st->status() != QSettings::NoError) {
        throw SettingsSaveError(QStringLiteral("Не удалось сохранить настройки в файл %1")
                                    .arg(st->fileName())
                                    .toStdString());
    }

    if (stored_autostart != autostart_check->isChecked() && hooks_.set_autostart) {
        hooks_.set_autostart(autostart_check->isChecked());
    }
}

void SettingsWindow::accept()
{
    if (!validate_hotkeys()) {
        return;
    }
    // A failed save keeps the dialog open with the user's edits; the failure is logged and
    // shown by the program's last-chance handler.
    try {
        save_settings();
    } catch (...) {
        // std::current_exception() has to be called inside the catch block; outside it there is no
        // exception to hand over.
        handle_uncaught_exception(std::current_exception());
        return;
    }
    // Closes the dialog with the accepted result, which a caller of exec() sees only after
    // validation and saving have both succeeded.
    QDialog::accept();
}

} // namespace km
