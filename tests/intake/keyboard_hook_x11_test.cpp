// The X11 backend for real: a private Xvfb server, xdotool typing into it as a scanner
// would, and the hook recording the keys through the RECORD extension.

#include "foundation/app_paths.h"
#include "intake/cell_number_display.h"
#include "intake/global_keyboard_hook.h"
#include "platform/x11_keyboard_hook.h"
#include "printing/print_queue.h"
#include "tests/intake/intake_test_helpers.h"
#include "tests/e2e/e2e_support.h"
#include "tests/intake/loopback_client.h"
#include "tests/support/required_tools.h"

#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <memory>

namespace {

using km::test::wait_until;

// Counts live registrations, so the test types only once the recording runs.
class CountingFacility final : public km::platform::KeyboardHookFacility
{
public:
    explicit CountingFacility(std::shared_ptr<km::platform::KeyboardHookFacility> inner)
        : inner_(std::move(inner))
    {
    }
    km::platform::HookHandle add_hook(km::platform::KeyCallback callback) override
    {
        // The count changes only after the inner call returns, so a registration that throws is
        // not counted as live.
        const km::platform::HookHandle handle = inner_->add_hook(std::move(callback));
        ++live;
        return handle;
    }
    void remove_hook(km::platform::HookHandle handle) override
    {
        inner_->remove_hook(handle);
        --live;
    }
    bool caps_lock_on() override { return inner_->caps_lock_on(); }

    // Atomic because the test polls it while the hook may register from its own thread.
    std::atomic<int> live{0};

private:
    std::shared_ptr<km::platform::KeyboardHookFacility> inner_;
};

// Syncs before returning, so the value is written out and another settings object can read it
// before the next key is typed.
void set_setting(const QString &key, const QVariant &value)
{
    const std::unique_ptr<QSettings> settings = km::open_settings();
    settings->setValue(key, value);
    settings->sync();
}

struct X11Case
{
    const char *layout;
    bool caps_lock;
    // For a Russian row these are the letters printed by the same physical keys: "ЫуддукыПщщвы"
    // lies on the keys of "SellersGoods".
    const char *typed; // UTF-8, typed by xdotool key by key, then Enter
    const char *setting;
    bool allowed;
    const char *status_word; // UTF-8
};

// The whole road from the scanner's keys to the print queue: the cell display listens, the
// hook records the keys of the X session and the status label lands on the queue.
TEST(KeyboardHookX11, TypedServiceCodesQueueStatusLabels)
{
    KM_REQUIRE_PROGRAM("xdotool");
    std::unique_ptr<km::test::VirtualDisplay> server;
    KM_START_DISPLAY(server, 640, 480);
    // Passed to the hook and to each tool call, so that the keys are typed and recorded on this
    // private server and not in the user's own session.
    const QString display_name = server->name();

    auto facility = std::make_shared<CountingFacility>(
        std::make_shared<km::platform::X11KeyboardHook>(display_name));
    km::platform::set_keyboard_hook_facility(facility);
    km::PrintQueue queue;
    // Declared after the queue and therefore destroyed before it, which keeps the pointer set
    // below valid for the display's whole life.
    km::CellNumberDisplay display;
    display.print_queue = &queue;
    display.web_server_port = km::test::free_loopback_port();
    set_setting(QStringLiteral("printer"), QStringLiteral("Virtual Label Printer"));
    display.start_button->click();
    ASSERT_TRUE(display.stop_button->isEnabled());
    // Keys typed before the hook is registered would be lost, so nothing is typed until the count
    // reaches one.
    ASSERT_TRUE(wait_until([&] { return facility->live == 1; }))
        << km::test::todays_log().toStdString();

    // The two "PvzGoods" rows differ only in the setting, so the same keys must first queue a
    // label and then be refused.
    const X11Case cases[] = {
        {"us", false, "PvzGoods", "print_pvz", true, "для ПВЗ"},
        {"us", false, "PvzGoods", "print_pvz", false, "для ПВЗ"},
        {"us", true, "ExcessGoods", "print_surplus", true, "ИЗЛИШЕК"},
        // Under the Russian layout the scanner's keys type Cyrillic letters.
        {"ru", false, "ЫуддукыПщщвы", "print_supplier", true, "ПОСТАВЩИК"},
    };
    const bool have_setxkbmap =
        !QStandardPaths::findExecutable(QStringLiteral("setxkbmap")).isEmpty();
    int refusals = 0;
    for (const X11Case &c : cases) {
        SCOPED_TRACE(c.typed);
        // Without the layout tool only the "us" rows run, on whatever layout the server started
        // with.
        if (QLatin1String(c.layout) != QLatin1String("us") && !have_setxkbmap) {
            continue;
        }
        if (have_setxkbmap) {
            ASSERT_TRUE(km::e2e::run_tool(QStringLiteral("setxkbmap"),
                                          {QStringLiteral("-layout"), QLatin1String(c.layout)},
                                          display_name));
        }
        set_setting(QLatin1String(c.setting), c.allowed);
        // The key toggles the lock, so each row must begin with it off. Typing waits until the
        // facility itself reports the new state.
        if (c.caps_lock) {
            ASSERT_TRUE(km::e2e::run_tool(QStringLiteral("xdotool"),
                                          {QStringLiteral("key"), QStringLiteral("Caps_Lock")},
                                          display_name));
            ASSERT_TRUE(wait_until([&] { return facility->caps_lock_on(); }));
        }
        // The 20 ms between keys stays far below the pause of about 0.3 s that ends a code. Return
        // comes from a separate process; should it arrive after that pause, the code has already
        // ended and the late Enter finds an empty buffer.
        ASSERT_TRUE(km::e2e::run_tool(QStringLiteral("xdotool"),
                                      {QStringLiteral("type"), QStringLiteral("--delay"),
                                       QStringLiteral("20"), QString::fromUtf8(c.typed)},
                                      display_name));
        ASSERT_TRUE(km::e2e::run_tool(QStringLiteral("xdotool"),
                                      {QStringLiteral("key"), QStringLiteral("Return")},
                                      display_name));
        const QString word = QString::fromUtf8(c.status_word);
        if (c.allowed) {
            // Asserted because the item is dereferenced below without a check. Taking it out also
            // empties the queue, so the next row can again expect a size of one.
            ASSERT_TRUE(wait_until([&] { return queue.size() == 1; }));
            const auto item = queue.get(std::chrono::milliseconds(0));
            const auto &job = std::get<km::PrintJob>(*item);
            EXPECT_EQ(job.text, word);
            EXPECT_EQ(job.copies.toInt(), 1);
            EXPECT_FALSE(job.split_at_half);
            EXPECT_FALSE(job.barcode_info.has_value());
        } else {
            ++refusals;
            // Waiting for the log line proves that the code was handled; an empty queue alone
            // could just mean that the keys had not arrived yet. The count runs over the whole
            // day's log, hence the running total.
            EXPECT_TRUE(wait_until([&] {
                return km::test::todays_log().count(
                           QStringLiteral("СКАНЕР: Получен код ") + word
                           + QStringLiteral(". Печать ЗАПРЕЩЕНА в настройках. Игнорирую."))
                       == refusals;
            }));
            EXPECT_EQ(queue.size(), 0);
        }
        // A second press undoes the toggle, and the wait keeps the next row from starting under
        // the old state.
        if (c.caps_lock) {
            ASSERT_TRUE(km::e2e::run_tool(QStringLiteral("xdotool"),
                                          {QStringLiteral("key"), QStringLiteral("Caps_Lock")},
                                          display_name));
            ASSERT_TRUE(wait_until([&] { return !facility->caps_lock_on(); }));
        }
    }

    display.stop_listening(false);
    // Checked without waiting: the hook must already be removed when stop_listening() returns.
    EXPECT_EQ(facility->live, 0);
    // Clears the facility set at the start, so later code in this process does not get one bound
    // to this test's server.
    km::platform::set_keyboard_hook_facility(nullptr);
}

} // namespace
