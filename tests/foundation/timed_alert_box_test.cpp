/*
 * Checks an alert dialog that can count down on its OK button and accept itself at zero. The tests
 * reach the button and the timer as child objects and mostly call the tick method by hand, so that
 * only one test waits for real time. A dialog that closes queues its own deletion, so the tests
 * hold it in a QPointer, read its state first, and then flush the queue to see it gone.
 */
#include "foundation/timed_alert_box.h"

#include "tests/support/test_time.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

namespace {

using km::TimedAlertBox;

QPushButton *button_of(TimedAlertBox *box)
{
    return box->findChild<QPushButton *>();
}

// Gives null for a dialog without a countdown, which is how a test tells that no timer was made.
QTimer *timer_of(TimedAlertBox *box)
{
    return box->findChild<QTimer *>();
}

// Runs the deletions that closing queued.
void flush_deletions()
{
    // Deferred deletions wait for an event loop, which these tests mostly do not run. The null
    // receiver means every object in the thread.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Deletes a dialog a test left open.
struct Owned
{
    // Turns null if the dialog has already deleted itself, and deleting null does nothing, so
    // there is no double deletion.
    QPointer<TimedAlertBox> box;
    ~Owned() { delete box.data(); }
};

TEST(TimedAlertBox, WithoutCountdownStaysOpenWithPlainOk)
{
    Owned owned{
        new TimedAlertBox(QStringLiteral("Внимание"), QStringLiteral("Прослушивание остановлено"))};
    TimedAlertBox *box = owned.box;
    box->show();
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Внимание"));
    EXPECT_TRUE(box->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(box->testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(timer_of(box), nullptr);
    EXPECT_EQ(button_of(box)->text(), QStringLiteral("OK"));
    EXPECT_GE(button_of(box)->minimumHeight(), 35);

    const QLabel *label = box->findChild<QLabel *>();
    EXPECT_EQ(label->text(), QStringLiteral("Прослушивание остановлено"));
    EXPECT_TRUE(label->wordWrap());
    EXPECT_EQ(label->alignment(), Qt::AlignCenter);
    EXPECT_EQ(label->styleSheet(),
              QStringLiteral("color: red; font-size: 16pt; font-weight: bold;"));
    EXPECT_EQ(box->windowModality(), Qt::NonModal);
}

// With 3 seconds the calls take the count to 2, 1 and 0, and the last one closes the dialog. The
// real timer cannot add a tick in between, because no event loop runs.
TEST(TimedAlertBox, CountsDownOnTheButtonAndAcceptsItselfAtZero)
{
    QPointer<TimedAlertBox> box =
        new TimedAlertBox(QStringLiteral("t"), QStringLiteral("m"), nullptr, true, 3);
    box->show();
    QSignalSpy finished(box.data(), &QDialog::finished);
    QTimer *timer = timer_of(box);
    ASSERT_NE(timer, nullptr);
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), 1000);
    EXPECT_FALSE(timer->isSingleShot());

    // The constructor's own tick shows the full count; each timer tick lowers it.
    EXPECT_EQ(button_of(box)->text(), QStringLiteral("OK (3)"));
    box->update_timer();
    EXPECT_EQ(button_of(box)->text(), QStringLiteral("OK (2)"));
    box->update_timer();
    EXPECT_EQ(button_of(box)->text(), QStringLiteral("OK (1)"));
    EXPECT_TRUE(finished.isEmpty());

    box->update_timer();
    ASSERT_EQ(finished.size(), 1);
    EXPECT_EQ(finished.at(0).at(0).toInt(), QDialog::Accepted);
    EXPECT_FALSE(timer->isActive());
    EXPECT_FALSE(box->isVisible());
    flush_deletions();
    EXPECT_TRUE(box.isNull());
}

TEST(TimedAlertBox, RealTimerClosesAOneSecondAlert)
{
    QPointer<TimedAlertBox> box =
        new TimedAlertBox(QStringLiteral("t"), QStringLiteral("m"), nullptr, true, 1);
    box->show();
    EXPECT_EQ(button_of(box)->text(), QStringLiteral("OK (1)"));
    QSignalSpy accepted(box.data(), &QDialog::accepted);
    // Runs an event loop until the signal arrives. The long limit is only for slow machines; the
    // wait ends as soon as the alert accepts itself.
    EXPECT_TRUE(accepted.wait(static_cast<unsigned long>(km::test::scaled_ms(10000))));
    flush_deletions();
    EXPECT_TRUE(box.isNull());
}

// The constructor's own tick already finds nothing left to count, for zero and for a negative
// number alike. The object can still be read afterwards because its deletion is only queued.
TEST(TimedAlertBox, SpentCountdownClosesInsideTheConstructorAndIsNeverShown)
{
    for (const int seconds : {0, -5}) {
        SCOPED_TRACE(seconds);
        QPointer<TimedAlertBox> box =
            new TimedAlertBox(QStringLiteral("t"), QStringLiteral("m"), nullptr, true, seconds);
        EXPECT_EQ(box->result(), QDialog::Accepted);
        EXPECT_EQ(button_of(box)->text(), QStringLiteral("OK"));
        EXPECT_FALSE(timer_of(box)->isActive());
        // Callers show the dialog after constructing it, so this call must not bring up an alert
        // that is already closed.
        box->show();
        EXPECT_FALSE(box->isVisible());
        flush_deletions();
        EXPECT_TRUE(box.isNull());
    }
}

// Accepting, rejecting and closing the window take different routes through the dialog, and each
// has to stop the timer.
TEST(TimedAlertBox, EveryWayOutStopsTheCountdownFirst)
{
    struct Case
    {
        const char *name;
        std::function<void(TimedAlertBox *)> close;
        int result;
    };
    const Case cases[] = {
        {"OK button", [](TimedAlertBox *b) { QTest::mouseClick(button_of(b), Qt::LeftButton); },
         QDialog::Accepted},
        {"Escape", [](TimedAlertBox *b) { QTest::keyClick(b, Qt::Key_Escape); }, QDialog::Rejected},
        {"close button", [](TimedAlertBox *b) { b->close(); }, QDialog::Rejected},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QPointer<TimedAlertBox> box =
            new TimedAlertBox(QStringLiteral("t"), QStringLiteral("m"), nullptr, true, 15);
        box->show();
        QSignalSpy finished(box.data(), &QDialog::finished);
        // The timer is a child of the dialog and dies with it, so a plain pointer would dangle
        // after the flush.
        QPointer<QTimer> timer = timer_of(box);
        box->update_timer();
        EXPECT_EQ(button_of(box)->text(), QStringLiteral("OK (14)"));

        c.close(box);
        ASSERT_EQ(finished.size(), 1);
        EXPECT_EQ(finished.at(0).at(0).toInt(), c.result);
        EXPECT_FALSE(timer->isActive());
        // The label keeps the count it had when the dialog closed, so closing ran no further tick.
        EXPECT_EQ(button_of(box)->text(), QStringLiteral("OK (14)"));
        flush_deletions();
        EXPECT_TRUE(box.isNull());
        EXPECT_TRUE(timer.isNull());
    }
}

} // namespace
