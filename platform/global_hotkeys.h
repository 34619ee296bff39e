#pragma once

// Global hotkeys: a plain key bound to an id for the whole session, delivered as a native
// event to the application's native event filters. Windows does this with RegisterHotKey and
// WM_HOTKEY; here the X11 backend grabs the key on the root window, and the simulated backend
// lets tests press a registered key.
//
// Contract: every call runs on the GUI thread (the thread whose event dispatcher delivers the
// native events). A facility owns its registrations; destroying it releases what is left.

#include <QByteArray>
#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

namespace km::platform {

// Windows virtual-key code of F1; Fn is VK_F1 + n - 1.
inline constexpr int VK_F1 = 0x70;
// The last function key a backend can bind (F24).
inline constexpr int VK_F24 = 0x87;

// A refused registration or release; what() is the reason in the user's language.
class HotkeyError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class HotkeyFacility
{
public:
    HotkeyFacility() = default;
    virtual ~HotkeyFacility();
    Q_DISABLE_COPY_MOVE(HotkeyFacility)

    // Binds `virtual_key` without modifiers to `id` of `window`. Throws HotkeyError when the
    // id is already bound, the key is held (by another program or another id) or the key
    // cannot be bound.
    virtual void register_hotkey(quintptr window, int id, int virtual_key) = 0;

    // Releases `id` of `window`; throws HotkeyError when it holds no key.
    virtual void unregister_hotkey(quintptr window, int id) = 0;

    // The id of the hotkey press that this native event is, if it is one. Cheap for every
    // other event: it looks at the event type and the event code only.
    virtual std::optional<int> hotkey_id(const QByteArray &event_type, void *message) const = 0;
};

// The backend for this session: X11 key grabs when the application runs on X11, otherwise
// a facility that refuses every registration (there is no session-wide key grab to use).
std::unique_ptr<HotkeyFacility> create_hotkey_facility();

// A facility that refuses every registration with `reason`.
std::unique_ptr<HotkeyFacility> create_unavailable_hotkeys(const QString &reason);

// Test backend: registrations are kept in memory; press() sends the hotkey message through
// the application's native event filters as the system would.
class SimulatedHotkeys final : public HotkeyFacility
{
public:
    static constexpr const char *EVENT_TYPE = "km_simulated_hotkey";
    struct Message
    {
        int id;
    };

    SimulatedHotkeys() = default;

    void register_hotkey(quintptr window, int id, int virtual_key) override;
    void unregister_hotkey(quintptr window, int id) override;
    std::optional<int> hotkey_id(const QByteArray &event_type, void *message) const override;

    // As if another program held this key.
    void hold_elsewhere(int virtual_key) { held_elsewhere_.insert(virtual_key); }

    // Presses the key bound to `id`: returns false when nothing is bound to it (the press
    // then goes to the focused program), else whether a filter consumed the message.
    bool press(int id);

    // Presses a key by its code; false when no id holds it.
    bool press_key(int virtual_key);

    // id -> virtual key of the live registrations.
    std::map<int, int> registered() const;

private:
    struct Binding
    {
        quintptr window;
        int id;
        int virtual_key;
    };
    std::vector<Binding> bindings_;
    std::set<int> held_elsewhere_;
};

} // namespace km::platform
