#include "settings/settings_window.h"

#include "foundation/app_paths.h"
#include "foundation/km_logger.h"
#include "foundation/named.h"
#include "foundation/system_services.h"
#include "foundation/window_placement.h"
#include "platform/autostart.h"
#include "platform/spooler.h"
#include "schema/settings_schema.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFont>
#include <QFontComboBox>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QImage>
#include <QPainter>
#include <QPalette>
#include <QSet>
#include <QSettings>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOption>
#include <QStringList>
#include <QTabWidget>
#include <QTime>
#include <QTimeEdit>
#include <QVBoxLayout>

#include <cstdio>
#include <exception>
#include <memory>

namespace km {

namespace s = km::settings;
using settings_dialog::NO_KEY;
using settings_dialog::TIME_FORMAT;

namespace {

// These texts are stored as the value of current_theme and matched exactly on load. Changing one
// means that values saved under the old text no longer select an item.
QStringList theme_names()
{
    return {QStringLiteral("Темная"), QStringLiteral("Светлая"), QStringLiteral("Wildberries"),
            QStringLiteral("Ozon")};
}

// The status heading's look: bold dark grey (#555), which reads on the light themes' tab
// pages; on a dark page (the dark theme's) it would vanish, and a light grey takes its place.
// The page's colour is what the style draws for a tab widget's frame.
QString muted_heading_style(const QTabWidget *tabs)
{
    // initFrom() copies the tab widget's palette and state into the option, so the style draws the
    // frame as it would for the real widget.
    QStyleOption option;
    option.initFrom(tabs);
    option.rect = QRect(0, 0, 16, 16);
    QImage page(option.rect.size(), QImage::Format_RGB32);
    // The window colour goes in first because a style may leave parts of the frame unpainted, and
    // a new QImage holds undefined pixels.
    page.fill(tabs->palette().color(QPalette::Window));
    QPainter painter(&page);
    tabs->style()->drawPrimitive(QStyle::PE_FrameTabWidget, &option, &painter, tabs);
    painter.end();
    // The pixel at (8, 8) is the middle of the 16 x 16 image, away from the frame's border. A page
    // of #202020 has a grey value of 32, below 128, and gets the light text; a white page has 255
    // and gets #555.
    const bool dark_page = qGray(page.pixel(8, 8)) < 128;
    return dark_page ? QStringLiteral("font-weight: bold; color: #c8c8c8;")
                     : QStringLiteral("font-weight: bold; color: #555;");
}

// Stored as print_template, so the texts are part of the settings format. The first one equals the
// key's default.
QStringList template_names()
{
    return {QStringLiteral("Стандартная"), QStringLiteral("С номером ШК и датой")};
}

// The order matters: the first caption becomes day 1 in the stored list and the last becomes day
// 7, so the week has to start with Monday.
QStringList day_captions()
{
    return {QStringLiteral("Пн"), QStringLiteral("Вт"), QStringLiteral("Ср"), QStringLiteral("Чт"),
            QStringLiteral("Пт"), QStringLiteral("Сб"), QStringLiteral("Вс")};
}

QString group_style_sheet()
{
    return QStringLiteral("QGroupBox { font-weight: bold; border: 1px solid #AAA; "
                          "border-radius: 5px; margin-top: 10px; } "
                          "QGroupBox::title { subcontrol-origin: margin; left: 10px; "
                          "padding: 0 5px; color: #2196F3; }");
}

// The range is set before any value arrives, because QSpinBox limits later values to it. The
// suffix is for display: value() returns the bare number, so it does not reach the settings. The
// parent owns the returned spin box.
QSpinBox *make_spin(QWidget *parent, int minimum, int maximum, int step, const QString &suffix)
{
    auto *spin = new QSpinBox(parent);
    spin->setRange(minimum, maximum);
    spin->setSingleStep(step);
    spin->setSuffix(suffix);
    return spin;
}

void print_line(const QString &line)
{
    write_stdout_line(line);
}

} // namespace

// The usual constructor: it delegates to the one below with hooks that act on the real system.
// Passing other hooks gives the same dialog without touching the autostart entry or the window's
// place.
SettingsWindow::SettingsWindow(QWidget *parent)
    : SettingsWindow(
        parent,
        SettingsWindowHooks{[](bool enable) { set_autostart(enable); }, &center_window_on_screen})
{
}

// Takes the hooks by value and moves them into hooks_, where save_settings() later finds the
// autostart one.
SettingsWindow::SettingsWindow(QWidget *parent, SettingsWindowHooks hooks)
    : QDialog(parent)
    , hooks_(std::move(hooks))
{
    setWindowTitle(QStringLiteral("Настройки"));
    resize(700, 600);
    init_ui();
    // Has to stand between its neighbours: the bindings copy control pointers made by init_ui(),
    // and load_settings() walks the finished bindings.
    build_bindings();
    load_settings();
    // Centring comes last, when the size is set and the contents are in place. An empty hook
    // leaves the position to the window system.
    if (hooks_.center_window) {
        hooks_.center_window(this);
    }
}

// Nothing is freed by hand: the controls belong to the dialog through their Qt parents, and the
// bindings just point at them.
SettingsWindow::~SettingsWindow() = default;

void SettingsWindow::init_ui()
{
    auto *main_layout = new QVBoxLayout(this);
    tabs = named(new QTabWidget(this), "tabs");
    tab_hardware_sys = named(new QWidget, "tab_hardware_sys");
    tab_behavior_keys = named(new QWidget, "tab_behavior_keys");
    tab_font_footer = named(new QWidget, "tab_font_footer");
    tab_reminders = named(new QWidget, "tab_reminders");
    tab_hardware_sys_layout = new QVBoxLayout(tab_hardware_sys);
    tab_behavior_keys_layout = new QVBoxLayout(tab_behavior_keys);
    tab_font_footer_layout = new QVBoxLayout(tab_font_footer);
    tab_reminders_layout = new QVBoxLayout(tab_reminders);
    tabs->addTab(tab_hardware_sys, QStringLiteral("Оборудование и Система"));
    tabs->addTab(tab_behavior_keys, QStringLiteral("Поведение и Клавиши"));
    tabs->addTab(tab_font_footer, QStringLiteral("Шрифт и Подвал"));
    tabs->addTab(tab_reminders, QStringLiteral("Напоминания"));
    main_layout->addWidget(tabs);
    main_layout->setSpacing(10);
    main_layout->setContentsMargins(10, 10, 10, 10);
    tab_hardware_sys_layout->setSpacing(10);
    tab_behavior_keys_layout->setSpacing(10);
    tab_font_footer_layout->setSpacing(10);

    const QString group_style = group_style_sheet();
    build_hardware_tab(group_style);
    build_behavior_tab(group_style);
    build_font_tab(group_style);

    reminders_ui.clear();
    for (int index = 1; index <= s::REMINDER_SLOTS; ++index) {
        tab_reminders_layout->addWidget(create_reminder_group(index));
    }
    tab_reminders_layout->addStretch();

    button_box = named(new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this),
                       "button_box");
    connect(button_box, &QDialogButtonBox::accepted, this, &SettingsWindow::accept);
    connect(button_box, &QDialogButtonBox::rejected, this, &SettingsWindow::reject);
    main_layout->addWidget(button_box);
}

void SettingsWindow::build_hardware_tab(const QString &group_style)
{
    auto *hw_group = new QGroupBox(QStringLiteral("Оборудование"), tab_hardware_sys);
    hw_group->setStyleSheet(group_style);
    auto *hw_layout = new QFormLayout;
    printer_combo = named(new QComboBox(hw_group), "printer_combo");
    load_printers();
    hw_layout->addRow(QStringLiteral("Принтер:"), printer_combo);
    size_combo = named(new QComboBox(hw_group), "size_combo");
    load_label_sizes();
    hw_layout->addRow(QStringLiteral("Размер (мм):"), size_combo);
    theme_combo = named(new QComboBox(hw_group), "theme_combo");
    theme_combo->addItems(theme_names());
    hw_layout->addRow(QStringLiteral("Тема оформления:"), theme_combo);
    hw_group->setLayout(hw_layout);
    tab_hardware_sys_layout->addWidget(hw_group);

    auto *sys_group = new QGroupBox(QStringLiteral("Система"), tab_hardware_sys);
    sys_group->setStyleSheet(group_style);
    auto *sys_layout = new QVBoxLayout;
    debug_check =
        named(new QCheckBox(QStringLiteral("Режим отладки (максимальное логирование)"), sys_group),
              "debug_check");
    debug_check->setStyleSheet(QStringLiteral("color: #d32f2f; font-weight: bold;"));
    roll_counter_check =
        named(new QCheckBox(QStringLiteral("Сколько в рулоне? (Накопительный счетчик)"), sys_group),
              "roll_counter_check");
    tray_min_check =
        named(new QCheckBox(QStringLiteral("Сворачивать в трей при сворачивании"), sys_group),
              "tray_min_check");
    tray_close_check = named(
        new QCheckBox(QStringLiteral("Сворачивать в трей при закрытии (крестиком)"), sys_group),
        "tray_close_check");
    autostart_check =
        named(new QCheckBox(platform::autostart_caption(), sys_group), "autostart_check");
    for (QCheckBox *box :
         {debug_check, roll_counter_check, tray_min_check, tray_close_check, autostart_check}) {
        sys_layout->addWidget(box);
    }
    sys_group->setLayout(sys_layout);
    tab_hardware_sys_layout->addWidget(sys_group);
    tab_hardware_sys_layout->addStretch();

    // The notices answer the user's click only, never a value set while loading.
    connect(debug_check, &QCheckBox::clicked, this, &SettingsWindow::on_debug_toggled);
    connect(roll_counter_check, &QCheckBox::clicked, this,
            &SettingsWindow::on_roll_counter_toggled);
}

void SettingsWindow::build_behavior_tab(const QString &group_style)
{
    auto *logic_group = new QGroupBox(QStringLiteral("Поведение"), tab_behavior_keys);
    logic_group->setStyleSheet(group_style);
    auto *logic_layout = new QVBoxLayout;

    auto *spec_status_label = named(
        new QLabel(QStringLiteral("Печатать спец. статусы:"), logic_group), "spec_status_label");
    spec_status_label->setStyleSheet(muted_heading_style(tabs));
    logic_layout->addWidget(spec_status_label);

    auto *status_grid = new QGridLayout;
    check_surplus = named(new QCheckBox(QStringLiteral("Излишек"), logic_group), "check_surplus");
    check_defect = named(new QCheckBox(QStringLiteral("Брак"), logic_group), "check_defect");
    check_pvz = named(new QCheckBox(QStringLiteral("Товар для ПВЗ"), logic_group), "check_pvz");
    check_supplier =
        named(new QCheckBox(QStringLiteral("Товар поставщика"), logic_group), "check_supplier");
    status_grid->addWidget(check_surplus, 0, 0);
    status_grid->addWidget(check_defect, 0, 1);
    status_grid->addWidget(check_pvz, 1, 0);
    status_grid->addWidget(check_supplier, 1, 1);
    logic_layout->addLayout(status_grid);
    logic_layout->addSpacing(10);

    auto *cb_layout = new QHBoxLayout;
    reprint_checkbox = named(new QCheckBox(QStringLiteral("Печатать повторы (цифры)"), logic_group),
                             "reprint_checkbox");
    autostop_checkbox =
        named(new QCheckBox(QStringLiteral("Стоп при ошибке"), logic_group), "autostop_checkbox");
    cb_layout->addWidget(reprint_checkbox);
    cb_layout->addWidget(autostop_checkbox);
    logic_layout->addLayout(cb_layout);

    auto *idle_layout = new QHBoxLayout;
    idle_check =
        named(new QCheckBox(QStringLiteral("Авто-стоп при простое"), logic_group), "idle_check");
    idle_spin = named(make_spin(logic_group, 5, 30, 5, QStringLiteral(" мин")), "idle_spin");
    idle_layout->addWidget(idle_check);
    idle_layout->addWidget(idle_spin);
    idle_layout->addStretch();
    logic_layout->addLayout(idle_layout);

    auto *start_num_layout = new QHBoxLayout;
    start_num_layout->addWidget(new QLabel(QStringLiteral("Печать с №:"), logic_group));
    start_print_spin = named(make_spin(logic_group, 1, 9999, 1, QString()), "start_print_spin");
    start_num_layout->addWidget(start_print_spin);
    start_num_layout->addSpacing(20);
    auto_close_checkbox =
        named(new QCheckBox(QStringLiteral("Авто-закрытие окна 'Стоп':"), logic_group),
              "auto_close_checkbox");
    auto_close_spinbox =
        named(make_spin(logic_group, 1, 60, 1, QStringLiteral(" сек")), "auto_close_spinbox");
    start_num_layout->addWidget(auto_close_checkbox);
    start_num_layout->addWidget(auto_close_spinbox);
    logic_layout->addLayout(start_num_layout);

    logic_group->setLayout(logic_layout);
    tab_behavior_keys_layout->addWidget(logic_group);

    connect(idle_check, &QCheckBox::toggled, idle_spin, &QSpinBox::setEnabled);
    connect(auto_close_checkbox, &QCheckBox::toggled, this,
            &SettingsWindow::toggle_auto_close_spinbox);

    build_hotkey_group(group_style);
}

void SettingsWindow::build_hotkey_group(const QString &group_style)
{
    auto *hotkey_group = new QGroupBox(QStringLiteral("Горячие клавиши"), tab_behavior_keys);
    hotkey_group->setStyleSheet(group_style);
    auto *hotkey_layout = new QHBoxLayout;
    start_key_edit = named(new QComboBox(hotkey_group), "start_key_edit");
    stop_key_edit = named(new QComboBox(hotkey_group), "stop_key_edit");
    reprint_key_edit = named(new QComboBox(hotkey_group), "reprint_key_edit");
    for (QComboBox *combo : {start_key_edit, stop_key_edit, reprint_key_edit}) {
        load_function_keys(combo);
        combo->setFixedWidth(70);
    }
    hotkey_layout->addWidget(new QLabel(QStringLiteral("СТАРТ:"), hotkey_group));
    hotkey_layout->addWidget(start_key_edit);
    hotkey_layout->addSpacing(15);
    hotkey_layout->addWidget(new QLabel(QStringLiteral("СТОП:"), hotkey_group));
    hotkey_layout->addWidget(stop_key_edit);
    hotkey_layout->addSpacing(15);
    hotkey_layout->addWidget(new QLabel(QStringLiteral("ПОВТОР:"), hotkey_group));
    hotkey_layout->addWidget(reprint_key_edit);
    hotkey_group->setLayout(hotkey_layout);
    tab_behavior_keys_layout->addWidget(hotkey_group);
    tab_behavior_keys_layout->addStretch();
}

void SettingsWindow::build_font_tab(const QString &group_style)
{
    auto *font_group = new QGroupBox(QStringLiteral("Шрифт и Расположение"), tab_font_footer);
    font_group->setStyleSheet(group_style);
    auto *font_layout = new QFormLayout;
    font_combo = named(new QFontComboBox(font_group), "font_combo");
    font_combo->setFontFilters(QFontComboBox::ScalableFonts);
    font_layout->addRow(QStringLiteral("Шрифт:"), font_combo);
    template_combo = named(new QComboBox(font_group), "template_combo");
    template_combo->addItems(template_names());
    font_layout->addRow(QStringLiteral("Формат этикетки:"), template_combo);
    main_weight_spin = named(make_spin(font_group, 100, 900, 100, QStringLiteral(" (900 - Max)")),
                             "main_weight_spin");
    font_layout->addRow(QStringLiteral("Жирность номера:"), main_weight_spin);
    auto *offset_layout = new QHBoxLayout;
    offset_x_spin = named(make_spin(font_group, -500, 500, 1, QString()), "offset_x_spin");
    offset_y_spin = named(make_spin(font_group, -500, 500, 1, QString()), "offset_y_spin");
    offset_layout->addWidget(new QLabel(QStringLiteral("По горизонтали:"), font_group));
    offset_layout->addWidget(offset_x_spin);
    offset_layout->addWidget(new QLabel(QStringLiteral("По вертикали:"), font_group));
    offset_layout->addWidget(offset_y_spin);
    font_layout->addRow(QStringLiteral("Смещение:"), offset_layout);
    font_group->setLayout(font_layout);
    tab_font_footer_layout->addWidget(font_group);

    build_footer_group(group_style);
}

void SettingsWindow::build_footer_group(const QString &group_style)
{
    auto *footer_group = new QGroupBox(QStringLiteral("Подвал"), tab_font_footer);
    footer_group->setStyleSheet(group_style);
    auto *footer_layout = new QVBoxLayout;

    auto *line_layout = new QHBoxLayout;
    footer_line_check =
        named(new QCheckBox(QStringLiteral("Линия"), footer_group), "footer_line_check");
    footer_line_thickness_spin = named(make_spin(footer_group, 1, 50, 1, QStringLiteral(" px")),
                                       "footer_line_thickness_spin");
    footer_line_thickness_spin->setEnabled(false);
    line_layout->addWidget(footer_line_check);
    line_layout->addWidget(new QLabel(QStringLiteral("Толщина:"), footer_group));
    line_layout->addWidget(footer_line_thickness_spin);
    line_layout->addStretch();
    footer_layout->addLayout(line_layout);

    auto *text_layout = new QHBoxLayout;
    footer_text_check =
        named(new QCheckBox(QStringLiteral("Текст:"), footer_group), "footer_text_check");
    footer_text_edit = named(new QLineEdit(footer_group), "footer_text_edit");
    footer_text_edit->setMaxLength(s::FOOTER_CUSTOM_TEXT_MAX_LENGTH);
    footer_text_edit->setPlaceholderText(QStringLiteral("Поддержка: @kemri_support"));
    footer_text_edit->setEnabled(false);
    text_layout->addWidget(footer_text_check);
    text_layout->addWidget(footer_text_edit, 1);
    footer_layout->addLayout(text_layout);

    footer_datetime_check =
        named(new QCheckBox(QStringLiteral("Дата и время"), footer_group), "footer_datetime_check");
    footer_layout->addWidget(footer_datetime_check);

    auto *sep_line = new QFrame(footer_group);
    sep_line->setFrameShape(QFrame::HLine);
    sep_line->setFrameShadow(QFrame::Sunken);
    footer_layout->addWidget(sep_line);

    auto *fw_layout = new QHBoxLayout;
    fw_layout->addWidget(new QLabel(QStringLiteral("Жирность подвала:"), footer_group));
    footer_weight_spin =
        named(make_spin(footer_group, 100, 1000, 100, QString()), "footer_weight_spin");
    fw_layout->addWidget(footer_weight_spin);
    fw_layout->addStretch();
    footer_layout->addLayout(fw_layout);

    footer_group->setLayout(footer_layout);
    tab_font_footer_layout->addWidget(footer_group);
    tab_font_footer_layout->addStretch();

    // The two-of-three rule runs before a box's own field follows it.
    for (QCheckBox *box : {footer_line_check, footer_text_check, footer_datetime_check}) {
        connect(box, &QCheckBox::toggled, this, &SettingsWindow::update_footer_checkbox_state);
    }
    connect(footer_text_check, &QCheckBox::toggled, footer_text_edit, &QLineEdit::setEnabled);
    connect(footer_line_check, &QCheckBox::toggled, footer_line_thickness_spin,
            &QSpinBox::setEnabled);
}

// Builds the controls of one slot and records them in reminders_ui under the slot number, where
// build_bindings() finds them. The group already has the reminders page as its parent, so the
// caller just has to place it in the layout.
QGroupBox *SettingsWindow::create_reminder_group(int index)
{
    auto *group = new QGroupBox(QStringLiteral("Напоминание %1").arg(index), tab_reminders);
    group->setStyleSheet(group_style_sheet());
    auto *layout = new QVBoxLayout(group);

    ReminderControls controls;
    auto *top_row = new QHBoxLayout;
    controls.enable = new QCheckBox(QStringLiteral("Включить напоминание"), group);
    controls.time = new QTimeEdit(group);
    // The same format is used to read and write the stored time, so the control shows the text as
    // it is saved.
    controls.time->setDisplayFormat(TIME_FORMAT);
    top_row->addWidget(controls.enable);
    top_row->addStretch();
    top_row->addWidget(new QLabel(QStringLiteral("Время срабатывания:"), group));
    top_row->addWidget(controls.time);

    auto *day_row = new QHBoxLayout;
    for (const QString &caption : day_captions()) {
        auto *box = new QCheckBox(caption, group);
        // The position in this list is the day's number less one. Adding the boxes in another
        // order than the captions would shift the saved days.
        controls.days.append(box);
        day_row->addWidget(box);
    }

    auto *text_row = new QHBoxLayout;
    controls.text = new QLineEdit(group);
    controls.text->setPlaceholderText(QStringLiteral("Например: Включить вывеску"));
    text_row->addWidget(new QLabel(QStringLiteral("Текст:"), group));
    text_row->addWidget(controls.text);

    layout->addLayout(top_row);
    layout->addLayout(day_row);
    layout->addLayout(text_row);

    // The object names resemble the settings keys but are not the same: the box is
    // "reminder_1_enable", while its key is "reminder_1_enabled".
    const QString prefix = QStringLiteral("reminder_%1_").arg(index);
    controls.enable->setObjectName(prefix + QStringLiteral("enable"));
    controls.time->setObjectName(prefix + QStringLiteral("time"));
    for (int k = 0; k < controls.days.size(); ++k) {
        // Day names count from 1, like the stored numbers, so the Monday box of slot 2 is
        // "reminder_2_day_1".
        controls.days.at(k)->setObjectName(prefix + QStringLiteral("day_%1").arg(k + 1));
    }
    controls.text->setObjectName(prefix + QStringLiteral("text"));
    // Stored last, because the map takes a copy: a pointer set in the local struct after this line
    // would be missing from the bindings.
    reminders_ui[index] = controls;
    return group;
}

void SettingsWindow::on_debug_toggled(bool checked)
{
    // Unticking needs no notice. The message has a single button and asks nothing, so the box
    // stays ticked once it is closed, and the choice reaches the settings when the dialog is
    // accepted.
    if (checked) {
        QMessageBox::warning(
            this, QStringLiteral("Внимание"),
            QStringLiteral("Будьте внимательны: эта функция замедлит работу программы и "
                           "значительно увеличит объем лог-файла.\n\nПри следующем запуске "
                           "программы галочка будет снята автоматически."));
    }
}

// Answers a click in the same way as the debug notice: it informs the user about the cost and
// leaves the box as it was set.
void SettingsWindow::on_roll_counter_toggled(bool checked)
{
    if (checked) {
        QMessageBox::information(
            this, QStringLiteral("Информация"),
            QStringLiteral("Счетчик будет сохраняться на диск при каждой распечатанной "
                           "этикетке.\n\nНа очень старых компьютерах с медленными жесткими "
                           "дисками (HDD) это может незначительно замедлить работу."));
    }
}

// Allows two of the three footer parts at a time. With the line and the text ticked the count is 2
// and the date box is disabled; unticking the text brings it down to 1 and all three are open
// again.
void SettingsWindow::update_footer_checkbox_state()
{
    const QList<QCheckBox *> boxes = {footer_line_check, footer_text_check, footer_datetime_check};
    // Counted in full before any box is changed, since the state of each one depends on the total.
    int checked = 0;
    for (const QCheckBox *box : boxes) {
        checked += box->isChecked() ? 1 : 0;
    }
    for (QCheckBox *box : boxes) {
        if (checked >= 2) {
            // Ticked boxes are left alone, so the user can always untick one of the two and free
            // the choice.
            if (!box->isChecked()) {
                box->setEnabled(false);
            }
        } else {
            box->setEnabled(true);
        }
    }
}

void SettingsWindow::load_printers()
{
    // A broken spooler must not keep the settings from opening: the list just stays empty.
    try {
        // The call sits inside the try block because the spooler may throw. Names are added only
        // after the whole list has been returned, so a failure adds none.
        printer_combo->addItems(platform::spooler().enum_printers());
    } catch (const std::exception &e) {
        print_line(QStringLiteral("Ошибка при загрузке списка принтеров: ")
                   + QString::fromUtf8(e.what()));
    }
}

// The chosen text is stored unchanged as label_size and compared exactly on load, so "30x20", the
// key's default, has to stay in the list in this spelling. New sizes need the same form, with a
// Latin x and no spaces.
void SettingsWindow::load_label_sizes()
{
    size_combo->addItems({QStringLiteral("20x20"), QStringLiteral("30x20"), QStringLiteral("30x30"),
                          QStringLiteral("30x40"), QStringLiteral("40x20"), QStringLiteral("40x30"),
                          QStringLiteral("40x40"), QStringLiteral("43x25"), QStringLiteral("46x46"),
                          QStringLiteral("58x30"), QStringLiteral("58x40"), QStringLiteral("58x60"),
                          QStringLiteral("58x80"), QStringLiteral("75x120")});
}

void SettingsWindow::load_function_keys(QComboBox *combo)
{
    // Added first, so it is the current item of a new combo and remains so when the stored key is
    // not in the list.
    combo->addItem(NO_KEY);
    QStringList keys;
    // Gives the ten keys F2 to F11. The defaults F4, F6 and F10 have to stay within this range, or
    // loading could not select them.
    for (int n = 2; n <= 11; ++n) {
        keys.append(QStringLiteral("F%1").arg(n));
    }
    combo->addItems(keys);
}

// Serves both as the slot for the checkbox and as a direct call after loading, so the field
// follows the box even when no signal was sent. Disabling keeps the number, which is still saved.
void SettingsWindow::toggle_auto_close_spinbox(bool checked)
{
    auto_close_spinbox->setEnabled(checked);
}

} // namespace km
