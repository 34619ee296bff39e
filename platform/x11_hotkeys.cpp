// X11 backend of the global hotkeys: each key is grabbed on the root window of Qt's own X
// connection, so its presses arrive through Qt's event dispatching as "xcb_generic_event_t"
// native events, whichever window has the focus.

#include "platform/global_hotkeys.h"

#include <QGuiApplication>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <vector>

namespace km::platform {

namespace {

// Lock keys change the modifier state but must not stop a hotkey, as on Windows: every key is
// grabbed with each combination of Caps Lock and Num Lock (Mod2 on common layouts).
constexpr uint16_t LOCK_MODIFIERS[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2,
                                       XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};
constexpr uint16_t IGNORED_STATE = XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2;

class X11Hotkeys final : public HotkeyFacility
{
public:
    X11Hotkeys(Display *display, xcb_connection_t *connection)
        : display_(display)
        , connection_(connection)
    {
        const xcb_setup_t *setup = xcb_get_setup(connection_);
        root_ = xcb_setup_roots_iterator(setup).data->root;
    }

    ~X11Hotkeys() override
    {
        for (const Grab &g : grabs_) {
            ungrab(g.keycode);
        }
        xcb_flush(connection_);
    }

    void register_hotkey(quintptr window, int id, int virtual_key) override
    {
        if (virtual_key < VK_F1 || virtual_key > VK_F24) {
            throw HotkeyError(QStringLiteral("код клавиши 0x%1 не поддерживается")
                                  .arg(virtual_key, 0, 16)
                                  .toStdString());
        }
        const KeySym keysym = XK_F1 + static_cast<KeySym>(virtual_key - VK_F1);
        const auto keycode = static_cast<xcb_keycode_t>(XKeysymToKeycode(display_, keysym));
        if (keycode == 0) {
            throw HotkeyError("клавиши нет в раскладке клавиатуры");
        }
        for (const Grab &g : grabs_) {
            if (g.window == window && g.id == id) {
                throw HotkeyError("id уже зарегистрирован");
            }
            if (g.keycode == keycode) {
                throw HotkeyError("клавиша уже зарегистрирована");
            }
        }
        std::vector<xcb_void_cookie_t> cookies;
        for (const uint16_t mods : LOCK_MODIFIERS) {
            cookies.push_back(xcb_grab_key_checked(connection_, 0, root_, mods, keycode,
                                                   XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        }
        bool refused = false;
        for (const xcb_void_cookie_t cookie : cookies) {
            if (xcb_generic_error_t *error = xcb_request_check(connection_, cookie)) {
                refused = true;
                std::free(error);
            }
        }
        if (refused) {
            ungrab(keycode);
            xcb_flush(connection_);
            throw HotkeyError("клавиша занята другой программой");
        }
        xcb_flush(connection_);
        grabs_.push_back({window, id, keycode});
    }

    void unregister_hotkey(quintptr window, int id) override
    {
        for (auto it = grabs_.begin(); it != grabs_.end(); ++it) {
            if (it->window == window && it->id == id) {
                ungrab(it->keycode);
                xcb_flush(connection_);
                grabs_.erase(it);
                return;
            }
        }
        throw HotkeyError("горячая клавиша не зарегистрирована");
    }

    std::optional<int> hotkey_id(const QByteArray &event_type, void *message) const override
    {
        if (event_type != "xcb_generic_event_t") {
            return std::nullopt;
        }
        const auto *event = static_cast<const xcb_generic_event_t *>(message);
        if ((event->response_type & 0x7f) != XCB_KEY_PRESS) {
            return std::nullopt;
        }
        const auto *press = static_cast<const xcb_key_press_event_t *>(message);
        if (press->event != root_ || (press->state & ~IGNORED_STATE) != 0) {
            return std::nullopt;
        }
        for (const Grab &g : grabs_) {
            if (g.keycode == press->detail) {
                return g.id;
            }
        }
        return std::nullopt;
    }

private:
    struct Grab
    {
        quintptr window;
        int id;
        xcb_keycode_t keycode;
    };

    void ungrab(xcb_keycode_t keycode)
    {
        for (const uint16_t mods : LOCK_MODIFIERS) {
            xcb_ungrab_key(connection_, keycode, root_, mods);
        }
    }

    Display *display_;
    xcb_connection_t *connection_;
    xcb_window_t root_ = 0;
    std::vector<Grab> grabs_;
};

} // namespace

std::unique_ptr<HotkeyFacility> create_x11_hotkeys()
{
    auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    if (app == nullptr) {
        return nullptr;
    }
    auto *x11 = app->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr || x11->display() == nullptr || x11->connection() == nullptr) {
        return nullptr;
    }
    return std::make_unique<X11Hotkeys>(x11->display(), x11->connection());
}

} // namespace km::platform
