#pragma once

// The label canvas of a printer: every text and line of a label becomes a call on the
// printer's device context. One canvas serves one print job: fonts and pens are created on
// first use, kept for the job and deleted by release(), after the device context got its own
// font and pen back (GDI cannot free an object that is still selected).
//
// Contract: used on the print worker thread only, on a device context that the worker owns
// and that outlives the canvas. release() is called once per job, also after a failure.

#include "labels/km_labels.h"

#include "platform/spooler.h"

#include <QHash>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace km {

class GdiCanvas final : public LabelCanvas
{
public:
    GdiCanvas(platform::PrintSpooler &spooler, platform::DeviceContext dc, int dx = 0, int dy = 0);
    ~GdiCanvas() override;
    Q_DISABLE_COPY_MOVE(GdiCanvas)

    TextSize text_size(const QString &text, const Font &font) override;
    void text(double x, double y, const QString &text, const Font &font) override;
    // A thickness of 0 or less draws a 1-dot line.
    void line(double x1, double y1, double x2, double y2, int thickness) override;
    void begin_page() override;
    void end_page() override;

    // Gives the device context back its own font and pen, then deletes the job's objects.
    // Never fails; a second call does nothing.
    void release();

    int dx() const { return dx_; }
    int dy() const { return dy_; }

private:
    platform::GdiObject font_object(const Font &font);
    void select_font(const Font &font);
    void select_pen(int thickness);
    int shift_x(double x) const;
    int shift_y(double y) const;

    platform::PrintSpooler &spooler_;
    platform::DeviceContext dc_;
    int dx_;
    int dy_;
    // Creation order is kept so release() deletes in that order.
    std::vector<std::pair<Font, platform::GdiObject>> fonts_;
    QHash<Font, platform::GdiObject> font_index_;
    std::vector<std::pair<int, platform::GdiObject>> pens_;
    std::optional<platform::GdiObject> orig_font_;
    std::optional<platform::GdiObject> orig_pen_;
    std::optional<Font> cur_font_;
    std::optional<int> cur_pen_;
    bool released_ = false;
};

} // namespace km
