// The settings dialog as the user meets it. One file, long on purpose: its cases share the
// dialog fixture, the printer-list spooler and the box catcher, and each case is a table.

#include "settings/settings_window.h"

#include "foundation/app_paths.h"
#include "platform/cups_spooler.h"
#include "platform/spooler.h"
#include "platform/virtual_printer.h"
#include "schema/settings_schema.h"
#include "tests/support/cups_bed.h"
#include "tests/support/settings_controls.h"
#include "tests/support/required_tools.h"
#include "tests/support/test_env.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFontComboBox>
#include <QGuiApplication>
#include <QGroupBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSet>
#include <QSettings>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimeEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

namespace {

using km::test::control;
using km::test::reminder_controls;

namespace s = km::settings;
using km::SettingsWindow;

// The entry that means no hotkey. It is the one value the three key boxes may share, and it stands
// first in their list, so an unknown stored key falls back to it.
const QString NO_KEY = QStringLiteral("Нет");

using km::test::str;

// Decodes the literals as UTF-8, so Cyrillic captions compare equal to what the dialog shows. The
// order of the braces is kept, and the list checks depend on it.
QStringList strs(std::initializer_list<const char *> texts)
{
    QStringList out;
    for (const char *text : texts) {
        out.append(QString::fromUtf8(text));
    }
    return out;
}

// A spooler whose printer list the test sets, or which fails to list.
class ListSpooler final : public km::platform::VirtualPrinterSpooler
{
public:
    // The base class gets an empty printer configuration, so the names passed here are the whole
    // list. They are returned as given, with no sorting and no removal of repeats.
    explicit ListSpooler(QStringList names, bool fail = false)
        : VirtualPrinterSpooler(QList<km::platform::VirtualPrinterConfig>{})
        , names_(std::move(names))
        , fail_(fail)
    {
    }
    QStringList enum_printers() override
    {
        if (fail_) {
            // The number and the text both reach the line the dialog prints, "(1722, RPC server is
            // unavailable)". NoPrinterListGivesEmptyBoxAndSavesEmptyName compares that line to the
            // letter, so change the two together.
            throw km::platform::SpoolerError(1722, QStringLiteral("RPC server is unavailable"));
        }
        return names_;
    }
    // Any name opens with the same handle, and the calls below answer with empty values. These
    // tests depend only on the list of names, so no printer has to exist behind them.
    km::platform::PrinterHandle open_printer(const QString &) override { return 1; }
    km::platform::PrinterInfo2 get_printer(km::platform::PrinterHandle) override { return {}; }
    km::platform::DriverInfo2 get_printer_driver(km::platform::PrinterHandle) override
    {
        return {};
    }
    void close_printer(km::platform::PrinterHandle) override {}
    std::optional<km::platform::FileVersion> get_file_version_info(const QString &) override
    {
        return std::nullopt;
    }

private:
    QStringList names_;
    bool fail_;
};

// Holds copies of what a box showed rather than a pointer to it, since the box is closed, and may
// be gone, by the time the test looks.
struct SeenBox
{
    QMessageBox::Icon icon;
    QString title;
    QString text;
};

// Answers every message box that opens while it lives with OK, and notes what it showed.
class BoxCatcher
{
public:
    // A modal box runs its own event loop and holds up the call that opened it. The timer fires
    // inside that loop and closes the box, which lets the test go on. The catcher must therefore
    // exist before the step that opens a box; the tests run no event loop themselves, so it has no
    // other chance to act.
    BoxCatcher()
    {
        timer_.setInterval(1);
        QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] {
            const QList<QWidget *> windows = QApplication::topLevelWidgets();
            for (QWidget *window : windows) {
                auto *box = qobject_cast<QMessageBox *>(window);
                // A closed box can stay in the top-level list until it is destroyed. Asking for a
                // visible one keeps the next tick from noting the same box twice.
                if (box != nullptr && box->isVisible()) {
                    // Noted before done(), while the box is still open as the user would see it.
                    seen.push_back({box->icon(), box->windowTitle(), box->text()});
                    box->done(QMessageBox::Ok);
                }
            }
        });
        timer_.start();
    }
    std::vector<SeenBox> seen;

private:
    // Declared after seen, so it is destroyed first: the lambda, which writes to seen through
    // this, can no longer fire once the vector goes away. As the context object of the connection
    // it also ends that connection.
    QTimer timer_;
};

// The repeated name shows that the dialog drops no duplicates, and the order shows that it does
// not sort, since Xprinter would then come first. The first entry is also what the dialog falls
// back to when the stored printer is not in the list.
const QStringList PRINTERS = {QStringLiteral("Zebra ZD410"), QStringLiteral("Xprinter XP-365B"),
                              QStringLiteral("Zebra ZD410")};

class SettingsDialog : public ::testing::Test
{
protected:
    // Runs before the body of each test, so a test that needs another printer list replaces this
    // one before it opens a dialog.
    void SetUp() override { use_printers(PRINTERS); }
    // The spooler is process-wide. Resetting it keeps one test's printer list from leaking into
    // the next; null selects the process default.
    void TearDown() override { km::platform::set_spooler(nullptr); }

    // Call it before open_dialog(): the printer box is filled while the dialog is being built, so
    // a later change would not show in a dialog that is already open.
    static void use_printers(const QStringList &names, bool fail = false)
    {
        km::platform::set_spooler(std::make_shared<ListSpooler>(names, fail));
    }

    // Adds to the settings file and never clears it, so keys left by an earlier round of a table
    // stay in force. A case that needs defaults elsewhere removes settings.ini first.
    static void store(const std::vector<std::pair<QString, QVariant>> &values)
    {
        const std::unique_ptr<QSettings> st = km::open_settings();
        for (const auto &[key, value] : values) {
            st->setValue(key, value);
        }
        // Pushes the values to disk now, so that the dialog's own settings object and
        // settings_bytes() both find them.
        st->sync();
    }

    // Opens the settings anew for each call, so it reports what was saved and not what a control
    // holds. An absent key gives an invalid value whose toString() is empty, the same as a saved
    // empty text; OkWritesExactlyTheDialogKeysWithTheirDefaults is the test that checks which keys
    // exist.
    static QVariant stored(const QString &key) { return km::open_settings()->value(key); }

    // The raw text of the file, for showing that nothing at all was rewritten; comparing single
    // values would miss an added key or a changed order.
    static QString settings_bytes()
    {
        return km::test::read_text(km::test::data_file(QStringLiteral("settings.ini")));
    }

    // Builds the dialog as the program would, except that the autostart switch and the centring
    // are only recorded here, so the tests leave the machine's startup settings alone. The hooks
    // capture the fixture, so a dialog must not outlive the test body. The dialog is not shown;
    // tests that check visibility call show() themselves.
    std::unique_ptr<SettingsWindow> open_dialog()
    {
        km::SettingsWindowHooks hooks;
        hooks.set_autostart = [this](bool enable) { autostart_calls.push_back(enable); };
        hooks.center_window = [this](QWidget *) { ++centred; };
        return std::make_unique<SettingsWindow>(nullptr, hooks);
    }

    // Collects the calls of all dialogs opened in one test, in order. A test that loops over cases
    // has to clear it between rounds.
    std::vector<bool> autostart_calls;
    int centred = 0;
};

// Returns the visible texts in list order with repeats kept, so one comparison checks content,
// order and count together.
QStringList items(const QComboBox *combo)
{
    QStringList out;
    for (int i = 0; i < combo->count(); ++i) {
        out.append(combo->itemText(i));
    }
    return out;
}

TEST_F(SettingsDialog, ListsAndLayoutAreFixed)
{
    const auto dlg = open_dialog();
    EXPECT_EQ(dlg->windowTitle(), str("Настройки"));
    // The dialog was built but never shown, so the single call must come from its constructor.
    EXPECT_EQ(centred, 1);
    EXPECT_EQ(items(control<QComboBox>(*dlg, "printer_combo")),
              PRINTERS); // spooler order, repeats kept
    // The order matters beyond looks: the first entry, 20x20, is what an unknown stored size turns
    // into.
    EXPECT_EQ(items(control<QComboBox>(*dlg, "size_combo")),
              strs({"20x20", "30x20", "30x30", "30x40", "40x20", "40x30", "40x40", "43x25", "46x46",
                    "58x30", "58x40", "58x60", "58x80", "75x120"}));
    // F1 and F12 are not on offer. That is why a stored "F12" counts as unknown in
    // ValuesOutsideTheListsFallBackAndAreSavedAsShown.
    const QStringList keys =
        strs({"Нет", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11"});
    for (const QComboBox *combo :
         {control<QComboBox>(*dlg, "start_key_edit"), control<QComboBox>(*dlg, "stop_key_edit"),
          control<QComboBox>(*dlg, "reprint_key_edit")}) {
        EXPECT_EQ(items(combo), keys);
        EXPECT_EQ(combo->width(), 70);
    }
    EXPECT_EQ(items(control<QComboBox>(*dlg, "theme_combo")),
              strs({"Темная", "Светлая", "Wildberries", "Ozon"}));
    EXPECT_EQ(items(control<QComboBox>(*dlg, "template_combo")),
              strs({"Стандартная", "С номером ШК и датой"}));
    EXPECT_EQ(control<QFontComboBox>(*dlg, "font_combo")->fontFilters(),
              QFontComboBox::ScalableFonts);
    EXPECT_EQ(control<QLineEdit>(*dlg, "footer_text_edit")->maxLength(), 40);

    struct Spin
    {
        const QSpinBox *spin;
        int minimum, maximum, step;
        const char *suffix;
    };
    // Minimum, maximum, step and suffix. The limits also decide what becomes of stored numbers: an
    // offset of -900 loads as -500. The step only drives the arrows and does not round, so a
    // stored weight of 450 stays 450 although the step is 100.
    const std::vector<Spin> spins = {
        {control<QSpinBox>(*dlg, "main_weight_spin"), 100, 900, 100, " (900 - Max)"},
        {control<QSpinBox>(*dlg, "footer_weight_spin"), 100, 1000, 100, ""},
        {control<QSpinBox>(*dlg, "footer_line_thickness_spin"), 1, 50, 1, " px"},
        {control<QSpinBox>(*dlg, "offset_x_spin"), -500, 500, 1, ""},
        {control<QSpinBox>(*dlg, "offset_y_spin"), -500, 500, 1, ""},
        {control<QSpinBox>(*dlg, "start_print_spin"), 1, 9999, 1, ""},
        {control<QSpinBox>(*dlg, "auto_close_spinbox"), 1, 60, 1, " сек"},
        {control<QSpinBox>(*dlg, "idle_spin"), 5, 30, 5, " мин"},
    };
    for (const Spin &sp : spins) {
        SCOPED_TRACE(sp.suffix);
        EXPECT_EQ(sp.spin->minimum(), sp.minimum);
        EXPECT_EQ(sp.spin->maximum(), sp.maximum);
        EXPECT_EQ(sp.spin->singleStep(), sp.step);
        EXPECT_EQ(sp.spin->suffix(), str(sp.suffix));
    }

    ASSERT_EQ(control<QTabWidget>(*dlg, "tabs")->count(), 4);
    EXPECT_EQ(control<QTabWidget>(*dlg, "tabs")->tabText(0), str("Оборудование и Система"));
    EXPECT_EQ(control<QTabWidget>(*dlg, "tabs")->tabText(1), str("Поведение и Клавиши"));
    EXPECT_EQ(control<QTabWidget>(*dlg, "tabs")->tabText(2), str("Шрифт и Подвал"));
    EXPECT_EQ(control<QTabWidget>(*dlg, "tabs")->tabText(3), str("Напоминания"));

    for (int slot = 1; slot <= 3; ++slot) {
        EXPECT_NO_THROW(reminder_controls(*dlg, slot));
    }
    // The search goes through all levels of the dialog and the pattern accepts any slot number, so
    // a fourth reminder would fail here even though the loop above looks only at slots 1 to 3.
    EXPECT_EQ(
        dlg->findChildren<QCheckBox *>(QRegularExpression(QStringLiteral("^reminder_\\d+_enable$")))
            .size(),
        3);
    // Only direct children count, so a group box nested inside a reminder would not shift the
    // positions. The list follows the order of the tab's children, which puts slot 1 at index 0.
    const QList<QGroupBox *> groups =
        control<QWidget>(*dlg, "tab_reminders")
            ->findChildren<QGroupBox *>(QString(), Qt::FindDirectChildrenOnly);
    // Stops the test on a wrong count, because groups.at() below must not be asked for an index
    // past the end.
    ASSERT_EQ(groups.size(), 3);
    for (int i = 1; i <= 3; ++i) {
        const km::ReminderControls &ui = reminder_controls(*dlg, i);
        EXPECT_EQ(groups.at(i - 1)->title(), str("Напоминание %1").arg(i));
        EXPECT_EQ(ui.enable->text(), str("Включить напоминание"));
        EXPECT_EQ(ui.time->displayFormat(), QStringLiteral("HH:mm"));
        EXPECT_EQ(ui.text->placeholderText(), str("Например: Включить вывеску"));
        QStringList captions;
        // The position carries the meaning: box k stands for day k + 1 in the stored list, so
        // Monday at index 0 is saved as 1 and Sunday at index 6 as 7.
        for (const QCheckBox *box : ui.days) {
            captions.append(box->text());
        }
        EXPECT_EQ(captions, strs({"Пн", "Вт", "Ср", "Чт", "Пт", "Сб", "Вс"}));
    }
}

TEST_F(SettingsDialog, PlainConstructorCentresOnThePrimaryScreen)
{
    SettingsWindow dlg; // the foundation's own centring
    const QPoint centre = QGuiApplication::primaryScreen()->availableGeometry().center();
    // QRect rounds its centre to whole pixels, so the two centres may differ by one. The limit
    // covers both axes together: one pixel off in x and one in y would already fail.
    EXPECT_LE((dlg.frameGeometry().center() - centre).manhattanLength(), 1);
    EXPECT_EQ(dlg.size(), QSize(700, 600));
}

TEST_F(SettingsDialog, VirtualPrintersAreListed)
{
    km::platform::set_spooler(nullptr); // the process default: the virtual label printer
    const auto dlg = open_dialog();
    EXPECT_TRUE(items(control<QComboBox>(*dlg, "printer_combo"))
                    .contains(km::platform::VIRTUAL_PRINTER_NAME));
}

// On Linux the printers are the CUPS queues, then the virtual ones: the dialog lists them as
// the spooler gives them.
TEST_F(SettingsDialog, CupsQueuesAreListedThenTheVirtualPrinters)
{
    QString why;
    const std::unique_ptr<km::test::CupsBed> bed = km::test::CupsBed::start(&why);
    if (!bed) {
        KM_SKIP_OR_FAIL_UNDER_CI(why.toStdString());
    }
    ASSERT_TRUE(bed->add_everywhere_queue(QStringLiteral("Label_58x40")));
    // Replaces the fixture's fixed list once the queue exists and before the dialog opens, since
    // the dialog reads the printers while it is built.
    km::platform::set_spooler(std::make_shared<km::platform::CupsSpooler>());
    const auto dlg = open_dialog();
    EXPECT_EQ(items(control<QComboBox>(*dlg, "printer_combo")),
              QStringList({QStringLiteral("Label_58x40"), km::platform::VIRTUAL_PRINTER_NAME}));
}

// An empty list and a failing spooler must leave the dialog in the same state; they differ only in
// what is printed. In both cases OK still works and saves the empty text of the empty box.
TEST_F(SettingsDialog, NoPrinterListGivesEmptyBoxAndSavesEmptyName)
{
    struct Case
    {
        bool fail;
        QString expected_output;
    };
    const std::vector<Case> cases = {
        {false, QString()},
        {true, str("Ошибка при загрузке списка принтеров: (1722, RPC server is unavailable)\n")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fail);
        use_printers({}, c.fail);
        // Without a stored name the last check would prove nothing: the empty result has to come
        // from the save replacing "Zebra ZD410".
        store({{s::printer.key(), QStringLiteral("Zebra ZD410")}});
        // The capture spans only the opening of the dialog, so the expected text must be its
        // complete output, newline included. A listing that succeeds with no printers prints
        // nothing.
        testing::internal::CaptureStdout();
        const auto dlg = open_dialog();
        EXPECT_EQ(QString::fromStdString(testing::internal::GetCapturedStdout()),
                  c.expected_output);
        EXPECT_EQ(control<QComboBox>(*dlg, "printer_combo")->count(), 0);
        dlg->accept();
        EXPECT_EQ(dlg->result(), QDialog::Accepted);
        EXPECT_EQ(stored(s::printer.key()).toString(), QString());
    }
}

// One dialog setting: the stored value and what the control shows for it.
struct ControlCase
{
    QString key;
    QVariant value;
    // Reads the control from the dialog it is given and holds no widget itself, so the table can
    // be built before any dialog exists.
    std::function<QVariant(const SettingsWindow &)> shown;
};

// The values are picked to pass through load and save unchanged. Numbers lie within the spin
// boxes' limits, the hotkeys F2, "Нет" and F11 do not repeat, and only two of the three footer
// switches are on. A value that breaks one of these rules would be corrected or refused, and the
// round trip would fail. The footer text carries a comma, a semicolon and an equals sign, which
// have a meaning in INI files.
std::vector<ControlCase> every_dialog_key()
{
    using W = const SettingsWindow &;
    // Makes a reader for the combo box of that name. The returned lambda keeps the bare pointer,
    // so pass string literals, which outlive it; the same goes for spin and box below.
    auto combo = [](const char *name) {
        return [name](W w) { return QVariant(control<QComboBox>(w, name)->currentText()); };
    };
    auto spin = [](const char *name) {
        return [name](W w) { return QVariant(control<QSpinBox>(w, name)->value()); };
    };
    auto box = [](const char *name) {
        return [name](W w) { return QVariant(control<QCheckBox>(w, name)->isChecked()); };
    };
    std::vector<ControlCase> cases = {
        {s::current_theme.key(), QStringLiteral("Ozon"), combo("theme_combo")},
        {s::printer.key(), QStringLiteral("Xprinter XP-365B"), combo("printer_combo")},
        {s::label_size.key(), QStringLiteral("58x40"), combo("size_combo")},
        {s::print_template.key(), str("С номером ШК и датой"), combo("template_combo")},
        {s::font_family.key(), QStringLiteral("DejaVu Serif"),
         [](W w) { return QVariant(control<QFontComboBox>(w, "font_combo")->currentText()); }},
        {s::main_font_weight.key(), 700, spin("main_weight_spin")},
        {s::footer_font_weight.key(), 1000, spin("footer_weight_spin")},
        {s::footer_line_thickness.key(), 12, spin("footer_line_thickness_spin")},
        {s::offset_x.key(), -35, spin("offset_x_spin")},
        {s::offset_y.key(), 44, spin("offset_y_spin")},
        {s::print_surplus.key(), false, box("check_surplus")},
        {s::print_defect.key(), false, box("check_defect")},
        {s::print_pvz.key(), false, box("check_pvz")},
        {s::print_supplier.key(), false, box("check_supplier")},
        {s::allow_reprints.key(), true, box("reprint_checkbox")},
        {s::autostop_on_error.key(), false, box("autostop_checkbox")},
        {s::start_print_number.key(), 250, spin("start_print_spin")},
        {s::auto_close_enabled.key(), false, box("auto_close_checkbox")},
        {s::auto_close_seconds.key(), 42, spin("auto_close_spinbox")},
        {s::footer_line_enabled.key(), true, box("footer_line_check")},
        {s::footer_text_enabled.key(), false, box("footer_text_check")},
        {s::footer_datetime_enabled.key(), true, box("footer_datetime_check")},
        {s::footer_custom_text.key(), str("ПВЗ, ул. Мира; вход=двор"),
         [](W w) { return QVariant(control<QLineEdit>(w, "footer_text_edit")->text()); }},
        {s::start_key.key(), QStringLiteral("F2"), combo("start_key_edit")},
        {s::stop_key.key(), str("Нет"), combo("stop_key_edit")},
        {s::reprint_key.key(), QStringLiteral("F11"), combo("reprint_key_edit")},
        {s::idle_autostop_enabled.key(), true, box("idle_check")},
        {s::idle_autostop_minutes.key(), 25, spin("idle_spin")},
        {s::minimize_to_tray.key(), true, box("tray_min_check")},
        {s::close_to_tray.key(), true, box("tray_close_check")},
        {s::autostart_windows.key(), true, box("autostart_check")},
        {s::debug_mode.key(), true, box("debug_check")},
        {s::roll_counter_enabled.key(), true, box("roll_counter_check")},
    };
    // One list per slot: two days, the whole week and none, so the empty list is covered too.
    const QStringList days = {QStringLiteral("2,4"), QStringLiteral("1,2,3,4,5,6,7"), QString()};
    for (int slot = 1; slot <= 3; ++slot) {
        // The slot is captured by value because the readers are called long after this loop has
        // ended.
        auto ui = [slot](W w) { return reminder_controls(w, slot); };
        cases.push_back({s::reminder_key(slot, "enabled"), slot != 2,
                         [ui](W w) { return QVariant(ui(w).enable->isChecked()); }});
        cases.push_back({s::reminder_key(slot, "text"),
                         slot == 3 ? QString() : str("Вывеска %1").arg(slot),
                         [ui](W w) { return QVariant(ui(w).text->text()); }});
        // Both places take the same digit, slot + 6: slot 1 gives 07:37 and slot 3 gives 09:39.
        // The fixed leading zero works because the digit never goes above 9.
        cases.push_back(
            {s::reminder_key(slot, "time"), QStringLiteral("0%1:3%1").arg(slot + 6),
             [ui](W w) { return QVariant(ui(w).time->time().toString(QStringLiteral("HH:mm"))); }});
        cases.push_back({s::reminder_key(slot, "days"), days.at(slot - 1), [ui](W w) {
                             // Rebuilds the stored form from the boxes: with the boxes at index 1
                             // and 2 + 1 ticked the result is "2,4", and with none ticked it is
                             // empty.
                             QStringList ticked;
                             for (int k = 0; k < 7; ++k) {
                                 if (ui(w).days.at(k)->isChecked()) {
                                     ticked.append(QString::number(k + 1));
                                 }
                             }
                             return QVariant(ticked.join(QLatin1Char(',')));
                         }});
    }
    return cases;
}

TEST_F(SettingsDialog, LoadingFillsEveryControlAndOkWritesItBack)
{
    const std::vector<ControlCase> cases = every_dialog_key();
    // The table has 33 single settings and four for each of three reminders: 33 + 12 = 45. A row
    // added to or dropped from the table has to be matched here.
    ASSERT_EQ(cases.size(), 45U);
    std::vector<std::pair<QString, QVariant>> values;
    for (const ControlCase &c : cases) {
        values.emplace_back(c.key, c.value);
    }
    store(values);

    BoxCatcher boxes;
    const auto dlg = open_dialog();
    for (const ControlCase &c : cases) {
        // Compared as text because values read back from the settings file come as strings, while
        // the table holds numbers and booleans.
        EXPECT_EQ(c.shown(*dlg).toString(), c.value.toString()) << c.key.toStdString();
    }
    dlg->accept();
    ASSERT_EQ(dlg->result(), QDialog::Accepted);
    EXPECT_TRUE(boxes.seen.empty()); // stored debug and roll-counter flags show no notice
    // Autostart is stored as on and its box stays on, so saving changes nothing and the hook must
    // stay silent.
    EXPECT_TRUE(autostart_calls.empty());
    for (const ControlCase &c : cases) {
        EXPECT_EQ(stored(c.key).toString(), c.value.toString()) << c.key.toStdString();
    }
}

// Starts from two settings the dialog does not own and presses OK without touching a control. The
// file must then hold those two, unchanged, and the schema rows marked in_dialog with their
// defaults.
TEST_F(SettingsDialog, OkWritesExactlyTheDialogKeysWithTheirDefaults)
{
    store({{s::telegram_nick.key(), QStringLiteral("@operator")},
           {s::saved_label_counter.key(), 77}});
    const auto dlg = open_dialog();
    dlg->accept();
    ASSERT_EQ(dlg->result(), QDialog::Accepted);

    const std::unique_ptr<QSettings> st = km::open_settings();
    QSet<QString> expected = {s::telegram_nick.key(), s::saved_label_counter.key()};
    for (const s::KeyInfo &row : s::schema()) {
        if (!row.in_dialog) {
            continue;
        }
        expected.insert(row.key);
        QVariant want = row.default_value;
        if (row.key == s::printer.key()) {
            want = PRINTERS.first(); // the empty default is not in the list
        } else if (row.key == s::font_family.key()) {
            // The font box may show another family than the default when that one is not
            // installed, so the expected value is taken from the box.
            want = control<QFontComboBox>(*dlg, "font_combo")->currentText();
        }
        EXPECT_EQ(st->value(row.key).toString(), want.toString()) << row.key.toStdString();
    }
    const QStringList keys = st->allKeys();
    // Comparing whole sets fails on a missing key as well as on an extra one. The order of
    // allKeys() does not matter.
    EXPECT_EQ(QSet<QString>(keys.cbegin(), keys.cend()), expected);
    EXPECT_EQ(st->value(s::telegram_nick.key()).toString(), QStringLiteral("@operator"));
    EXPECT_EQ(st->value(s::saved_label_counter.key()).toInt(), 77);
}

TEST_F(SettingsDialog, ValuesOutsideTheListsFallBackAndAreSavedAsShown)
{
    struct Case
    {
        QString key;
        QVariant stored;
        QString saved;
    };
    // Unknown list entries take the first item, and matching heeds case: "f10" becomes "Нет".
    // Numbers go to the nearest limit, 950 to 900 and 2 minutes to 5. A text of 50 letters is cut
    // to the field's 40. An hour of 25 loads as 00:00. Days are written in box order, so "7,1" is
    // saved as "1,7", and in "1, 2, 3" the entries with a leading space are not recognised, which
    // leaves "1".
    const std::vector<Case> cases = {
        {s::printer.key(), QStringLiteral("Removed printer"), QStringLiteral("Zebra ZD410")},
        {s::label_size.key(), QStringLiteral("25x25"), QStringLiteral("20x20")},
        {s::start_key.key(), QStringLiteral("F12"), str("Нет")},
        {s::reprint_key.key(), QStringLiteral("f10"), str("Нет")},
        {s::current_theme.key(), str("Синяя"), str("Темная")},
        {s::print_template.key(), str("Крупная"), str("Стандартная")},
        {s::main_font_weight.key(), 950, QStringLiteral("900")},
        {s::main_font_weight.key(), 450, QStringLiteral("450")},
        {s::main_font_weight.key(), str("жирный"), QStringLiteral("900")},
        {s::footer_font_weight.key(), 5000, QStringLiteral("1000")},
        {s::offset_x.key(), -900, QStringLiteral("-500")},
        {s::idle_autostop_minutes.key(), 2, QStringLiteral("5")},
        {s::start_print_number.key(), 0, QStringLiteral("1")},
        {s::footer_custom_text.key(), QString(50, QLatin1Char('a')), QString(40, QLatin1Char('a'))},
        {s::footer_custom_text.key(), QString(), QString()},
        {s::reminder_key(1, "time"), QStringLiteral("25:00"), QStringLiteral("00:00")},
        {s::reminder_key(1, "days"), QStringLiteral("7,1"), QStringLiteral("1,7")},
        {s::reminder_key(1, "days"), QStringLiteral("1, 2, 3"), QStringLiteral("1")},
        {s::reminder_key(1, "days"), QString(), QString()},
        {s::reminder_key(2, "text"), QString(), QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key.toStdString() + " = " + c.stored.toString().toStdString());
        // Several rows use the same key and others touch related ones, so each round starts
        // without the values the previous dialog saved.
        QFile::remove(km::test::data_file(QStringLiteral("settings.ini")));
        store({{c.key, c.stored}});
        const auto dlg = open_dialog();
        dlg->accept();
        ASSERT_EQ(dlg->result(), QDialog::Accepted);
        EXPECT_EQ(stored(c.key).toString(), c.saved);
    }
}

TEST_F(SettingsDialog, SavedFontIsTheFontShown)
{
    // Only "Liberation Sans" must be shown under its own name. For the other two the box may
    // settle on a substitute, so the test asks only that some font is shown and that the saved
    // name is that one, not the name stored before.
    for (const QString &family : {QStringLiteral("Arial"), QStringLiteral("Liberation Sans"),
                                  QStringLiteral("No Such Family 42")}) {
        SCOPED_TRACE(family.toStdString());
        store({{s::font_family.key(), family}});
        const auto dlg = open_dialog();
        const QString shown = control<QFontComboBox>(*dlg, "font_combo")->currentText();
        EXPECT_FALSE(shown.isEmpty());
        if (family == QStringLiteral("Liberation Sans")) {
            EXPECT_EQ(shown, family);
        }
        dlg->accept();
        EXPECT_EQ(stored(s::font_family.key()).toString(), shown);
    }
}

TEST_F(SettingsDialog, FooterAllowsAtMostTwoSwitches)
{
    struct Case
    {
        // The first three are stored and must be ticked after loading; the next three say which
        // boxes can still be clicked. Two ticked boxes lock the third: line and date on gives
        // text_enabled false.
        bool line, text, datetime;
        bool line_enabled, text_enabled, datetime_enabled;
    };
    // Loading sets the boxes in the order line, text, date and time; with all three stored
    // the third was disabled while still unticked.
    const std::vector<Case> cases = {
        {false, false, false, true, true, true}, {true, false, false, true, true, true},
        {true, true, false, true, true, false},  {true, false, true, true, false, true},
        {false, true, true, false, true, true},  {true, true, true, true, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.line << c.text << c.datetime);
        store({{s::footer_line_enabled.key(), c.line},
               {s::footer_text_enabled.key(), c.text},
               {s::footer_datetime_enabled.key(), c.datetime}});
        const auto dlg = open_dialog();
        EXPECT_EQ(control<QCheckBox>(*dlg, "footer_line_check")->isChecked(), c.line);
        EXPECT_EQ(control<QCheckBox>(*dlg, "footer_text_check")->isChecked(), c.text);
        EXPECT_EQ(control<QCheckBox>(*dlg, "footer_datetime_check")->isChecked(), c.datetime);
        EXPECT_EQ(control<QCheckBox>(*dlg, "footer_line_check")->isEnabled(), c.line_enabled);
        EXPECT_EQ(control<QCheckBox>(*dlg, "footer_text_check")->isEnabled(), c.text_enabled);
        EXPECT_EQ(control<QCheckBox>(*dlg, "footer_datetime_check")->isEnabled(),
                  c.datetime_enabled);
        // The thickness and text fields depend on the tick of their own switch, not on whether
        // that switch is enabled.
        EXPECT_EQ(control<QSpinBox>(*dlg, "footer_line_thickness_spin")->isEnabled(), c.line);
        EXPECT_EQ(control<QLineEdit>(*dlg, "footer_text_edit")->isEnabled(), c.text);
    }
}

TEST_F(SettingsDialog, FooterRuleFollowsTheUser)
{
    const auto dlg = open_dialog();
    // These two clicks leave line and date ticked, which locks the text switch. Unticking line
    // below brings the count to one, so all three open up again and only the thickness field is
    // disabled.
    control<QCheckBox>(*dlg, "footer_line_check")->click();
    control<QCheckBox>(*dlg, "footer_datetime_check")->click();
    EXPECT_FALSE(control<QCheckBox>(*dlg, "footer_text_check")->isEnabled());
    EXPECT_TRUE(control<QSpinBox>(*dlg, "footer_line_thickness_spin")->isEnabled());
    control<QCheckBox>(*dlg, "footer_line_check")->click();
    EXPECT_TRUE(control<QCheckBox>(*dlg, "footer_line_check")->isEnabled());
    EXPECT_TRUE(control<QCheckBox>(*dlg, "footer_text_check")->isEnabled());
    EXPECT_TRUE(control<QCheckBox>(*dlg, "footer_datetime_check")->isEnabled());
    EXPECT_FALSE(control<QSpinBox>(*dlg, "footer_line_thickness_spin")->isEnabled());

    // From the all-three state the file can hold, unticking leaves two ticked; the rule then
    // disables the unticked box too, until only one is left.
    store({{s::footer_line_enabled.key(), true},
           {s::footer_text_enabled.key(), true},
           {s::footer_datetime_enabled.key(), true}});
    const auto three = open_dialog();
    // In this state the date switch is the disabled one, and Qt ignores click() on a disabled
    // button, so the way out has to start from text or line.
    control<QCheckBox>(*three, "footer_text_check")->click();
    EXPECT_FALSE(control<QCheckBox>(*three, "footer_text_check")->isEnabled());
    EXPECT_FALSE(control<QLineEdit>(*three, "footer_text_edit")->isEnabled());
    control<QCheckBox>(*three, "footer_line_check")->click();
    EXPECT_TRUE(control<QCheckBox>(*three, "footer_line_check")->isEnabled());
    EXPECT_TRUE(control<QCheckBox>(*three, "footer_text_check")->isEnabled());
    EXPECT_TRUE(control<QCheckBox>(*three, "footer_datetime_check")->isEnabled());
}

TEST_F(SettingsDialog, FieldsFollowTheirSwitches)
{
    struct Pair
    {
        QString key;
        const char *box;
        // A plain function pointer is enough because the lambdas capture nothing. Returning
        // QWidget lets spin boxes and line edits share one table.
        QWidget *(*field)(const SettingsWindow &);
    };
    const std::vector<Pair> pairs = {
        {s::auto_close_enabled.key(), "auto_close_checkbox",
         [](const SettingsWindow &w) -> QWidget * {
             return control<QSpinBox>(w, "auto_close_spinbox");
         }},
        {s::idle_autostop_enabled.key(), "idle_check",
         [](const SettingsWindow &w) -> QWidget * { return control<QSpinBox>(w, "idle_spin"); }},
        {s::footer_line_enabled.key(), "footer_line_check",
         [](const SettingsWindow &w) -> QWidget * {
             return control<QSpinBox>(w, "footer_line_thickness_spin");
         }},
        {s::footer_text_enabled.key(), "footer_text_check",
         [](const SettingsWindow &w) -> QWidget * {
             return control<QLineEdit>(w, "footer_text_edit");
         }},
    };
    for (const Pair &p : pairs) {
        SCOPED_TRACE(p.key.toStdString());
        // Both starting states are tried, so loading and clicking are each checked in both
        // directions.
        for (const bool stored_on : {false, true}) {
            // Earlier rows stay in the file. When the footer text row runs, the footer line is
            // still stored as on; with text that makes two switches, which the footer rule allows,
            // so the text box can be clicked.
            store({{p.key, stored_on}});
            const auto dlg = open_dialog();
            QCheckBox *box = control<QCheckBox>(*dlg, p.box);
            EXPECT_EQ(p.field(*dlg)->isEnabled(), stored_on);
            box->click();
            EXPECT_EQ(p.field(*dlg)->isEnabled(), !stored_on);
        }
    }
}

TEST_F(SettingsDialog, NoticesAnswerTheUsersTickOnly)
{
    struct Case
    {
        QString key;
        const char *box;
        QMessageBox::Icon icon;
        QString title;
        QString text;
    };
    const std::vector<Case> cases = {
        {s::debug_mode.key(), "debug_check", QMessageBox::Warning, str("Внимание"),
         str("Будьте внимательны: эта функция замедлит работу программы и значительно увеличит "
             "объем лог-файла.\n\nПри следующем запуске программы галочка будет снята "
             "автоматически.")},
        {s::roll_counter_enabled.key(), "roll_counter_check", QMessageBox::Information,
         str("Информация"),
         str("Счетчик будет сохраняться на диск при каждой распечатанной этикетке.\n\nНа очень "
             "старых компьютерах с медленными жесткими дисками (HDD) это может незначительно "
             "замедлить работу.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key.toStdString());
        // Lives for the whole round, so the count taken after the clicks can be compared with the
        // count after the second dialog is loaded.
        BoxCatcher boxes;
        store({{c.key, false}});
        const auto dlg = open_dialog();
        control<QCheckBox>(*dlg, c.box)->click(); // ticked: the notice
        control<QCheckBox>(*dlg, c.box)->click(); // unticked: nothing
        ASSERT_EQ(boxes.seen.size(), 1U);
        EXPECT_EQ(boxes.seen[0].icon, c.icon);
        EXPECT_EQ(boxes.seen[0].title, c.title);
        EXPECT_EQ(boxes.seen[0].text, c.text);

        store({{c.key, true}});
        // Loading a stored tick also changes the box from code, yet no notice may appear: the
        // count stays at the one from the user's click.
        const auto ticked = open_dialog();
        EXPECT_TRUE(control<QCheckBox>(*ticked, c.box)->isChecked());
        EXPECT_EQ(boxes.seen.size(), 1U);
    }
}

TEST_F(SettingsDialog, RepeatedHotkeysAreRefused)
{
    struct Case
    {
        QString start, stop, reprint;
        bool valid;
    };
    // The refused rows cover the three possible pairs: start with stop, start with reprint, stop
    // with reprint. The valid rows show that "Нет" may repeat, even in all three boxes.
    const std::vector<Case> cases = {
        {str("F4"), str("F4"), NO_KEY, false}, {str("F2"), str("F3"), str("F2"), false},
        {NO_KEY, str("F5"), str("F5"), false}, {str("F4"), str("F6"), str("F10"), true},
        {NO_KEY, NO_KEY, NO_KEY, true},        {str("F11"), NO_KEY, NO_KEY, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE((c.start + c.stop + c.reprint).toStdString());
        // With the file gone at the start, its absence after a refusal proves that neither opening
        // the dialog nor the refused OK wrote anything.
        QFile::remove(km::test::data_file(QStringLiteral("settings.ini")));
        BoxCatcher boxes;
        const auto dlg = open_dialog();
        dlg->show();
        control<QComboBox>(*dlg, "start_key_edit")->setCurrentText(c.start);
        control<QComboBox>(*dlg, "stop_key_edit")->setCurrentText(c.stop);
        control<QComboBox>(*dlg, "reprint_key_edit")->setCurrentText(c.reprint);
        // Goes through the real button instead of calling accept(), so the button's connection is
        // tested too. The keys are compared at this point and not while the boxes change, hence
        // exactly one warning.
        control<QDialogButtonBox>(*dlg, "button_box")->button(QDialogButtonBox::Ok)->click();
        if (c.valid) {
            EXPECT_TRUE(boxes.seen.empty());
            EXPECT_EQ(dlg->result(), QDialog::Accepted);
            EXPECT_EQ(stored(s::stop_key.key()).toString(), c.stop);
            continue;
        }
        ASSERT_EQ(boxes.seen.size(), 1U);
        EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Warning);
        EXPECT_EQ(boxes.seen[0].title, str("Ошибка"));
        EXPECT_EQ(boxes.seen[0].text, str("Горячие клавиши не должны повторяться (кроме 'Нет')!"));
        EXPECT_TRUE(dlg->isVisible());
        EXPECT_NE(dlg->result(), QDialog::Accepted);
        EXPECT_FALSE(QFile::exists(km::test::data_file(QStringLiteral("settings.ini"))));
        // A refusal keeps the user's choice in the box, ready to be corrected.
        EXPECT_EQ(control<QComboBox>(*dlg, "stop_key_edit")->currentText(), c.stop);
    }
}

// The same dialog is accepted twice. The first attempt is refused with one warning and stays open;
// once stop moves from F4 to F6 the second one saves and closes without another box.
TEST_F(SettingsDialog, RepairedHotkeysThenSave)
{
    BoxCatcher boxes;
    const auto dlg = open_dialog();
    dlg->show();
    control<QComboBox>(*dlg, "start_key_edit")->setCurrentText(QStringLiteral("F4"));
    control<QComboBox>(*dlg, "stop_key_edit")->setCurrentText(QStringLiteral("F4"));
    dlg->accept();
    EXPECT_TRUE(dlg->isVisible());
    control<QComboBox>(*dlg, "stop_key_edit")->setCurrentText(QStringLiteral("F6"));
    dlg->accept();
    EXPECT_EQ(boxes.seen.size(), 1U);
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_EQ(dlg->result(), QDialog::Accepted);
    EXPECT_EQ(stored(s::start_key.key()).toString(), QStringLiteral("F4"));
    EXPECT_EQ(stored(s::stop_key.key()).toString(), QStringLiteral("F6"));
}

TEST_F(SettingsDialog, CancelWritesNothing)
{
    store({{s::label_size.key(), QStringLiteral("40x30")}, {s::debug_mode.key(), false}});
    // Taken before the dialog opens, so a write during loading would be caught as well as one on
    // Cancel.
    const QString before = settings_bytes();
    const auto dlg = open_dialog();
    dlg->show();
    control<QComboBox>(*dlg, "size_combo")->setCurrentText(QStringLiteral("58x40"));
    // No BoxCatcher lives in this test. The debug notice answers a user's click and not
    // setChecked(); with click() a modal box would open here and wait for an answer.
    control<QCheckBox>(*dlg, "debug_check")->setChecked(true);
    reminder_controls(*dlg, 1).enable->setChecked(true);
    control<QCheckBox>(*dlg, "autostart_check")->setChecked(true);
    control<QDialogButtonBox>(*dlg, "button_box")->button(QDialogButtonBox::Cancel)->click();
    EXPECT_EQ(dlg->result(), QDialog::Rejected);
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_EQ(settings_bytes(), before);
    EXPECT_TRUE(autostart_calls.empty());
}

// The hook is called on saving only when the box differs from the stored value, and it receives
// the new state: stored on and box off gives one call with false. The setting itself is saved
// either way.
TEST_F(SettingsDialog, AutostartFollowsOnlyAChangedBox)
{
    struct Case
    {
        bool stored_on, box_on;
        std::vector<bool> calls;
    };
    const std::vector<Case> cases = {
        {false, false, {}}, {false, true, {true}}, {true, false, {false}}, {true, true, {}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.stored_on << c.box_on);
        // The list belongs to the fixture, so calls from the previous case would otherwise be
        // counted again.
        autostart_calls.clear();
        store({{s::autostart_windows.key(), c.stored_on}});
        const auto dlg = open_dialog();
        control<QCheckBox>(*dlg, "autostart_check")->setChecked(c.box_on);
        dlg->accept();
        EXPECT_EQ(autostart_calls, c.calls);
        EXPECT_EQ(stored(s::autostart_windows.key()).toBool(), c.box_on);
    }
}

TEST_F(SettingsDialog, SavedDebugModeSwitchesLoggingAtOnce)
{
    const auto dlg = open_dialog();
    control<QCheckBox>(*dlg, "debug_check")->setChecked(true);
    dlg->accept();
    EXPECT_TRUE(stored(s::debug_mode.key()).toBool());
    // Read straight after accept(), in the same process: the line must already be in the day's
    // log, without a restart. The file name is built from the program's own clock function.
    const QString log = km::test::read_text(km::test::data_file(
        QStringLiteral("log_%1.log").arg(km::local_now().toString(QStringLiteral("yyyy-MM-dd")))));
    EXPECT_TRUE(log.contains(str("=== РЕЖИМ ОТЛАДКИ ВКЛЮЧЕН ==="))) << log.toStdString();
}

TEST_F(SettingsDialog, UnwritableFileKeepsTheDialogOpen)
{
    // A folder where the file should be: nothing can be written there, not even by root.
    ASSERT_TRUE(QDir().mkpath(km::test::data_file(QStringLiteral("settings.ini"))));
    BoxCatcher boxes;
    const auto dlg = open_dialog();
    dlg->show();
    // A changed autostart box would call the hook after a successful save. That the list stays
    // empty shows the switch is not touched when the settings could not be written.
    control<QCheckBox>(*dlg, "autostart_check")->setChecked(true);
    dlg->accept();
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_NE(dlg->result(), QDialog::Accepted);
    EXPECT_TRUE(autostart_calls.empty());
    ASSERT_EQ(boxes.seen.size(), 1U);
    EXPECT_EQ(boxes.seen[0].title, str("Критическая ошибка"));
    // Only the fixed part of the message is checked, so the rest may carry details of the failure.
    EXPECT_TRUE(boxes.seen[0].text.contains(str("Не удалось сохранить настройки")));
}

TEST_F(SettingsDialog, PrintWorkerReadsTheAcceptedPrinterAndSize)
{
    // The virtual printer comes first, so choosing Zebra below is a real change and not the entry
    // the box would show anyway.
    use_printers({km::platform::VIRTUAL_PRINTER_NAME, QStringLiteral("Zebra ZD410")});
    {
        // On a fresh file the print worker's view of the label size is empty. The block closes
        // this settings object before the dialog saves.
        const std::unique_ptr<QSettings> st = km::open_settings();
        EXPECT_EQ(s::read(*st, s::label_size_for_print_worker), QString());
    }
    const auto dlg = open_dialog();
    control<QComboBox>(*dlg, "printer_combo")->setCurrentText(QStringLiteral("Zebra ZD410"));
    control<QComboBox>(*dlg, "size_combo")->setCurrentText(QStringLiteral("58x60"));
    dlg->accept();
    // Opened anew after the save and read through the typed keys, to show that the size chosen in
    // the dialog arrives under the key the print worker uses.
    const std::unique_ptr<QSettings> st = km::open_settings();
    EXPECT_EQ(s::read(*st, s::printer), QStringLiteral("Zebra ZD410"));
    EXPECT_EQ(s::read(*st, s::label_size_for_print_worker), QStringLiteral("58x60"));
}

} // namespace
