/*
 * Centres a window by its frame, title bar and borders included, within the screen area that
 * panels leave free.
 */
#include "foundation/window_placement.h"

#include <QGuiApplication>
#include <QRect>
#include <QWidget>
#include <QScreen>

namespace km {

void center_window_on_screen(QWidget *window)
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (screen == nullptr || window == nullptr) {
        return;
    }
    const QRect available = screen->availableGeometry();
    QRect frame = window->frameGeometry();
    frame.moveCenter(available.center());
    // QWidget::move places the frame's corner, not the content's.
    window->move(frame.topLeft());
}

} // namespace km
