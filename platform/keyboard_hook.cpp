#include "platform/keyboard_hook.h"

#include "platform/x11_keyboard_hook.h"

#include <mutex>

namespace km::platform {

KeyboardHookError::KeyboardHookError(const QString &text)
    : std::runtime_error(text.toStdString())
{
}

KeyboardHookFacility::~KeyboardHookFacility() = default;

namespace {
std::mutex facility_mutex;
std::shared_ptr<KeyboardHookFacility> current_facility;
} // namespace

std::shared_ptr<KeyboardHookFacility> keyboard_hook_facility()
{
    const std::lock_guard<std::mutex> guard(facility_mutex);
    if (!current_facility) {
        current_facility = std::make_shared<X11KeyboardHook>();
    }
    return current_facility;
}

void set_keyboard_hook_facility(std::shared_ptr<KeyboardHookFacility> facility)
{
    const std::lock_guard<std::mutex> guard(facility_mutex);
    current_facility = std::move(facility);
}

} // namespace km::platform
