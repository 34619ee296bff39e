#pragma once

#include <optional>

namespace km::platform {

// Whether the current user's applications are in dark mode. Windows answers from the
// per-user AppsUseLightTheme value; a Linux desktop offers no common answer, so this says
// "not dark" unless a test has set one. GUI thread.
bool apps_use_dark_mode();

// Tests choose the answer; an empty value restores the desktop's answer.
void set_dark_mode_for_testing(std::optional<bool> dark);

} // namespace km::platform
