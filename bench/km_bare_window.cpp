// km_bare_window: the idle-memory benchmark's reference, the least program on the same stack
// that shows what the idle program shows: a window with a number in huge type and an icon in
// the tray. Its resident memory is Qt's, the platform's and the X server's share; the
// program's own is what it takes beyond this, measured in the same run.
//
//   km_bare_window

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("km_bare_window"));
    auto *layout = new QVBoxLayout(&window);
    auto *number = new QLabel(QStringLiteral("12-345"));
    QFont font = number->font();
    font.setPixelSize(160);
    font.setBold(true);
    number->setFont(font);
    number->setAlignment(Qt::AlignCenter);
    layout->addWidget(number);
    window.resize(900, 600);
    window.show();

    QPixmap picture(32, 32);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setBrush(Qt::darkBlue);
    painter.drawEllipse(2, 2, 28, 28);
    painter.end();
    const QIcon icon(picture);
    QSystemTrayIcon tray(icon);
    tray.show();
    return app.exec();
}
