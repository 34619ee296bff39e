// Shows the tray's message, as the main window does when it closes to the tray, in each of the
// four themes on a real display with a system tray (where Qt draws the message itself), and
// reports for its title and its text: the theme, the text, the label's frame width and the
// contrast of the drawn text against its background, one tab-separated line each; then "DONE".
// Saves the screen with the message as tray_message_<n>.png in the folder of its one argument.

#include "tests/foundation/theme_probe.h"
#include "tests/support/contrast.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

namespace {

QWidget *shown_balloon()
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (w->isVisible() && qstrcmp(w->metaObject()->className(), "QBalloonTip") == 0) {
            return w;
        }
    }
    return nullptr;
}

bool report_theme(QSystemTrayIcon &tray, const QString &theme, const QString &shot)
{
    km::test::switch_theme(theme);
    tray.showMessage(QStringLiteral("Kemri"),
                     QStringLiteral("Программа свернута в трей и продолжает работу."),
                     QSystemTrayIcon::Information, 60000);
    QWidget *balloon = nullptr;
    if (!QTest::qWaitFor([&] { return (balloon = shown_balloon()) != nullptr; }, 20000)
        || !QTest::qWaitForWindowExposed(balloon)) {
        std::fprintf(stderr, "no message balloon in %s\n", qPrintable(theme));
        return false;
    }
    const QImage drawn = balloon->grab().toImage();
    for (QLabel *label : balloon->findChildren<QLabel *>()) {
        const QString text = label->text();
        if (text.isEmpty()) {
            continue; // the icon
        }
        // The balloon drawn once more without this text shows what lies behind it.
        label->setText(QString());
        const QImage without = balloon->grab().toImage();
        label->setText(text);
        std::printf("%s\t%s\t%d\t%.2f\n", qPrintable(theme), qPrintable(text), label->frameWidth(),
                    km::test::drawn_text_contrast(drawn, without));
    }
    QGuiApplication::primaryScreen()->grabWindow(0).save(shot);
    balloon->close();
    return QTest::qWaitFor([] { return shown_balloon() == nullptr; }, 5000);
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir data_root;
    QApplication app(argc, argv);
    km::test::use_data_folder(data_root);
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        std::fprintf(stderr, "no system tray on this display\n");
        return 2;
    }
    QSystemTrayIcon tray(app.style()->standardIcon(QStyle::SP_ComputerIcon));
    tray.show();
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    for (int i = 0; i < 4; ++i) {
        if (!report_theme(tray, QString::fromUtf8(km::test::THEMES_IN_ORDER[i]),
                          out + QStringLiteral("/tray_message_%1.png").arg(i + 1))) {
            return 1;
        }
    }
    std::printf("DONE\n");
    return 0;
}
