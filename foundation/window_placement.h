#pragma once

class QWidget;

namespace km {

// Moves the top-level `window` so that its frame is centred on the primary screen's
// available geometry (Qt's integer rounding; not clamped: a larger window overhangs both
// edges). Without a primary screen the window stays where it is. GUI thread only.
void center_window_on_screen(QWidget *window);

} // namespace km
