/*
 * Checks how GdiCanvas turns drawing requests into device calls, by reading the call log of a
 * virtual printer. The fixture binds a context and starts a document, then a canvas goes through
 * begin_page, drawing, end_page and release. Fonts and pens are created on first use and kept for
 * the life of the canvas, but selected afresh on every page. release hands the context its own
 * objects back before deleting the created ones.
 */
#include "printing/gdi_canvas.h"

#include "platform/virtual_printer.h"
#include "tests/support/test_env.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <memory>

namespace {

using km::Font;
using km::GdiCanvas;
using km::platform::VirtualPrinterConfig;
using km::platform::VirtualPrinterSpooler;

class Canvas : public ::testing::Test
{
protected:
    void SetUp() override
    {
        VirtualPrinterConfig c;
        c.output_folder = km::test::data_file(QStringLiteral("printed"));
        spooler = std::make_unique<VirtualPrinterSpooler>(QList<VirtualPrinterConfig>{c});
        dc = spooler->create_dc();
        spooler->create_printer_dc(dc, c.name);
        spooler->start_doc(dc, QStringLiteral("Kemri Label"));
        // Drops the fixture's own setup calls, so the counts below cover just what the canvas
        // does.
        spooler->clear_call_log();
    }

    // Keeps log order, so the position of an entry tells which object was created or which point
    // was drawn first.
    QStringList calls(const QString &prefix) const
    {
        QStringList out;
        const QStringList log = spooler->call_log();
        for (const QString &call : log) {
            if (call.startsWith(prefix)) {
                out << call;
            }
        }
        return out;
    }

    std::unique_ptr<VirtualPrinterSpooler> spooler;
    km::platform::DeviceContext dc = 0;
    const Font arial{QStringLiteral("Arial"), 100, 900};
};

TEST_F(Canvas, OneDeviceFontPerDistinctRecordPerJob)
{
    GdiCanvas canvas(*spooler, dc);
    canvas.begin_page();
    canvas.text_size(QStringLiteral("1"), arial);
    // Spells out the width and angle that arial leaves at their defaults, so it is the same record
    // and reuses the font text_size created. Four uses therefore give three fonts.
    canvas.text(0, 0, QStringLiteral("1"), Font(QStringLiteral("Arial"), 100, 900, 0, 0));
    canvas.text(0, 0, QStringLiteral("1"), Font(QStringLiteral("Arial"), 100, 900, 40));
    canvas.text(0, 0, QStringLiteral("1"), Font(QStringLiteral("Arial"), 100, 900, 0, 900));
    canvas.end_page();
    const QStringList fonts = calls(QStringLiteral("CreateFont"));
    ASSERT_EQ(fonts.size(), 3);
    EXPECT_TRUE(fonts[0].endsWith(QStringLiteral("Arial h=100 w=0 esc=0 orient=0 weight=900")));
    EXPECT_TRUE(fonts[1].endsWith(QStringLiteral("Arial h=100 w=40 esc=0 orient=0 weight=900")));
    // The angle is in tenths of a degree, so 900 is a quarter turn, and it is passed as both
    // escapement and orientation.
    EXPECT_TRUE(fonts[2].endsWith(QStringLiteral("Arial h=100 w=0 esc=900 orient=900 weight=900")));
    EXPECT_EQ(calls(QStringLiteral("SetBkMode 1")).size(), 2); // construction and page start
    canvas.release();
    EXPECT_EQ(spooler->live_objects(), 0);
}

TEST_F(Canvas, ObjectsAreMadeOnceAndSelectedAgainOnEveryPage)
{
    GdiCanvas canvas(*spooler, dc);
    for (int page = 0; page < 3; ++page) {
        canvas.begin_page();
        canvas.text(0, 0, QStringLiteral("A"), arial);
        canvas.text(0, 50, QStringLiteral("B"), arial);
        canvas.line(0, 10, 100, 10, 2);
        canvas.line(0, 20, 100, 20, 2);
        canvas.end_page();
    }
    // Counted before release, because putting the context's own objects back would add more
    // SelectObject entries.
    EXPECT_EQ(calls(QStringLiteral("CreateFont")).size(), 1);
    EXPECT_EQ(calls(QStringLiteral("CreatePen")).size(), 1);
    EXPECT_EQ(calls(QStringLiteral("SelectObject")).size(), 6); // one font and one pen a page
    canvas.release();
    EXPECT_EQ(spooler->live_objects(), 0);
}

TEST_F(Canvas, CoordinatesAreShiftedAndCutTowardZero)
{
    GdiCanvas down(*spooler, dc, 0, 8);
    down.begin_page();
    down.text(0, 0, QStringLiteral("T"), arial);
    down.line(0, 10, 100, 10, 2);
    down.end_page();
    down.release();
    GdiCanvas left(*spooler, dc, -12, 0);
    left.begin_page();
    left.text(5, 10.9, QStringLiteral("U"), arial);
    left.line(10.9, -0.5, 20, 30, 0);
    left.line(0, 0, 1, 1, -3);
    left.end_page();
    left.release();
    // The shift is added before the fraction is cut. With a shift of -12, 5 becomes -7, and 10.9
    // becomes -1.1 and then -1; cutting first would give -2. Likewise -0.5 becomes 0, where
    // rounding down would give -1.
    EXPECT_EQ(calls(QStringLiteral("TextOut")),
              (QStringList{QStringLiteral("TextOut 0 8 T"), QStringLiteral("TextOut -7 10 U")}));
    EXPECT_EQ(calls(QStringLiteral("MoveToEx")),
              (QStringList{QStringLiteral("MoveToEx 0 18"), QStringLiteral("MoveToEx -1 0"),
                           QStringLiteral("MoveToEx -12 0")}));
    EXPECT_EQ(calls(QStringLiteral("LineTo")).first(), QStringLiteral("LineTo 100 18"));
    const QStringList pens = calls(QStringLiteral("CreatePen"));
    // The second canvas makes two pens although both end up one dot wide: pens are told apart by
    // the thickness asked for, here 0 and -3, not by the width drawn.
    ASSERT_EQ(pens.size(), 3);
    EXPECT_TRUE(pens[0].endsWith(QStringLiteral(" 2")));
    EXPECT_TRUE(pens[1].endsWith(QStringLiteral(" 1"))); // thickness 0 draws one dot wide
    EXPECT_TRUE(pens[2].endsWith(QStringLiteral(" 1")));
}

TEST_F(Canvas, ReleaseGivesTheDeviceItsObjectsBackFirst)
{
    {
        GdiCanvas unused(*spooler, dc);
        // A canvas that drew nothing has nothing to restore or delete, and releasing it twice is
        // harmless.
        unused.release();
        unused.release();
    }
    EXPECT_TRUE(calls(QStringLiteral("SelectObject")).isEmpty());
    EXPECT_TRUE(calls(QStringLiteral("DeleteObject")).isEmpty());

    // The device context's own font, as the first selection of a font reports it.
    const km::platform::GdiObject probe =
        spooler->create_font({QStringLiteral("Arial"), 10, 0, 0, 0, 400});
    // Selecting is how the context's own font becomes known; it is put back at once so the canvas
    // below starts from an untouched context.
    const km::platform::GdiObject own_font = spooler->select_object(dc, probe);
    spooler->select_object(dc, own_font);
    spooler->clear_call_log();
    {
        GdiCanvas failed(*spooler, dc);
        failed.begin_page();
        failed.text(0, 0, QStringLiteral("A"), arial);
        failed.line(0, 0, 10, 10, 3);
        spooler->abort_doc(dc); // the job failed half-way
        // Release has to work after the document is gone, since the created objects outlive an
        // aborted job.
        failed.release();
        const QStringList log = spooler->call_log();
        // The pattern must match the whole entry, hence the trailing wildcard. Order matters
        // because the spooler refuses to delete an object that is still selected.
        const int last_select = static_cast<int>(
            log.lastIndexOf(QRegularExpression(QStringLiteral("SelectObject .*"))));
        const int first_delete =
            static_cast<int>(log.indexOf(QRegularExpression(QStringLiteral("DeleteObject .*"))));
        EXPECT_LT(last_select, first_delete);
        EXPECT_EQ(calls(QStringLiteral("DeleteObject")).size(), 2);
        EXPECT_EQ(spooler->live_objects(), 1); // the probe
        failed.release();
        EXPECT_EQ(calls(QStringLiteral("DeleteObject")).size(), 2);
    }
    // The next job's first selection displaces the device's own font again.
    EXPECT_EQ(spooler->select_object(dc, probe), own_font);
}

} // namespace
