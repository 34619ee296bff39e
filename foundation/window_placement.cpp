#include "foundation/window_placement.h"

#include <QGuiApplication>
#include <QPoint>
#include <QRect>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace km {

namespace {

// The start of a span of `length` moved inside [low, low + room): the least move, and the low
// end where the span is longer than the room.
int start_inside(int start, int length, int low, int room)
{
    return std::max(low, std::min(start, low + room - length));
}

} // namespace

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

QPoint position_inside(const QRect &frame, const QRect &available)
{
    return {start_inside(frame.x(), frame.width(), available.x(), available.width()),
            start_inside(frame.y(), frame.height(), available.y(), available.height())};
}

void keep_window_on_screen(QWidget *window)
{
    if (window == nullptr
        || (window->windowState()
            & (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized))
               != 0) {
        return;
    }
    const QRect frame = window->frameGeometry();
    const QScreen *screen = QGuiApplication::screenAt(frame.center());
    if (screen == nullptr) {
        screen = window->screen();
    }
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    if (screen == nullptr) {
        return;
    }
    const QPoint inside = position_inside(frame, screen->availableGeometry());
    // move() places a top-level window by its frame.
    if (inside != frame.topLeft()) {
        window->move(inside);
    }
}

} // namespace km
