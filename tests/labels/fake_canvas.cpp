/*
 * The fake canvas turns calls into log lines and answers size requests from the replaceable width
 * and height rules. Fonts are written by one shared helper, so measuring and drawing lines
 * describe them alike.
 */
#include "tests/labels/fake_canvas.h"

namespace km::test {

QString describe(const Font &font)
{
    QString s = QStringLiteral("%1/%2/%3").arg(font.family()).arg(font.height()).arg(font.weight());
    // Width and escapement appear together or not at all, so a plain font stays short:
    // Arial/18/800 against Arial/19/700/9/900.
    if (font.width() != 0 || font.escapement() != 0) {
        s += QStringLiteral("/%1/%2").arg(font.width()).arg(font.escapement());
    }
    return s;
}

TextSize FakeCanvas::text_size(const QString &text, const Font &font)
{
    calls.append(QStringLiteral("size %1 %2").arg(text, describe(font)));
    return {width(text, font), height(text, font)};
}

void FakeCanvas::text(double x, double y, const QString &text, const Font &font)
{
    // Whole coordinates print without decimals, so 30.0 is logged as 30.
    calls.append(QStringLiteral("text %1,%2 %3 %4")
                     .arg(QString::number(x), QString::number(y), text, describe(font)));
}

void FakeCanvas::line(double x1, double y1, double x2, double y2, int thickness)
{
    calls.append(QStringLiteral("line %1,%2-%3,%4 t%5")
                     .arg(QString::number(x1), QString::number(y1), QString::number(x2),
                          QString::number(y2), QString::number(thickness)));
}

QStringList FakeCanvas::drawn() const
{
    QStringList out;
    for (const QString &call : calls) {
        // Measuring and page calls are dropped, and the drawing order is kept.
        if (call.startsWith(QLatin1String("text ")) || call.startsWith(QLatin1String("line "))) {
            out.append(call);
        }
    }
    return out;
}

} // namespace km::test
