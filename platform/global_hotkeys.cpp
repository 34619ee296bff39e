#include "platform/global_hotkeys.h"

#include <QAbstractEventDispatcher>
#include <QGuiApplication>

#include <algorithm>

namespace km::platform {

std::unique_ptr<HotkeyFacility> create_x11_hotkeys(); // x11_hotkeys.cpp; null off X11

HotkeyFacility::~HotkeyFacility() = default;

namespace {

class UnavailableHotkeys final : public HotkeyFacility
{
public:
    explicit UnavailableHotkeys(QString reason)
        : reason_(std::move(reason))
    {
    }
    void register_hotkey(quintptr, int, int) override { throw HotkeyError(reason_.toStdString()); }
    void unregister_hotkey(quintptr, int) override
    {
        throw HotkeyError("горячая клавиша не зарегистрирована");
    }
    std::optional<int> hotkey_id(const QByteArray &, void *) const override { return std::nullopt; }

private:
    QString reason_;
};

} // namespace

std::unique_ptr<HotkeyFacility> create_unavailable_hotkeys(const QString &reason)
{
    return std::make_unique<UnavailableHotkeys>(reason);
}

std::unique_ptr<HotkeyFacility> create_hotkey_facility()
{
    if (auto x11 = create_x11_hotkeys()) {
        return x11;
    }
    return create_unavailable_hotkeys(QStringLiteral("глобальные клавиши недоступны на платформе ")
                                      + QGuiApplication::platformName());
}

void SimulatedHotkeys::register_hotkey(quintptr window, int id, int virtual_key)
{
    for (const Binding &b : bindings_) {
        if (b.window == window && b.id == id) {
            throw HotkeyError("id уже зарегистрирован");
        }
        if (b.virtual_key == virtual_key) {
            throw HotkeyError("клавиша уже зарегистрирована");
        }
    }
    if (held_elsewhere_.count(virtual_key) != 0) {
        throw HotkeyError("клавиша уже зарегистрирована");
    }
    bindings_.push_back({window, id, virtual_key});
}

void SimulatedHotkeys::unregister_hotkey(quintptr window, int id)
{
    const auto it = std::find_if(bindings_.begin(), bindings_.end(), [&](const Binding &b) {
        return b.window == window && b.id == id;
    });
    if (it == bindings_.end()) {
        throw HotkeyError("горячая клавиша не зарегистрирована");
    }
    bindings_.erase(it);
}

std::optional<int> SimulatedHotkeys::hotkey_id(const QByteArray &event_type, void *message) const
{
    if (event_type != EVENT_TYPE) {
        return std::nullopt;
    }
    return static_cast<const Message *>(message)->id;
}

bool SimulatedHotkeys::press(int id)
{
    const bool bound = std::any_of(bindings_.begin(), bindings_.end(),
                                   [id](const Binding &b) { return b.id == id; });
    if (!bound) {
        return false;
    }
    Message message{id};
    qintptr result = 0;
    QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
    return dispatcher != nullptr
           && dispatcher->filterNativeEvent(QByteArray(EVENT_TYPE), &message, &result);
}

bool SimulatedHotkeys::press_key(int virtual_key)
{
    for (const Binding &b : bindings_) {
        if (b.virtual_key == virtual_key) {
            return press(b.id);
        }
    }
    return false;
}

std::map<int, int> SimulatedHotkeys::registered() const
{
    std::map<int, int> out;
    for (const Binding &b : bindings_) {
        out[b.id] = b.virtual_key;
    }
    return out;
}

} // namespace km::platform
