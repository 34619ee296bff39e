#include "platform/dark_mode.h"

namespace km::platform {

namespace {
std::optional<bool> dark_override;
}

bool apps_use_dark_mode()
{
    return dark_override.value_or(false);
}

void set_dark_mode_for_testing(std::optional<bool> dark)
{
    dark_override = dark;
}

} // namespace km::platform
