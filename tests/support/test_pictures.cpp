#include "tests/support/test_pictures.h"

#include <QBuffer>
#include <QFile>
#include <QImage>

namespace km::test {

namespace {

void put_u16(QByteArray &out, int value)
{
    out.append(char(value & 0xff));
    out.append(char((value >> 8) & 0xff));
}

// The image data of one frame of palette index `index`, LZW-coded without compression: with
// a minimum code size of 2 every code is 3 bits wide as long as a clear code follows every two
// pixels, so the code table never grows.
QByteArray frame_data(int pixels, int index)
{
    constexpr int clear = 4;
    constexpr int end = 5;
    QList<int> codes;
    for (int i = 0; i < pixels; ++i) {
        if (i % 2 == 0) {
            codes << clear;
        }
        codes << index;
    }
    codes << end;
    QByteArray packed;
    quint32 bits = 0;
    int count = 0;
    for (const int code : codes) {
        bits |= quint32(code) << count;
        count += 3;
        while (count >= 8) {
            packed.append(char(bits & 0xff));
            bits >>= 8;
            count -= 8;
        }
    }
    if (count > 0) {
        packed.append(char(bits & 0xff));
    }
    QByteArray out;
    out.append(char(2)); // minimum code size
    for (qsizetype at = 0; at < packed.size(); at += 255) {
        const QByteArray block = packed.mid(at, 255);
        out.append(char(block.size()));
        out.append(block);
    }
    out.append(char(0));
    return out;
}

} // namespace

QByteArray png_bytes(int width, int height, const QColor &color)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

QByteArray animated_gif_bytes(int width, int height, const QList<QColor> &colors, int delay_cs)
{
    QByteArray out("GIF89a");
    put_u16(out, width);
    put_u16(out, height);
    out.append(char(0xf1)); // a global colour table of 4 entries
    out.append(char(0));
    out.append(char(0));
    for (int i = 0; i < 4; ++i) {
        const QColor c = colors.value(i, Qt::black);
        out.append(char(c.red()));
        out.append(char(c.green()));
        out.append(char(c.blue()));
    }
    // Loop for ever.
    out.append(QByteArray::fromHex("21ff0b4e45545343415045322e300301000000"));
    for (int frame = 0; frame < colors.size() && frame < 4; ++frame) {
        out.append(QByteArray::fromHex("21f904"));
        out.append(char(0));
        put_u16(out, delay_cs);
        out.append(char(0));
        out.append(char(0));
        out.append(char(0x2c));
        put_u16(out, 0);
        put_u16(out, 0);
        put_u16(out, width);
        put_u16(out, height);
        out.append(char(0));
        out.append(frame_data(width * height, frame));
    }
    out.append(char(0x3b));
    return out;
}

bool write_file(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace km::test
