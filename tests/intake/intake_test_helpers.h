#pragma once

// Helpers of the intake tests: the day's log, waiting for a condition while the event loop
// runs, and a monotonic clock that a test moves by hand.

#include "foundation/clock.h"
#include "tests/support/test_env.h"
#include "tests/support/test_time.h"

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QTimer>
#include <QDeadlineTimer>
#include <QString>
#include <QThread>

#include <atomic>
#include <functional>

namespace km::test {

inline QString todays_log()
{
    return read_text(data_file(QStringLiteral("log_")
                               + km::local_now().date().toString(QStringLiteral("yyyy-MM-dd"))
                               + QStringLiteral(".log")));
}

// Runs the event loop until `done` holds or `timeout_ms` (scaled by KM_TEST_TIME_SCALE) has
// passed; returns `done()`.
inline bool wait_until(const std::function<bool()> &done, int timeout_ms = 10000)
{
    QDeadlineTimer deadline(scaled_ms(timeout_ms));
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

// A modal message box seen and closed by a test.
struct SeenBox
{
    QString title;
    QString text;
    bool seen = false;
};

// Closes the next modal message box as soon as it is shown, noting its title and text; for
// code that shows a box with exec() and waits for it.
inline void close_next_message_box(SeenBox *seen)
{
    auto *poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, seen] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            seen->title = box->windowTitle();
            seen->text = box->text();
            seen->seen = true;
            box->done(QMessageBox::Ok);
            poll->deleteLater();
            poll->stop();
        }
    });
    poll->start(5);
}

class ManualMonotonicClock
{
public:
    double now() const { return now_.load(); }
    void advance(double seconds) { now_.store(now_.load() + seconds); }
    std::function<double()> function()
    {
        return [this] { return now(); };
    }

private:
    std::atomic<double> now_{1000.0};
};

} // namespace km::test
