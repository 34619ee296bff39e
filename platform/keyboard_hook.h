#pragma once

// The global keyboard hook: a key callback for every application of the desktop session.
//
// Contract:
// - add_hook registers a callback that sees every key-down and key-up event of the session;
//   keys are never swallowed, the focused application receives them as if no hook existed.
//   It returns a handle for remove_hook and throws KeyboardHookError when the hook cannot be
//   installed.
// - The callback runs on a thread of the facility (never the thread that registered it),
//   one event at a time per registration. It must not call remove_hook itself.
// - remove_hook returns once the callback of that registration has returned for the last
//   time; after it returns the callback is not called again. An unknown handle is ignored.
// - caps_lock_on may be called from any thread.
//
// Key names: "enter" for Enter, "space" for the space bar; for a key that types a character,
// that one character as the active keyboard layout types it under the current Shift and Caps
// Lock state (Latin or Cyrillic letters in either case, digits, signs); a name of more than
// one character for every other key ("shift", "ctrl", "f4", ...).

#include <QString>

#include <functional>
#include <memory>
#include <stdexcept>

namespace km::platform {

class KeyboardHookError : public std::runtime_error
{
public:
    explicit KeyboardHookError(const QString &text);
};

enum class KeyEventType { KeyDown, KeyUp };

struct KeyEvent
{
    KeyEventType event_type;
    QString name;
};

using KeyCallback = std::function<void(const KeyEvent &)>;
using HookHandle = int;

class KeyboardHookFacility
{
public:
    virtual ~KeyboardHookFacility();

    virtual HookHandle add_hook(KeyCallback callback) = 0;
    virtual void remove_hook(HookHandle handle) = 0;
    // Whether Caps Lock is toggled on.
    virtual bool caps_lock_on() = 0;
};

// The process-wide facility (the X11 one on $DISPLAY unless set otherwise). Set it at
// start-up or in a test before any hook is created.
std::shared_ptr<KeyboardHookFacility> keyboard_hook_facility();
void set_keyboard_hook_facility(std::shared_ptr<KeyboardHookFacility> facility);

} // namespace km::platform
