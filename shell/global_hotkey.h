#pragma once

// The three global hotkeys (Start, Stop, reprint). The filter registers the keys named in
// settings.ini with the hotkey facility and, installed as the application's native event
// filter, turns their presses into clicks of the cell display's buttons.
// Everything runs on the GUI thread.

#include "foundation/app_paths.h"
#include "foundation/km_logger.h"

#include <QAbstractNativeEventFilter>
#include <QString>

#include <optional>

namespace km {

namespace platform {
class HotkeyFacility;
}
class BaseMainWindow;

// The key name "F<n>" as a virtual-key code (VK_F1 + n - 1); the first character is not
// examined. Empty when the rest is not an integer.
std::optional<int> hotkey_virtual_key(const QString &key_name);

class GlobalHotKey final : public QAbstractNativeEventFilter
{
public:
    static constexpr double DEBOUNCE_SECONDS = 0.5;
    static constexpr double PRINT_COOLDOWN_SECONDS = 2.0;

    // Keeps non-owning references; the window's seconds_clock times the presses.
    GlobalHotKey(BaseMainWindow &window,
                 PathFunc get_path_func,
                 LogFunc log_func,
                 platform::HotkeyFacility &facility);
    Q_DISABLE_COPY_MOVE(GlobalHotKey)

    void register_hotkeys();
    void unregister_hotkeys();
    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

    const int start_id = 1;
    const int stop_id = 2;
    const int reprint_id = 3;

    // The time of the last press that passed the debounce test; none before the first.
    std::optional<double> last_hotkey_time() const { return last_hotkey_time_; }

private:
    void on_hotkey(int id);

    BaseMainWindow &window_;
    PathFunc get_path_func_;
    LogFunc log_event_;
    platform::HotkeyFacility &facility_;
    std::optional<double> last_hotkey_time_;
};

} // namespace km
