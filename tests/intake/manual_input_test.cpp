/*
 * Drives the manual input page through its widgets and checks what it emits and shows. Each test
 * builds its own page, or one per table row, so no field content carries over. Input goes in by
 * key clicks where the field's own limits are under test, and by setText or setValue where they
 * are to be passed over or do not matter. The signals are caught by a QSignalSpy connected before
 * the button is pressed, and the fields are then read back to see whether the page cleared or kept
 * them.
 */
#include "intake/manual_input.h"
#include "tests/intake/intake_test_helpers.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using km::SharedManualInput;
using km::test::control;

// One press of the print button: what is in the fields before it and what the signal must carry.
// The texts are UTF-8 bytes, so they go through QString::fromUtf8 on both sides of the comparison.
struct TextCase
{
    const char *typed;
    int copies;
    bool split;
    const char *emitted; // nullptr: nothing is emitted and the field keeps its text
};

// Blanks and tabs around the text are dropped, while a "|" inside it is passed on as typed. Text
// that is empty after trimming emits nothing. The rows also cover both ends of the copies range, 1
// and 99.
TEST(ManualInput, PrintEmitsTrimmedTextWithCopiesAndSplit)
{
    const TextCase cases[] = {
        {"  12  ", 3, true, "12"},
        {"\t7\t", 1, false, "7"},
        {"ячейка|два", 99, false, "ячейка|два"},
        {"   ", 2, false, nullptr},
        {"", 1, false, nullptr},
    };
    for (const TextCase &c : cases) {
        SCOPED_TRACE(c.typed);
        SharedManualInput page;
        QSignalSpy spy(&page, &SharedManualInput::print_requested);
        control<QLineEdit>(page, "input_field")->setText(QString::fromUtf8(c.typed));
        control<QSpinBox>(page, "copies_field")->setValue(c.copies);
        control<QCheckBox>(page, "split_checkbox")->setChecked(c.split);
        control<QPushButton>(page, "print_button")->click();
        if (c.emitted) {
            // A fatal check, because the lines below index the first emission and must not run on
            // an empty spy.
            ASSERT_EQ(spy.size(), 1);
            EXPECT_EQ(spy.at(0).at(0).toString(), QString::fromUtf8(c.emitted));
            EXPECT_EQ(spy.at(0).at(1).toInt(), c.copies);
            EXPECT_EQ(spy.at(0).at(2).toBool(), c.split);
            EXPECT_TRUE(control<QLineEdit>(page, "input_field")->text().isEmpty());
        } else {
            EXPECT_EQ(spy.size(), 0);
            // A refused text stays exactly as typed, blanks included: "   " is still three spaces
            // afterwards.
            EXPECT_EQ(control<QLineEdit>(page, "input_field")->text(), QString::fromUtf8(c.typed));
        }
        // Copies and split stay for the next print.
        EXPECT_EQ(control<QSpinBox>(page, "copies_field")->value(), c.copies);
        EXPECT_EQ(control<QCheckBox>(page, "split_checkbox")->isChecked(), c.split);
    }
}

// Pins the page's wording and starting values, so a changed label or default fails here and not in
// a test of behaviour.
TEST(ManualInput, PageAsBuilt)
{
    SharedManualInput page;
    EXPECT_EQ(control<QLabel>(page, "title")->text(), QStringLiteral("РУЧНОЙ ВВОД"));
    EXPECT_EQ(control<QLineEdit>(page, "input_field")->placeholderText(),
              QStringLiteral("Для переноса строки используйте |"));
    EXPECT_EQ(control<QCheckBox>(page, "split_checkbox")->text(),
              QStringLiteral("Разделить на две строки"));
    EXPECT_FALSE(control<QCheckBox>(page, "split_checkbox")->isChecked());
    EXPECT_EQ(control<QSpinBox>(page, "copies_field")->value(), 1);
    EXPECT_EQ(control<QPushButton>(page, "print_button")->text(), QStringLiteral("Печать"));
    EXPECT_EQ(control<QLineEdit>(page, "range_start")->placeholderText(), QStringLiteral("От"));
    EXPECT_EQ(control<QLineEdit>(page, "range_end")->placeholderText(), QStringLiteral("До"));
    EXPECT_EQ(control<QPushButton>(page, "print_range_button")->text(),
              QStringLiteral("Печать диапазона"));
    // These two labels are not looked up by name, so the texts of all labels below the page are
    // gathered and searched.
    const QStringList labels = [&page] {
        QStringList texts;
        for (const QLabel *label : page.findChildren<QLabel *>()) {
            texts.append(label->text());
        }
        return texts;
    }();
    EXPECT_TRUE(labels.contains(QStringLiteral("Количество копий:")));
    EXPECT_TRUE(labels.contains(QStringLiteral("ПЕЧАТЬ ДИАПАЗОНА")));
}

// Real key events pass through the field's length limit and validator one character at a time, so
// a refused key is dropped and the rest go on.
TEST(ManualInput, FieldLimits)
{
    SharedManualInput page;
    QTest::keyClicks(control<QLineEdit>(page, "input_field"), QString(101, QLatin1Char('x')));
    EXPECT_EQ(control<QLineEdit>(page, "input_field")->text().size(), 100);

    // The spin box clamps a value set in code to its range: 0 becomes 1 and 100 becomes 99.
    control<QSpinBox>(page, "copies_field")->setValue(0);
    EXPECT_EQ(control<QSpinBox>(page, "copies_field")->value(), 1);
    control<QSpinBox>(page, "copies_field")->setValue(100);
    EXPECT_EQ(control<QSpinBox>(page, "copies_field")->value(), 99);

    // At most four digits, nothing else.
    QTest::keyClicks(control<QLineEdit>(page, "range_start"), QStringLiteral("12345"));
    EXPECT_EQ(control<QLineEdit>(page, "range_start")->text(), QStringLiteral("1234"));
    // The letter, the space and both signs are refused, which leaves "15".
    QTest::keyClicks(control<QLineEdit>(page, "range_end"), QStringLiteral("1a -+5"));
    EXPECT_EQ(control<QLineEdit>(page, "range_end")->text(), QStringLiteral("15"));
}

// One pair of typed bounds. The two numbers count only when the button is to be enabled; the other
// rows leave them at 0.
struct RangeCase
{
    const char *start;
    const char *end;
    bool enabled;
    int start_num;
    int end_num;
};

// The start must lie below the end, so equal bounds keep the button off, as does an empty field.
// Leading zeros are read as decimal: "007" and "010" give 7 and 10, not an octal 8.
TEST(ManualInput, RangeButtonAndEmission)
{
    const RangeCase cases[] = {
        {"5", "5", false, 0, 0},      {"5", "4", false, 0, 0}, {"", "4", false, 0, 0},
        {"4", "", false, 0, 0},       {"4", "5", true, 4, 5},  {"007", "010", true, 7, 10},
        {"0", "9999", true, 0, 9999},
    };
    for (const RangeCase &c : cases) {
        SCOPED_TRACE(std::string(c.start) + ".." + c.end);
        SharedManualInput page;
        EXPECT_FALSE(control<QPushButton>(page, "print_range_button")->isEnabled());
        QSignalSpy spy(&page, &SharedManualInput::print_range_requested);
        QTest::keyClicks(control<QLineEdit>(page, "range_start"), QString::fromLatin1(c.start));
        QTest::keyClicks(control<QLineEdit>(page, "range_end"), QString::fromLatin1(c.end));
        EXPECT_EQ(control<QPushButton>(page, "print_range_button")->isEnabled(), c.enabled);
        // A click on a disabled button does nothing in Qt, so this line serves both kinds of row.
        control<QPushButton>(page, "print_range_button")->click();
        if (!c.enabled) {
            EXPECT_EQ(spy.size(), 0);
            continue;
        }
        ASSERT_EQ(spy.size(), 1);
        EXPECT_EQ(spy.at(0).at(0).toInt(), c.start_num);
        EXPECT_EQ(spy.at(0).at(1).toInt(), c.end_num);
        // Sending the range empties both fields, and that in turn must switch the button off
        // again.
        EXPECT_TRUE(control<QLineEdit>(page, "range_start")->text().isEmpty());
        EXPECT_TRUE(control<QLineEdit>(page, "range_end")->text().isEmpty());
        EXPECT_FALSE(control<QPushButton>(page, "print_range_button")->isEnabled());
    }
}

// The end field holds a single digit, so one Backspace empties it. The button has to follow that
// edit without a click or a change of focus.
TEST(ManualInput, EmptyingRangeFieldDisablesAtOnce)
{
    SharedManualInput page;
    QTest::keyClicks(control<QLineEdit>(page, "range_start"), QStringLiteral("4"));
    QTest::keyClicks(control<QLineEdit>(page, "range_end"), QStringLiteral("5"));
    ASSERT_TRUE(control<QPushButton>(page, "print_range_button")->isEnabled());
    QTest::keyClick(control<QLineEdit>(page, "range_end"), Qt::Key_Backspace);
    EXPECT_FALSE(control<QPushButton>(page, "print_range_button")->isEnabled());
}

// The slot has to hold its own when called with text that the validator would have refused. The
// button is disabled for such text, so the test calls the slot directly.
TEST(ManualInput, UnreadableRangeShowsErrorAndPrintsNothing)
{
    SharedManualInput page;
    QSignalSpy spy(&page, &SharedManualInput::print_range_requested);
    // Set in code, past the validator.
    control<QLineEdit>(page, "range_start")->setText(QStringLiteral("1x"));
    control<QLineEdit>(page, "range_end")->setText(QStringLiteral("5"));
    EXPECT_FALSE(control<QPushButton>(page, "print_range_button")->isEnabled());
    km::test::SeenBox box;
    // Arranged before the call, since a modal message box would otherwise hold the slot and the
    // test with it.
    km::test::close_next_message_box(&box);
    page.on_print_range_clicked();
    ASSERT_TRUE(box.seen);
    EXPECT_EQ(box.title, QStringLiteral("Ошибка"));
    EXPECT_TRUE(box.text.startsWith(QStringLiteral("Ошибка: ")));
    EXPECT_EQ(spy.size(), 0);
    // Both texts stay, so the user can correct the one that is wrong.
    EXPECT_EQ(control<QLineEdit>(page, "range_start")->text(), QStringLiteral("1x"));
    EXPECT_EQ(control<QLineEdit>(page, "range_end")->text(), QStringLiteral("5"));
}

} // namespace

namespace {

// At 24 px the placeholder needs about 430 pixels: on a narrower page its font gives way until
// it shows whole, at the largest size that does; typed text keeps the page's 24 px, and the
// field keeps its height.
TEST(ManualInput, PlaceholderShowsWholeAtEveryWidth)
{
    const QString placeholder = QStringLiteral("Для переноса строки используйте |");
    for (const int width : {900, 460, 420, 377, 300, 233, 160}) {
        SCOPED_TRACE(width);
        SharedManualInput page;
        page.resize(width, 500);
        page.show();
        // The layout and the resulting font change happen in events, so they are run before
        // anything is measured.
        QCoreApplication::processEvents();
        const QLineEdit &field = *control<QLineEdit>(page, "input_field");
        ASSERT_EQ(field.placeholderText(), placeholder);
        EXPECT_TRUE(km::test::placeholder_shown_whole(field));
        const int height = field.height();
        const int placeholder_px = field.font().pixelSize();
        // The value 500 only parts the list: 900 is wide enough for 24 px, while 460 and below are
        // not.
        EXPECT_TRUE(width < 500 ? placeholder_px < 24 : placeholder_px == 24) << placeholder_px;
        // Shows that the size is the largest that fits: if the page settled on 15 px, the text
        // must no longer fit at 16.
        if (placeholder_px < 24) {
            EXPECT_FALSE(km::test::placeholder_shown_whole(field, placeholder_px + 1))
                << placeholder_px;
        }

        control<QLineEdit>(page, "input_field")->setText(QStringLiteral("12-3"));
        QCoreApplication::processEvents();
        EXPECT_EQ(field.font().pixelSize(), 24);
        EXPECT_EQ(field.height(), height);
        // Emptying the field brings the placeholder back, and with it the same reduced size as
        // before the typing.
        control<QLineEdit>(page, "input_field")->clear();
        QCoreApplication::processEvents();
        EXPECT_EQ(field.font().pixelSize(), placeholder_px);
        EXPECT_TRUE(km::test::placeholder_shown_whole(field));
    }
}

} // namespace
