#pragma once

// Every key of settings.ini, with its type, default and range. Readers take the key and the
// default from here; where one reader's default differs from the dialog's, the constant for
// that reader stands next to the key and says so.

#include <QSettings>
#include <QString>
#include <QVariant>

#include <vector>

namespace km::settings {

enum class KeyType { Text, Integer, Boolean, ByteArray };

struct TextKey
{
    const char *name;
    const char *default_value; // UTF-8
    QString key() const { return QString::fromLatin1(name); }
    QString fallback() const { return QString::fromUtf8(default_value); }
};

struct IntKey
{
    const char *name;
    int default_value;
    int minimum;
    int maximum;
    QString key() const { return QString::fromLatin1(name); }
};

struct BoolKey
{
    const char *name;
    bool default_value;
    QString key() const { return QString::fromLatin1(name); }
};

struct ByteArrayKey
{
    const char *name;
    QString key() const { return QString::fromLatin1(name); }
};

// A. Printer and label (read by the print worker for every job).
inline constexpr TextKey printer{"printer", ""};
inline constexpr TextKey label_size{"label_size", "30x20"};
inline constexpr TextKey label_size_for_print_worker{"label_size", ""};
inline constexpr TextKey print_template{"print_template", "Стандартная"};
inline constexpr TextKey font_family{"font_family", "Arial"};
inline constexpr IntKey main_font_weight{"main_font_weight", 900, 100, 900};
inline constexpr IntKey footer_font_weight{"footer_font_weight", 800, 100, 1000};
inline constexpr IntKey footer_line_thickness{"footer_line_thickness", 6, 1, 50};
inline constexpr IntKey offset_x{"offset_x", 0, -500, 500};
inline constexpr IntKey offset_y{"offset_y", 0, -500, 500};
inline constexpr BoolKey footer_line_enabled{"footer_line_enabled", false};
inline constexpr BoolKey footer_text_enabled{"footer_text_enabled", false};
inline constexpr BoolKey footer_datetime_enabled{"footer_datetime_enabled", false};
inline constexpr TextKey footer_custom_text{"footer_custom_text", ""};
inline constexpr int FOOTER_CUSTOM_TEXT_MAX_LENGTH = 40;

// B. Intake (read by the cell display).
inline constexpr BoolKey print_defect{"print_defect", true};
inline constexpr BoolKey print_surplus{"print_surplus", true};
inline constexpr BoolKey print_pvz{"print_pvz", true};
inline constexpr BoolKey print_supplier{"print_supplier", true};
inline constexpr BoolKey allow_reprints{"allow_reprints", false};
inline constexpr BoolKey autostop_on_error{"autostop_on_error", true};
inline constexpr IntKey start_print_number{"start_print_number", 1, 1, 9999};
inline constexpr BoolKey auto_close_enabled{"auto_close_enabled", true};
inline constexpr IntKey auto_close_seconds{"auto_close_seconds", 15, 1, 60};
inline constexpr BoolKey idle_autostop_enabled{"idle_autostop_enabled", false};
inline constexpr IntKey idle_autostop_minutes{"idle_autostop_minutes", 15, 5, 30};

// C. Global hotkeys.
inline constexpr TextKey start_key{"start_key", "F4"};
inline constexpr TextKey stop_key{"stop_key", "F6"};
inline constexpr TextKey reprint_key{"reprint_key", "F10"};

// D. Window and system.
inline constexpr TextKey current_theme{"current_theme", "Темная"};
inline constexpr BoolKey minimize_to_tray{"minimize_to_tray", false};
inline constexpr BoolKey close_to_tray{"close_to_tray", false};
inline constexpr BoolKey autostart_windows{"autostart_windows", false};
inline constexpr BoolKey debug_mode{"debug_mode", false};
inline constexpr BoolKey roll_counter_enabled{"roll_counter_enabled", false};

// E. Reminders: four keys for each slot 1..REMINDER_SLOTS (see reminder_key()).
inline constexpr int REMINDER_SLOTS = 3;
inline constexpr BoolKey reminder_enabled{"enabled", false};
inline constexpr TextKey reminder_time{"time", "09:00"};
inline constexpr TextKey reminder_days{"days", "1,2,3,4,5,6,7"};
inline constexpr TextKey reminder_text{"text", "Напоминание!"};
// "reminder_" + slot + "_" + field, e.g. reminder_key(2, reminder_time.name).
QString reminder_key(int slot, const char *field);

// F. Keys the dialog neither reads nor writes.
inline constexpr IntKey saved_label_counter{"saved_label_counter", 0, 0, 2147483647};
inline constexpr ByteArrayKey window_geometry{"window_geometry"};
inline constexpr TextKey app_version{"app_version", ""};
inline constexpr TextKey rustdesk_exe{"rustdesk_exe", ""};
inline constexpr TextKey telegram_nick{"telegram_nick", "Неизвестный"};
inline constexpr TextKey pvz_id{"pvz_id", "N/A"};
inline constexpr TextKey pvz_name{"pvz_name", "N/A"};

// The stamp of the current settings layout.
inline constexpr const char *SETTINGS_LAYOUT_VERSION = "3.5.0";

// One row of the table.
struct KeyInfo
{
    QString key;
    KeyType type;
    QVariant default_value; // invalid for window_geometry
    bool in_dialog;         // one of the 45 keys the settings dialog loads and saves
};

// The whole table: the 45 dialog keys (tables A to E, reminders expanded) first, in the order
// the dialog saves them, then the keys of table F.
const std::vector<KeyInfo> &schema();

// Typed reads with the key's default. An integer that does not convert gives the default.
// Every text is read by one rule: a text with commas written by hand without quotes, which the
// store hands back as a list, is its items joined by ", " ("printer=Label, USB" reads
// "Label, USB").
QString read(const QSettings &s, const TextKey &key);
// The same rule for a text key whose name is made at run time (a reminder slot's keys).
QString read_text(const QSettings &s, const QString &key, const QString &fallback);
int read(const QSettings &s, const IntKey &key);
bool read(const QSettings &s, const BoolKey &key);

} // namespace km::settings
