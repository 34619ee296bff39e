#pragma once

class QPoint;
class QRect;
class QWidget;

namespace km {

// Moves the top-level `window` so that its frame is centred on the primary screen's
// available geometry (Qt's integer rounding; not clamped: a larger window overhangs both
// edges). Without a primary screen the window stays where it is. GUI thread only.
void center_window_on_screen(QWidget *window);

// The top-left corner that brings `frame` inside `available` by the shortest move; the frame
// keeps its size. Along an axis where the frame is larger than the area its left (or top)
// edge lies on the area's, so that the title bar stays reachable.
QPoint position_inside(const QRect &frame, const QRect &available);

// Moves the top-level `window`, frame included, inside the available geometry of the screen
// it stands on (the screen under the frame's centre, else the window's own, else the primary
// one), without resizing it. A maximised, full-screen or minimised window, or one without any
// screen, stays where it is. GUI thread only.
void keep_window_on_screen(QWidget *window);

} // namespace km
