// Runs the program's application object around an event handler that throws: the exception
// must reach the logger's last-chance handler (its box is closed here as a user would) and the
// event loop must go on, to end normally with code 0. With "--buttons" it prints the texts
// of Qt's standard buttons as the application shows them, one a line, and ends.

#include "app/application.h"

#include "foundation/app_paths.h"
#include "foundation/critical_error_box.h"
#include "foundation/km_logger.h"

#include <QDialogButtonBox>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <QWidget>

#include <stdexcept>

namespace {

class Thrower final : public QObject
{
public:
    bool event(QEvent *e) override
    {
        if (e->type() == QEvent::User) {
            throw std::runtime_error("сбой в обработчике события");
        }
        return QObject::event(e);
    }
};

} // namespace

int main(int argc, char **argv)
{
    const km::PathFunc paths = km::create_app_path_getter(QStringLiteral("Kemri_ZUD"));
    km::init_utils(paths);
    km::init_logger(paths, QStringLiteral("Kemri_ZUD"), QString::fromLatin1(km::CURRENT_VERSION));
    km::install_critical_error_box();
    km::Application app(argc, argv, std::make_unique<km::platform::SimulatedHotkeys>(),
                        qEnvironmentVariable("KM_PROBE_SESSION"));
    if (app.arguments().contains(QStringLiteral("--buttons"))) {
        QDialogButtonBox box(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Yes
                             | QDialogButtonBox::No);
        for (QAbstractButton *button : box.buttons()) {
            std::printf("%s\n", button->text().toUtf8().constData());
        }
        return 0;
    }
    Thrower thrower;
    QTimer::singleShot(0, &thrower,
                       [&] { QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User)); });
    bool box_closed = false;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, &app, [&] {
        if (QWidget *box = QApplication::activeModalWidget()) {
            box->close();
            box_closed = true;
        } else if (box_closed) {
            QCoreApplication::exit(0);
        }
    });
    closer.start(20);
    QTimer::singleShot(10000, &app, [] { QCoreApplication::exit(3); });
    return app.exec();
}
