#include "printing/gdi_canvas.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace km {

namespace {

// A coordinate plus the origin shift, cut toward zero to whole dots.
int to_dots(double v, int shift)
{
    const double sum = std::trunc(v + shift);
    const double lo = std::numeric_limits<int>::min();
    const double hi = std::numeric_limits<int>::max();
    return static_cast<int>(std::clamp(std::isfinite(sum) ? sum : 0.0, lo, hi));
}

} // namespace

GdiCanvas::GdiCanvas(platform::PrintSpooler &spooler, platform::DeviceContext dc, int dx, int dy)
    : spooler_(spooler)
    , dc_(dc)
    , dx_(dx)
    , dy_(dy)
{
    spooler_.set_bk_mode(dc_, platform::TRANSPARENT);
}

GdiCanvas::~GdiCanvas()
{
    release();
}

int GdiCanvas::shift_x(double x) const
{
    return to_dots(x, dx_);
}

int GdiCanvas::shift_y(double y) const
{
    return to_dots(y, dy_);
}

platform::GdiObject GdiCanvas::font_object(const Font &font)
{
    const auto it = font_index_.constFind(font);
    if (it != font_index_.constEnd()) {
        return it.value();
    }
    platform::LogFont lf;
    lf.face = font.family();
    lf.height = font.height();
    lf.weight = font.weight();
    lf.width = font.width();
    // A turned text turns each character with it.
    lf.escapement = font.escapement();
    lf.orientation = font.escapement();
    const platform::GdiObject object = spooler_.create_font(lf);
    fonts_.emplace_back(font, object);
    font_index_.insert(font, object);
    return object;
}

void GdiCanvas::select_font(const Font &font)
{
    if (cur_font_ && *cur_font_ == font) {
        return;
    }
    const platform::GdiObject previous = spooler_.select_object(dc_, font_object(font));
    if (!orig_font_) {
        orig_font_ = previous;
    }
    cur_font_ = font;
}

void GdiCanvas::select_pen(int thickness)
{
    if (cur_pen_ && *cur_pen_ == thickness) {
        return;
    }
    platform::GdiObject pen = 0;
    const auto it = std::find_if(pens_.begin(), pens_.end(),
                                 [thickness](const auto &p) { return p.first == thickness; });
    if (it != pens_.end()) {
        pen = it->second;
    } else {
        pen = spooler_.create_pen(platform::PS_SOLID, std::max(1, thickness), 0);
        pens_.emplace_back(thickness, pen);
    }
    const platform::GdiObject previous = spooler_.select_object(dc_, pen);
    if (!orig_pen_) {
        orig_pen_ = previous;
    }
    cur_pen_ = thickness;
}

TextSize GdiCanvas::text_size(const QString &text, const Font &font)
{
    select_font(font);
    const QSize extent = spooler_.get_text_extent(dc_, text);
    return TextSize{extent.width(), extent.height()};
}

void GdiCanvas::text(double x, double y, const QString &text, const Font &font)
{
    select_font(font);
    spooler_.text_out(dc_, shift_x(x), shift_y(y), text);
}

void GdiCanvas::line(double x1, double y1, double x2, double y2, int thickness)
{
    select_pen(thickness);
    spooler_.move_to(dc_, shift_x(x1), shift_y(y1));
    spooler_.line_to(dc_, shift_x(x2), shift_y(y2));
}

void GdiCanvas::begin_page()
{
    spooler_.start_page(dc_);
    spooler_.set_bk_mode(dc_, platform::TRANSPARENT);
    // A new page may come with the device's own selection; select again on first use.
    cur_font_.reset();
    cur_pen_.reset();
}

void GdiCanvas::end_page()
{
    spooler_.end_page(dc_);
}

void GdiCanvas::release()
{
    if (released_) {
        return;
    }
    released_ = true;
    const auto guarded = [](auto &&call) {
        try {
            call();
        } catch (...) {
        }
    };
    if (orig_font_) {
        guarded([this] { spooler_.select_object(dc_, *orig_font_); });
    }
    if (orig_pen_) {
        guarded([this] { spooler_.select_object(dc_, *orig_pen_); });
    }
    for (const auto &font : fonts_) {
        guarded([this, &font] { spooler_.delete_object(font.second); });
    }
    for (const auto &pen : pens_) {
        guarded([this, &pen] { spooler_.delete_object(pen.second); });
    }
    fonts_.clear();
    font_index_.clear();
    pens_.clear();
    cur_font_.reset();
    cur_pen_.reset();
}

} // namespace km
