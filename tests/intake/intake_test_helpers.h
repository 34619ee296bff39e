#pragma once

// Helpers of the intake tests: the day's log, waiting for a condition while the event loop
// runs, and a monotonic clock that a test moves by hand.

#include "foundation/clock.h"
#include "tests/support/event_wait.h"
#include "tests/support/test_env.h"
#include "tests/support/test_time.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QLineEdit>
#include <QMessageBox>
#include <QStyle>
#include <QStyleOptionFrame>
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

// Whether a line edit draws its placeholder whole, as QLineEdit decides it: the placeholder in
// the field's font fits the style's contents rectangle less the edit's 2-pixel margin on each
// side and its text margins (else QLineEdit elides it with "…"). With font_px, the field's
// font at that pixel size instead.
inline bool placeholder_shown_whole(const QLineEdit &field, int font_px = 0)
{
    QFont font = field.font();
    if (font_px > 0) {
        font.setPixelSize(font_px);
    }
    QStyleOptionFrame option;
    option.initFrom(&field);
    option.rect = field.rect();
    option.lineWidth = field.style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, &field);
    const QMargins margins = field.textMargins();
    const int room =
        field.style()->subElementRect(QStyle::SE_LineEditContents, &option, &field).width() - 4
        - margins.left() - margins.right();
    return QFontMetrics(font).horizontalAdvance(field.placeholderText()) <= room;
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
