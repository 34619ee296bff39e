#pragma once

// A keyboard that tests type into. It acts as a scanner on a US keyboard would: each
// character of a string names a key (with Shift where the US layout needs it), and the
// active layout and Caps Lock decide what the key types, exactly as the desktop would
// report it to a global hook.
//
// Callbacks run on the keyboard's own thread; every typing call returns once all of its
// events have been delivered, so a test sees them in order.

#include "platform/keyboard_hook.h"

#include <QString>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace km::platform {

enum class KeyboardLayout { Latin, Russian };

class SimulatedKeyboard final : public KeyboardHookFacility
{
public:
    SimulatedKeyboard();
    ~SimulatedKeyboard() override;
    SimulatedKeyboard(const SimulatedKeyboard &) = delete;
    SimulatedKeyboard &operator=(const SimulatedKeyboard &) = delete;

    HookHandle add_hook(KeyCallback callback) override;
    void remove_hook(HookHandle handle) override;
    bool caps_lock_on() override;

    void set_layout(KeyboardLayout layout);
    void set_caps_lock(bool on);
    // The next add_hook throws KeyboardHookError with this text.
    void fail_next_add_hook(const QString &error_text);
    int hook_count() const;

    // Presses and releases the keys that type `keys` on a US layout; "\n" is Enter and " "
    // the space bar. Throws std::invalid_argument for a character no US key types.
    void type_keys(const QString &keys);
    // One key-down and key-up of a key with no character, named as the hook sees it.
    void press_named(const QString &name);
    // What the key that types `us_char` on a US layout types under the current layout and
    // Caps Lock (empty when no US key types it).
    QString typed_by(QChar us_char) const;

private:
    void deliver(std::vector<KeyEvent> events);
    void dispatch_loop();

    mutable std::mutex state_mutex_;
    KeyboardLayout layout_ = KeyboardLayout::Latin;
    bool caps_lock_ = false;
    std::optional<QString> add_failure_;
    std::map<HookHandle, KeyCallback> hooks_;
    HookHandle next_handle_ = 1;

    // Held while a callback runs, so that remove_hook returns only between calls.
    std::mutex callback_mutex_;

    std::mutex queue_mutex_;
    std::condition_variable queue_changed_;
    std::deque<KeyEvent> queue_;
    bool busy_ = false;
    bool quitting_ = false;
    std::thread dispatcher_;
};

} // namespace km::platform
