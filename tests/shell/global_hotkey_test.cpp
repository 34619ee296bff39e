/*
 * These tests run the real hotkey filter against simulated system hotkeys and a window of fakes. A
 * simulated press travels as a native message through the application to the filter, which checks
 * its timing and then acts on the window's buttons; the page's counters and the collected log show
 * the outcome. Time is the window's own clock, set by hand. Key settings take effect only on
 * registering, so they are written before that, and the log is cleared afterwards where only later
 * lines matter.
 */
#include "shell/global_hotkey.h"
#include "tests/shell/shell_fakes.h"

#include "foundation/km_logger.h"
#include "platform/global_hotkeys.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace {

using km::platform::SimulatedHotkeys;
using km::platform::VK_F1;
using km::test::TestWindow;

// Function keys have consecutive codes: with F1 at 0x70, F(4) is 0x73.
constexpr int F(int n)
{
    return VK_F1 + n - 1;
}

// A window with the filter installed on the application, as the start-up does.
struct HotkeyRig
{
    HotkeyRig()
    {
        window.set_hotkey_filter(std::make_unique<km::GlobalHotKey>(
            window, km::create_app_path_getter(QStringLiteral("Kemri_ZUD")),
            [this](const QString &line) { log.push_back(line); }, keys));
        // No matching removal is needed: Qt takes a native event filter off the application when
        // the filter is destroyed.
        qApp->installNativeEventFilter(window.hotkey_filter());
    }
    km::GlobalHotKey &filter() { return *window.hotkey_filter(); }

    // The window owns the filter, which uses the keys and writes to the log. Both are declared
    // before the window so that they are built earlier and destroyed later than the filter.
    SimulatedHotkeys keys;
    QStringList log;
    TestWindow window;
};

struct RegistrationCase
{
    const char *name;
    std::vector<std::pair<const char *, const char *>> settings;
    // Hotkey id to virtual key code; id 1 is start, 2 is stop and 3 is reprint.
    std::map<int, int> registered;
    QStringList log;
};

class HotkeyRegistration : public testing::TestWithParam<RegistrationCase>
{
};

TEST_P(HotkeyRegistration, RegistersWhatTheSettingsName)
{
    const RegistrationCase &c = GetParam();
    for (const auto &[key, value] : c.settings) {
        km::test::write_setting(QString::fromLatin1(key), QString::fromUtf8(value));
    }
    HotkeyRig rig;
    // Held in every case, but it matters only to the one that asks for F9.
    rig.keys.hold_elsewhere(F(9));
    rig.filter().register_hotkeys();
    EXPECT_EQ(rig.keys.registered(), c.registered);
    EXPECT_EQ(rig.log, c.log);
}

const QString SUMMARY = QStringLiteral("Горячие клавиши зарегистрированы: ");
const QString FAILED = QStringLiteral("!!! ОШИБКА РЕГИСТРАЦИИ ГОРЯЧЕЙ КЛАВИШИ ");

// A key that fails or is set to none does not keep the others from registering, and the summary
// lists all three names as they stand in the settings. Only what follows the first character is
// read as the number, so "X5" registers F5. Ids are registered in rising order, so of two equal
// keys the lower id gets it.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    HotkeyRegistration,
    testing::Values(
        RegistrationCase{"defaults",
                         {},
                         {{1, F(4)}, {2, F(6)}, {3, F(10)}},
                         {SUMMARY + QStringLiteral("['F4', 'F6', 'F10']")}},
        RegistrationCase{"none_skipped",
                         {{"start_key", "Нет"}},
                         {{2, F(6)}, {3, F(10)}},
                         {SUMMARY + QStringLiteral("['Нет', 'F6', 'F10']")}},
        RegistrationCase{"first_char_not_read",
                         {{"stop_key", "X5"}},
                         {{1, F(4)}, {2, F(5)}, {3, F(10)}},
                         {SUMMARY + QStringLiteral("['F4', 'X5', 'F10']")}},
        RegistrationCase{
            "bad_names",
            {{"start_key", "Fx"}, {"stop_key", ""}},
            {{3, F(10)}},
            {FAILED + QStringLiteral("Fx: имя клавиши не задает номер функциональной клавиши"),
             FAILED + QStringLiteral(": имя клавиши не задает номер функциональной клавиши"),
             SUMMARY + QStringLiteral("['Fx', '', 'F10']")}},
        RegistrationCase{"same_key_twice_earlier_id_keeps_it",
                         {{"stop_key", "F4"}},
                         {{1, F(4)}, {3, F(10)}},
                         {FAILED + QStringLiteral("F4: клавиша уже зарегистрирована"),
                          SUMMARY + QStringLiteral("['F4', 'F4', 'F10']")}},
        RegistrationCase{"held_by_another_program",
                         {{"reprint_key", "F9"}},
                         {{1, F(4)}, {2, F(6)}},
                         {FAILED + QStringLiteral("F9: клавиша уже зарегистрирована"),
                          SUMMARY + QStringLiteral("['F4', 'F6', 'F9']")}}),
    [](const auto &case_info) { return std::string(case_info.param.name); });

// Release tries all three ids whether or not they hold a key. Start was never registered, so id 1
// logs an error, while ids 2 and 3 are released without a line of their own.
TEST(Hotkeys, ReleaseLogsEveryIdThatHoldsNoKey)
{
    km::test::write_setting(QStringLiteral("start_key"), QStringLiteral("Нет"));
    HotkeyRig rig;
    rig.filter().register_hotkeys();
    rig.log.clear();
    rig.filter().unregister_hotkeys();
    EXPECT_TRUE(rig.keys.registered().empty());
    EXPECT_EQ(rig.log, (QStringList{QStringLiteral("Освобождаю горячие клавиши..."),
                                    QStringLiteral("!!! ОШИБКА ОСВОБОЖДЕНИЯ ГОРЯЧЕЙ КЛАВИШИ ID 1: "
                                                   "горячая клавиша не зарегистрирована"),
                                    QStringLiteral("Горячие клавиши освобождены.")}));
}

TEST(Hotkeys, ReregisterFollowsChangedKeys)
{
    HotkeyRig rig;
    rig.filter().register_hotkeys();
    km::test::write_setting(QStringLiteral("stop_key"), QStringLiteral("F7"));
    // The changed setting has no effect until this call, which gives up F6 and takes F7.
    rig.window.reregister_hotkeys();
    EXPECT_FALSE(rig.keys.press_key(F(6)));
    // The stop button works only while the page is listening. A stop by hotkey is recorded as
    // true, with the alert, unlike the quiet stop on a change of mode.
    rig.window.page.start_listening();
    EXPECT_TRUE(rig.keys.press_key(F(7)));
    EXPECT_EQ(rig.window.page.stops, std::vector<bool>{true});
}

// One press: at `at` seconds, of hotkey `id`; `print_at` stamps a completed print first.
struct Press
{
    double at;
    int id;
    std::optional<double> print_at = std::nullopt;
};

struct PressCase
{
    const char *name;
    bool manual_mode;
    std::vector<Press> presses;
    QStringList log;
    int starts;
    int reprints;
};

class HotkeyPresses : public testing::TestWithParam<PressCase>
{
};

const QString START = QStringLiteral("Нажата горячая клавиша СТАРТ");
const QString STOP = QStringLiteral("Нажата горячая клавиша СТОП");
const QString REPRINT = QStringLiteral("Нажата горячая клавиша ПОВТОР");
const QString BOUNCE =
    QStringLiteral("ИГНОРИРОВАНИЕ: Слишком быстрое повторное нажатие (дребезг/шум принтера)");
const QString COOLDOWN =
    QStringLiteral("ИГНОРИРОВАНИЕ фантомной горячей клавиши (Cooldown после печати)");

TEST_P(HotkeyPresses, DebounceAndCooldown)
{
    const PressCase &c = GetParam();
    HotkeyRig rig;
    rig.filter().register_hotkeys();
    // Nothing has been printed to reprint, so the button is enabled by hand; a click on a disabled
    // one would do nothing.
    rig.window.page.reprint.setEnabled(true);
    if (c.manual_mode) {
        // The filter takes an unchecked automatic button as manual mode.
        rig.window.auto_print_button->setChecked(false);
    }
    rig.log.clear();
    for (const Press &p : c.presses) {
        if (p.print_at) {
            // The clock is set to the print time first, because completing a print stamps the
            // current time; it then moves on to the press.
            rig.window.now = *p.print_at;
            rig.window.on_print_completed_global(1);
        }
        rig.window.now = p.at;
        // A press that is ignored as a bounce or by the cooldown is consumed as well.
        EXPECT_TRUE(rig.keys.press(p.id)) << "every hotkey message is consumed";
    }
    EXPECT_EQ(rig.log, c.log);
    EXPECT_EQ(rig.window.page.starts, c.starts);
    EXPECT_EQ(rig.window.page.reprints, c.reprints);
}

// A press less than 0.5 s after the last one that counted is a bounce, and one less than 2 s after
// a print falls under the cooldown; both limits themselves pass. A bounce leaves the stamp alone,
// so a held key passes again at 10.5. A cooldown press moves it: after 11.5 the press at 11.8 is a
// bounce, though it is also only 1.8 s after the print, so the bounce check comes first.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    HotkeyPresses,
    testing::Values(
        PressCase{"start_then_stop", false, {{10, 1}, {11, 2}}, {START, STOP}, 1, 0},
        PressCase{"bounce_within_half_second", false, {{10, 1}, {10.3, 2}}, {START, BOUNCE}, 1, 0},
        PressCase{
            "exactly_half_second_passes", false, {{10, 1}, {10.5, 3}}, {START, REPRINT}, 1, 1},
        // Repeats of a held key are measured from the last press that passed.
        PressCase{"held_key_repeats",
                  false,
                  {{10, 3}, {10.2, 3}, {10.4, 3}, {10.5, 3}},
                  {REPRINT, BOUNCE, BOUNCE, REPRINT},
                  0,
                  2},
        PressCase{
            "cooldown_then_bounce", false, {{11.5, 1, 10.0}, {11.8, 1}}, {COOLDOWN, BOUNCE}, 0, 0},
        PressCase{"exactly_two_seconds_after_print", false, {{12.0, 1, 10.0}}, {START}, 1, 0},
        // In manual mode reprint does nothing, logs nothing, yet moves the debounce stamp.
        PressCase{
            "reprint_in_manual_mode", true, {{10, 3}, {10.2, 1}, {10.6, 1}}, {BOUNCE, START}, 1, 0},
        // A click on a disabled button does nothing; only the press is logged.
        PressCase{"stop_while_not_listening", false, {{10, 2}}, {STOP}, 0, 0}),
    [](const auto &case_info) { return std::string(case_info.param.name); });

TEST(Hotkeys, FilterLeavesOtherNativeEventsAlone)
{
    HotkeyRig rig;
    rig.filter().register_hotkeys();
    int dummy = 0;
    qintptr result = 0;
    // The message pointer leads to a plain int, so the filter has to decide by the event type
    // before it reads any message.
    EXPECT_FALSE(
        rig.filter().nativeEventFilter(QByteArrayLiteral("xcb_generic_event_t"), &dummy, &result));
    EXPECT_FALSE(rig.keys.press_key(F(2))) << "an unregistered key never reaches the filter";
}

// The code is 0x70 plus the number less one, so F11 gives 0x70 + 10 = 0x7A. A name without a
// number gives no code.
TEST(Hotkeys, KeyNames)
{
    EXPECT_EQ(km::hotkey_virtual_key(QStringLiteral("F2")), 0x71);
    EXPECT_EQ(km::hotkey_virtual_key(QStringLiteral("F11")), 0x7A);
    EXPECT_EQ(km::hotkey_virtual_key(QStringLiteral("F")), std::nullopt);
}

} // namespace
