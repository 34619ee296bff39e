#pragma once

// A label canvas whose text sizes are known: by default a text is 2/5 of the font height wide
// per character and exactly the font height high. Every call, measuring included, is logged
// as one readable line, so a test can compare the whole order of calls.

#include "labels/km_labels.h"

#include <QString>
#include <QStringList>

#include <functional>

namespace km::test {

QString describe(const Font &font);

class FakeCanvas final : public LabelCanvas
{
public:
    using Rule = std::function<int(const QString &text, const Font &font)>;

    static int default_width(const QString &text, const Font &font)
    {
        return code_point_count(text) * font.height() * 2 / 5;
    }

    TextSize text_size(const QString &text, const Font &font) override;
    void text(double x, double y, const QString &text, const Font &font) override;
    void line(double x1, double y1, double x2, double y2, int thickness) override;
    void begin_page() override { calls.append(QStringLiteral("begin")); }
    void end_page() override { calls.append(QStringLiteral("end")); }

    // Only the drawing calls ("text ..." and "line ...").
    QStringList drawn() const;

    Rule width = default_width;
    Rule height = [](const QString &, const Font &font) { return font.height(); };
    QStringList calls;
};

} // namespace km::test
