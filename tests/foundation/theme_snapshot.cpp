// Draws a window in each of the four themes on a real display and saves what the screen shows
// as theme_<n>.png (n = 1..4 in the order of the theme choice), plus alert.png with a counting
// alert. For looking at, not for CTest: run it through scripts/theme_screenshots.sh.

#include "foundation/timed_alert_box.h"
#include "tests/foundation/theme_probe.h"

#include <QApplication>
#include <QDir>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>

namespace {

// Copies the pixels from the display instead of rendering the widget, so the window must be
// visible and on top: another window over it would be in the picture. The result is a null pixmap
// if the window is never exposed, and callers have to check for that.
QPixmap grab_from_screen(QWidget &window)
{
    window.show();
    window.raise();
    if (!QTest::qWaitForWindowExposed(&window)) {
        return QPixmap();
    }
    QTest::qWait(200); // let the window manager-less X server finish painting
    const QRect frame = window.frameGeometry();
    return QGuiApplication::primaryScreen()->grabWindow(0, frame.x(), frame.y(), frame.width(),
                                                        frame.height());
}

bool snapshot_theme(const QString &theme, const QString &file)
{
    km::test::switch_theme(theme);

    QWidget window;
    window.setWindowTitle(theme);
    auto *layout = new QVBoxLayout(&window);
    auto *frame = new QFrame(&window);
    auto *frame_layout = new QVBoxLayout(frame);
    auto *cell = new QLabel(QStringLiteral("123-4"), frame);
    QFont big = cell->font();
    big.setPointSize(48);
    big.setBold(true);
    cell->setFont(big);
    cell->setAlignment(Qt::AlignCenter);
    frame_layout->addWidget(cell);
    layout->addWidget(frame);

    auto *buttons = new QHBoxLayout;
    const std::pair<const char *, const char *> named[] = {
        {"startButton", "СТАРТ"}, {"stopButton", "СТОП"}, {"reprintButton", "ПОВТОР"}};
    for (const auto &[name, text] : named) {
        auto *button = new QPushButton(QString::fromUtf8(text), &window);
        button->setObjectName(QLatin1String(name));
        buttons->addWidget(button);
    }
    layout->addLayout(buttons);

    auto *second = new QHBoxLayout;
    auto *plain = new QPushButton(QStringLiteral("Настройки"), &window);
    auto *disabled = new QPushButton(QStringLiteral("СТАРТ (выкл.)"), &window);
    disabled->setObjectName(QStringLiteral("startButton"));
    disabled->setEnabled(false);
    auto *checked = new QPushButton(QStringLiteral("Вкл."), &window);
    checked->setCheckable(true);
    checked->setChecked(true);
    second->addWidget(plain);
    second->addWidget(disabled);
    second->addWidget(checked);
    layout->addLayout(second);
    layout->addWidget(new QLineEdit(QStringLiteral("Поле ввода"), &window));
    layout->addWidget(new QLabel(QStringLiteral("РАСПЕЧАТАНО: 42"), &window));
    window.resize(520, 360);
    window.move(20, 20);

    const QPixmap shot = grab_from_screen(window);
    return !shot.isNull() && shot.save(file);
}

bool snapshot_alert(const QString &file)
{
    // The event loop runs during the grab, and the box could be deleted meanwhile. QPointer then
    // becomes null and the delete below does nothing, where a plain pointer would be freed twice.
    QPointer<km::TimedAlertBox> box =
        new km::TimedAlertBox(QStringLiteral("Внимание"),
                              QStringLiteral("Прослушивание остановлено!"), nullptr, true, 15);
    box->move(40, 40);
    const QPixmap shot = grab_from_screen(*box);
    const bool saved = !shot.isNull() && shot.save(file);
    delete box.data();
    return saved;
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir data_root;
    QApplication app(argc, argv);
    km::test::use_data_folder(data_root);

    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
    QDir().mkpath(out);
    int failures = 0;
    for (int i = 0; i < 4; ++i) {
        const QString file = out + QStringLiteral("/theme_%1.png").arg(i + 1);
        if (!snapshot_theme(QString::fromUtf8(km::test::THEMES_IN_ORDER[i]), file)) {
            std::fprintf(stderr, "could not save %s\n", qPrintable(file));
            ++failures;
        }
    }
    if (!snapshot_alert(out + QStringLiteral("/alert.png"))) {
        ++failures;
    }
    return failures == 0 ? 0 : 1;
}
