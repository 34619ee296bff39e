/*
 * Hands the logger a callback that turns its last-chance message into a message box; the logger
 * calls it on the catching thread, after passing the report to log_event and with its state lock
 * released.
 */
#include "foundation/critical_error_box.h"

#include "foundation/km_logger.h"

#include <QApplication>
#include <QMessageBox>
#include <QThread>

namespace km {

void install_critical_error_box()
{
    set_exception_reporter([](const QString &title, const QString &text) {
        // The box needs the application object and is only ever built on the GUI thread.
        auto *app = qobject_cast<QApplication *>(QCoreApplication::instance());
        if (app == nullptr) {
            return;
        }
        if (QThread::currentThread() == app->thread()) {
            QMessageBox box;
            box.setIcon(QMessageBox::Critical);
            box.setText(text);
            box.setWindowTitle(title);
            // Blocks in a nested event loop until the user closes the box, so it can live on the
            // stack.
            box.exec();
            return;
        }
        // Title and text are captured by value because the caller's strings may be gone when the
        // GUI thread's event loop runs this.
        QMetaObject::invokeMethod(
            app,
            [title, text] {
                auto *box = new QMessageBox;
                // open() returns at once, so the heap-allocated box must delete itself when
                // closed.
                box->setAttribute(Qt::WA_DeleteOnClose);
                box->setIcon(QMessageBox::Critical);
                box->setText(text);
                box->setWindowTitle(title);
                box->open();
            },
            Qt::QueuedConnection);
    });
}

} // namespace km
