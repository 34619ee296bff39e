// Draws the program's icon (a label with a cell number on it) and writes it as icon.ico with
// the sizes the window, the taskbar and the tray use. Run by hand when the icon changes:
//   km_make_icon resources/icon.ico

#include <QBuffer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>
#include <iterator>

namespace {

QImage draw_icon(int size)
{
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = size;
    // The round badge in the tool's green.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x2E, 0x7D, 0x32));
    p.drawRoundedRect(QRectF(0, 0, s, s), s * 0.18, s * 0.18);
    // A white label with a line at its foot, as the printed labels have.
    const QRectF label(s * 0.14, s * 0.2, s * 0.72, s * 0.6);
    p.setBrush(Qt::white);
    p.drawRoundedRect(label, s * 0.06, s * 0.06);
    p.setBrush(QColor(0x21, 0x21, 0x21));
    p.drawRect(QRectF(label.left() + s * 0.06, label.bottom() - s * 0.14, label.width() - s * 0.12,
                      std::max(1.0, s * 0.04)));
    QFont font(QStringLiteral("Liberation Sans"));
    font.setBold(true);
    font.setPixelSize(std::max(6, static_cast<int>(s * 0.34)));
    p.setFont(font);
    p.setPen(QColor(0x21, 0x21, 0x21));
    p.drawText(QRectF(label.left(), label.top(), label.width(), label.height() - s * 0.14),
               Qt::AlignCenter, QStringLiteral("12"));
    return image;
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: km_make_icon OUTPUT.ico\n");
        return 2;
    }
    // Qt's ICO writer stores one image per file: write each size alone, then join their
    // directory entries and image data into one multi-size file.
    const int sizes[] = {16, 24, 32, 48, 64, 128};
    QByteArray directory;
    QByteArray images;
    const int count = static_cast<int>(std::size(sizes));
    const int data_start = 6 + 16 * count;
    for (const int size : sizes) {
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "ico");
        if (!writer.write(draw_icon(size))) {
            std::fprintf(stderr, "%s\n", writer.errorString().toLocal8Bit().constData());
            return 1;
        }
        const QByteArray single = buffer.data();
        QByteArray entry = single.mid(6, 16);
        const QByteArray data = single.mid(22);
        const quint32 offset = static_cast<quint32>(data_start + images.size());
        for (int i = 0; i < 4; ++i) {
            entry[12 + i] = static_cast<char>((offset >> (8 * i)) & 0xFF);
        }
        directory += entry;
        images += data;
    }
    QByteArray header(6, '\0');
    header[2] = 1;
    header[4] = static_cast<char>(count);
    QFile out(QString::fromLocal8Bit(argv[1]));
    if (!out.open(QIODevice::WriteOnly) || out.write(header + directory + images) < 0) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
