#pragma once

// The process's application identity, by which the Windows taskbar groups its windows and
// pins it (the explicit AppUserModelID). X11 groups windows by their WM_CLASS, which Qt
// derives from the executable, so here the identity is only kept for whoever asks.
// Call on the main thread before the application object exists.

#include <QString>

namespace km::platform {

void set_app_user_model_id(const QString &id);
QString app_user_model_id();

} // namespace km::platform
