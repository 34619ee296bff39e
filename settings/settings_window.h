#pragma once

// The settings dialog: every user setting of settings.ini in four tabs. Built anew for each
// opening (its constructor loads the file), run modally by the main window; an Accepted
// result means every dialog key has been written and synced. It emits no signals of its own.
// GUI thread only.

#include <QDialog>
#include <QList>
#include <QString>

#include <functional>
#include <map>
#include <vector>
#include <stdexcept>

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QFontComboBox;
class QGroupBox;
class QLineEdit;
class QSettings;
class QSpinBox;
class QTabWidget;
class QTimeEdit;
class QVBoxLayout;
class QWidget;

namespace km {

namespace settings_dialog {
// The hotkey choice that stands for no key, and the reminders' time format.
inline const QString NO_KEY = QStringLiteral("Нет");
inline const QString TIME_FORMAT = QStringLiteral("HH:mm");
} // namespace settings_dialog

// What saving and opening do to the desktop around the dialog: the foundation's functions by
// default, fakes in tests. An empty function is skipped.
struct SettingsWindowHooks
{
    // Puts the program's start with the session in step with the box (called only when the
    // box differs from the stored value).
    std::function<void(bool)> set_autostart;
    // Centres the dialog's frame on the primary screen's available area.
    std::function<void(QWidget *)> center_window;
};

// settings.ini could not be written (a read-only file, a full disk, a folder in its place).
class SettingsSaveError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The controls of one reminder group.
struct ReminderControls
{
    QCheckBox *enable = nullptr;
    QTimeEdit *time = nullptr;
    QList<QCheckBox *> days; // Monday first; box k stands for day number k + 1
    QLineEdit *text = nullptr;
};

// One dialog key and the control that shows it: how a stored value reaches the control and how
// the control's value is written back. One table of these serves loading and saving, so a key
// cannot be loaded and not saved.
struct SettingsBinding
{
    QString key;
    std::function<void(const QSettings &)> load;
    std::function<void(QSettings &)> save;
};

// Every control carries an object name by which tests and accessibility tools find it: the
// tab widget "tabs"; the tabs "tab_hardware_sys", "tab_behavior_keys", "tab_font_footer",
// "tab_reminders"; the value controls under the names of their members below ("printer_combo",
// "debug_check", "footer_text_edit", ...); each reminder slot N as "reminder_N_enable",
// "reminder_N_time", "reminder_N_day_D" (D = 1 for Monday ... 7) and "reminder_N_text"; the
// buttons "button_box".
class SettingsWindow final : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SettingsWindow)

public:
    // With the foundation's autostart and window centring.
    explicit SettingsWindow(QWidget *parent = nullptr);
    SettingsWindow(QWidget *parent, SettingsWindowHooks hooks);
    ~SettingsWindow() override;

    // Fills every control from settings.ini (the constructor calls it).
    void load_settings();
    // Warns and answers false when two hotkeys other than "Нет" are the same.
    bool validate_hotkeys();
    // Writes every dialog key and syncs; throws SettingsSaveError when the file is not written.
    void save_settings();
    void accept() override;

private:
    void init_ui();
    void build_hardware_tab(const QString &group_style);
    void build_behavior_tab(const QString &group_style);
    void build_hotkey_group(const QString &group_style);
    void build_font_tab(const QString &group_style);
    void build_footer_group(const QString &group_style);
    QGroupBox *create_reminder_group(int index);
    void build_bindings();
    // Enables the fields that follow a box, after the boxes were set by loading.
    void sync_dependent_controls();

    void on_debug_toggled(bool checked);
    void on_roll_counter_toggled(bool checked);
    void update_footer_checkbox_state();
    void load_printers();
    void load_label_sizes();
    static void load_function_keys(QComboBox *combo);
    void toggle_auto_close_spinbox(bool checked);

    QTabWidget *tabs = nullptr;
    QWidget *tab_hardware_sys = nullptr;
    QWidget *tab_behavior_keys = nullptr;
    QWidget *tab_font_footer = nullptr;
    QWidget *tab_reminders = nullptr;
    QVBoxLayout *tab_hardware_sys_layout = nullptr;
    QVBoxLayout *tab_behavior_keys_layout = nullptr;
    QVBoxLayout *tab_font_footer_layout = nullptr;
    QVBoxLayout *tab_reminders_layout = nullptr;

    QComboBox *printer_combo = nullptr;
    QComboBox *size_combo = nullptr;
    QComboBox *theme_combo = nullptr;
    QCheckBox *debug_check = nullptr;
    QCheckBox *roll_counter_check = nullptr;
    QCheckBox *tray_min_check = nullptr;
    QCheckBox *tray_close_check = nullptr;
    QCheckBox *autostart_check = nullptr;

    QCheckBox *check_surplus = nullptr;
    QCheckBox *check_defect = nullptr;
    QCheckBox *check_pvz = nullptr;
    QCheckBox *check_supplier = nullptr;
    QCheckBox *reprint_checkbox = nullptr;
    QCheckBox *autostop_checkbox = nullptr;
    QCheckBox *idle_check = nullptr;
    QSpinBox *idle_spin = nullptr;
    QSpinBox *start_print_spin = nullptr;
    QCheckBox *auto_close_checkbox = nullptr;
    QSpinBox *auto_close_spinbox = nullptr;
    QComboBox *start_key_edit = nullptr;
    QComboBox *stop_key_edit = nullptr;
    QComboBox *reprint_key_edit = nullptr;

    QFontComboBox *font_combo = nullptr;
    QComboBox *template_combo = nullptr;
    QSpinBox *main_weight_spin = nullptr;
    QSpinBox *offset_x_spin = nullptr;
    QSpinBox *offset_y_spin = nullptr;
    QCheckBox *footer_line_check = nullptr;
    QSpinBox *footer_line_thickness_spin = nullptr;
    QCheckBox *footer_text_check = nullptr;
    QLineEdit *footer_text_edit = nullptr;
    QCheckBox *footer_datetime_check = nullptr;
    QSpinBox *footer_weight_spin = nullptr;

    std::map<int, ReminderControls> reminders_ui;

    QDialogButtonBox *button_box = nullptr;

    std::vector<SettingsBinding> bindings_;
    SettingsWindowHooks hooks_;
};

} // namespace km
