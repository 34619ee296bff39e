// The CUPS backend against a private CUPS server with a simulated IPP Everywhere label printer
// and CUPS's sample EPL2 label driver: what arrives at the printer is checked dot by dot
// against the virtual printer's page of the same drawing, never CUPS's "completed".

#include "platform/cups_spooler.h"

#include "tests/support/cups_bed.h"
#include "tests/support/event_wait.h"
#include "tests/support/required_tools.h"
#include "tests/support/test_env.h"
#include "tests/support/test_time.h"

#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QLocalServer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

namespace km::platform {
namespace {

using test::CupsBed;

// A label's worth of drawing: texts of two sizes, one turned upwards, and lines of three pen
// widths, some reaching past the printable area.
void draw_label(PrintSpooler &spooler,
                const QString &printer,
                int copies = 1,
                const std::function<void()> &after_open = {})
{
    const DeviceContext dc = spooler.create_dc();
    spooler.create_printer_dc(dc, printer);
    if (after_open) {
        after_open();
    }
    spooler.set_bk_mode(dc, TRANSPARENT);
    const GdiObject big = spooler.create_font({QStringLiteral("DejaVu Sans"), 120, 0, 0, 0, 900});
    const GdiObject up = spooler.create_font({QStringLiteral("DejaVu Sans"), 30, 0, 900, 900, 400});
    spooler.start_doc(dc, QStringLiteral("Kemri Label"));
    for (int i = 0; i < copies; ++i) {
        spooler.start_page(dc);
        const GdiObject old_font = spooler.select_object(dc, big);
        spooler.text_out(dc, 10, 20, QStringLiteral("12-345"));
        spooler.select_object(dc, up);
        spooler.text_out(dc, 430, 300, QStringLiteral("ПВЗ"));
        for (const int width : {1, 3, 6}) {
            const GdiObject pen = spooler.create_pen(PS_SOLID, width, 0);
            const GdiObject old_pen = spooler.select_object(dc, pen);
            spooler.move_to(dc, -20, 200 + width * 10);
            spooler.line_to(dc, 500, 180 + width * 12);
            spooler.select_object(dc, old_pen);
            spooler.delete_object(pen);
        }
        spooler.select_object(dc, old_font);
        spooler.end_page(dc);
    }
    spooler.end_doc(dc);
    spooler.delete_dc(dc);
    spooler.delete_object(big);
    spooler.delete_object(up);
}

// The same drawing on the virtual printer of the same label: its first page.
QImage virtual_page(const test::BedLabel &label = {})
{
    VirtualPrinterConfig config;
    config.dpi_x = label.dpi;
    config.dpi_y = label.dpi;
    config.page_width_mm = label.width_mm;
    config.page_height_mm = label.height_mm;
    config.name = QStringLiteral("Reference");
    config.output_folder = test::data_file(QStringLiteral("reference"));
    VirtualPrinterSpooler spooler({config});
    draw_label(spooler, config.name);
    const QStringList pages =
        QDir(config.output_folder).entryList({QStringLiteral("*.png")}, QDir::Files);
    return pages.isEmpty() ? QImage()
                           : QImage(config.output_folder + QLatin1Char('/') + pages.first())
                                 .convertToFormat(QImage::Format_Grayscale8);
}

int differing_dots(const QImage &a, const QImage &b)
{
    if (a.size() != b.size()) {
        return -1;
    }
    int n = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            n += (a.pixelColor(x, y).value() < 128) != (b.pixelColor(x, y).value() < 128) ? 1 : 0;
        }
    }
    return n;
}

class CupsSpoolerTest : public testing::Test
{
protected:
    void SetUp() override { start_bed({}); }

    void start_bed(const test::BedLabel &label)
    {
        QString why;
        bed_ = CupsBed::start(&why, label);
        if (!bed_) {
            KM_SKIP_OR_FAIL_UNDER_CI(why.toStdString());
        }
    }

    // The printer's documents once `count` are there and the last has a whole page (the
    // server hands jobs on by itself; the printer writes a document as it comes).
    QStringList wait_documents(int count, int timeout_ms = 30000)
    {
        if (!test::wait_until(
                [&] {
                    const QStringList documents = bed_->printer_documents();
                    return documents.size() >= count
                           && !CupsBed::pwg_pages(documents.last()).isEmpty();
                },
                timeout_ms)) {
            ADD_FAILURE() << "the printer did not get " << count << " documents\n"
                          << bed_->report().toStdString();
        }
        return bed_->printer_documents();
    }

    // The queue's file sink once it holds the whole document (`complete` says when it does).
    QString wait_sink(const QString &queue,
                      const std::function<bool(const QString &)> &complete,
                      int timeout_ms = 30000)
    {
        const QString path = bed_->sink(queue);
        if (!test::wait_until([&] { return QFileInfo(path).size() > 0 && complete(path); },
                              timeout_ms)) {
            ADD_FAILURE() << "the queue " << queue.toStdString() << " wrote no whole document\n"
                          << bed_->report().toStdString();
        }
        return path;
    }

    std::unique_ptr<CupsBed> bed_;
};

// The labels of the dot-for-dot cases: the 58x40 mm label at 203 dpi, 464 dots wide, and
// the default 30x20 mm label at 300 dpi, 354 dots wide, whose rows end inside a byte.
struct DotLabel
{
    const char *name;
    test::BedLabel label;
    QSize page; // in dots
};

void PrintTo(const DotLabel &l, std::ostream *os)
{
    *os << l.name;
}

class CupsDotForDot : public CupsSpoolerTest, public testing::WithParamInterface<DotLabel>
{
protected:
    void SetUp() override { start_bed(GetParam().label); }
};

TEST_P(CupsDotForDot, EverywhereQueueReceivesThePageDotForDot)
{
    const DotLabel &l = GetParam();
    ASSERT_TRUE(bed_->add_everywhere_queue(QStringLiteral("label_ipp")));
    CupsSpooler spooler;
    const DeviceContext dc = spooler.create_dc();
    spooler.create_printer_dc(dc, QStringLiteral("LABEL_IPP")); // letter case is no matter
    EXPECT_EQ(spooler.get_device_caps(dc, LOGPIXELSX), l.label.dpi);
    EXPECT_EQ(spooler.get_device_caps(dc, LOGPIXELSY), l.label.dpi);
    EXPECT_EQ(spooler.get_device_caps(dc, HORZRES), l.page.width());
    EXPECT_EQ(spooler.get_device_caps(dc, VERTRES), l.page.height());
    EXPECT_EQ(spooler.get_device_caps(dc, PHYSICALOFFSETX), 0);
    spooler.delete_dc(dc);

    draw_label(spooler, QStringLiteral("label_ipp"));
    const QStringList documents = wait_documents(1);
    ASSERT_EQ(documents.size(), 1);
    const QList<QImage> pages = CupsBed::pwg_pages(documents.first());
    ASSERT_EQ(pages.size(), 1) << documents.first().toStdString();
    EXPECT_EQ(pages.first().size(), l.page);
    EXPECT_EQ(pages.first().dotsPerMeterX(), std::lround(l.label.dpi / 0.0254));
    const QImage reference = virtual_page(l.label);
    ASSERT_FALSE(test::blank(reference));
    EXPECT_EQ(reference.size(), l.page);
    EXPECT_EQ(differing_dots(pages.first(), reference), 0);
}

TEST_P(CupsDotForDot, DriverQueueReceivesThePageDotForDot)
{
    const DotLabel &l = GetParam();
    ASSERT_TRUE(bed_->add_driver_queue(QStringLiteral("label_epl")));
    CupsSpooler spooler;
    const DeviceContext dc = spooler.create_dc();
    spooler.create_printer_dc(dc, QStringLiteral("label_epl"));
    EXPECT_EQ(spooler.get_device_caps(dc, LOGPIXELSX), l.label.dpi);
    EXPECT_EQ(spooler.get_device_caps(dc, HORZRES), l.page.width());
    EXPECT_EQ(spooler.get_device_caps(dc, VERTRES), l.page.height());
    spooler.delete_dc(dc);

    draw_label(spooler, QStringLiteral("label_epl"), 2);
    const QList<QImage> pages =
        CupsBed::epl_pages(wait_sink(QStringLiteral("label_epl"),
                                     [&](const QString &path) {
                                         return CupsBed::epl_pages(path, l.page).size() >= 2;
                                     }),
                           l.page);
    ASSERT_EQ(pages.size(), 2);
    const QImage reference = virtual_page(l.label);
    ASSERT_FALSE(test::blank(reference));
    for (const QImage &page : pages) {
        EXPECT_EQ(differing_dots(page, reference), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    EachLabel,
    CupsDotForDot,
    testing::Values(DotLabel{"Label58x40At203dpi", {58, 40, 203}, QSize(464, 320)},
                    DotLabel{"Label30x20At300dpi", {30, 20, 300}, QSize(354, 236)}),
    [](const testing::TestParamInfo<DotLabel> &l) { return std::string(l.param.name); });

} // namespace
} // namespace km::platform

namespace km::platform {
namespace {

// Each fault is a SpoolerError in the spooler's terms that says in Russian what happened,
// without a Windows number or CUPS's English, within the spooler's time-out, and the spooler
// goes on printing once the fault is gone.
struct CupsFault
{
    const char *name;
    std::function<void(CupsBed &)> fault;
    std::function<void(CupsBed &)> repair;
    int code;
    // The error's whole text as a pattern; {server} stands for the bed's server. Which call
    // meets a stopped or frozen server first decides whether the text names it.
    const char *text;
};

void PrintTo(const CupsFault &c, std::ostream *os)
{
    *os << c.name;
}

class CupsFaults : public CupsSpoolerTest, public testing::WithParamInterface<CupsFault>
{
};

const QString QUEUE = QStringLiteral("label_ipp");

TEST_P(CupsFaults, ClearErrorWithinTheTimeOutThenPrintingGoesOn)
{
    const CupsFault &c = GetParam();
    ASSERT_TRUE(bed_->add_everywhere_queue(QUEUE));
    constexpr int timeout_ms = 1500;
    CupsSpooler spooler({}, timeout_ms);
    QElapsedTimer timer;
    try {
        // The fault comes while the program holds the printer open, between two labels.
        draw_label(spooler, QUEUE, 1, [&] {
            c.fault(*bed_);
            timer.start();
        });
        FAIL() << "no error";
    } catch (const SpoolerError &e) {
        EXPECT_EQ(e.code(), c.code) << e.text().toStdString();
        const QRegularExpression text(QString::fromUtf8(c.text).replace(
            QStringLiteral("{server}"), QRegularExpression::escape(bed_->server())));
        EXPECT_TRUE(text.match(e.text()).hasMatch()) << e.text().toStdString();
        std::cout << c.name << ": " << e.text().toStdString() << " after " << timer.elapsed()
                  << " ms\n";
    }
    EXPECT_LT(timer.elapsed(), 3 * timeout_ms);
    // The virtual printers print through every fault of the server.
    EXPECT_NO_THROW(draw_label(spooler, VIRTUAL_PRINTER_NAME));
    c.repair(*bed_);
    const int before = static_cast<int>(bed_->printer_documents().size());
    EXPECT_NO_THROW(draw_label(spooler, QUEUE));
    EXPECT_EQ(wait_documents(before + 1).size(), before + 1);
}

INSTANTIATE_TEST_SUITE_P(
    EachFault,
    CupsFaults,
    testing::Values(
        CupsFault{"QueueNotAccepting",
                  [](CupsBed &bed) { bed.run(QStringLiteral("cupsreject"), {QUEUE}); },
                  [](CupsBed &bed) { bed.run(QStringLiteral("cupsaccept"), {QUEUE}); },
                  ERROR_NOT_READY, R"(^\(Очередь печати label_ipp не принимает задания\.\)$)"},
        CupsFault{"QueueNotAcceptingWithAReason",
                  [](CupsBed &bed) {
                      bed.run(QStringLiteral("cupsreject"),
                              {QStringLiteral("-r"), QStringLiteral("Кончились этикетки"), QUEUE});
                  },
                  [](CupsBed &bed) { bed.run(QStringLiteral("cupsaccept"), {QUEUE}); },
                  ERROR_NOT_READY,
                  R"(^\(Очередь печати label_ipp не принимает задания: Кончились этикетки\)$)"},
        CupsFault{"QueueDeleted",
                  [](CupsBed &bed) {
                      bed.run(QStringLiteral("lpadmin"), {QStringLiteral("-x"), QUEUE});
                  },
                  [](CupsBed &bed) { bed.add_everywhere_queue(QUEUE); }, ERROR_INVALID_PRINTER_NAME,
                  R"(^\(Очереди печати label_ipp нет на сервере CUPS \({server}\)\.\)$)"},
        CupsFault{"ServerHung", [](CupsBed &bed) { bed.freeze_server(true); },
                  [](CupsBed &bed) { bed.freeze_server(false); }, ERROR_TIMEOUT,
                  R"(^\((\S[^:]*: с|С)ервер печати CUPS \({server}\) не ответил за 1\.5 с\.\)$)"},
        CupsFault{"ServerStopped", [](CupsBed &bed) { bed.stop_server(); },
                  [](CupsBed &bed) { bed.start_server(); }, RPC_S_SERVER_UNAVAILABLE,
                  R"(^\((\S[^:]*: с|С)ервер печати CUPS \({server}\) недоступен\.\)$)"}),
    [](const testing::TestParamInfo<CupsFault> &fault) { return std::string(fault.param.name); });

// A queue the server does not have (deleted since it was chosen) is said to be missing from
// the server when the printer is opened; a name only a virtual printer can have keeps the
// virtual printers' words.
TEST_F(CupsSpoolerTest, AMissingQueueIsNamedAsSuch)
{
    CupsSpooler spooler;
    const QString missing =
        QStringLiteral("(Очереди печати Label58 нет на сервере CUPS (%1).)").arg(bed_->server());
    const auto error_of = [](const std::function<void()> &call) {
        try {
            call();
        } catch (const SpoolerError &e) {
            return std::make_pair(e.code(), e.text());
        }
        return std::make_pair(0, QStringLiteral("no error"));
    };
    EXPECT_EQ(error_of([&] { spooler.open_printer(QStringLiteral("Label58")); }),
              std::make_pair(ERROR_INVALID_PRINTER_NAME, missing));
    const DeviceContext dc = spooler.create_dc();
    EXPECT_EQ(error_of([&] { spooler.create_printer_dc(dc, QStringLiteral("Label58")); }),
              std::make_pair(ERROR_INVALID_PRINTER_NAME, missing));
    EXPECT_EQ(error_of([&] { spooler.create_printer_dc(dc, QStringLiteral("No Such Printer")); }),
              std::make_pair(ERROR_INVALID_PRINTER_NAME,
                             QStringLiteral("(1801, Недопустимое имя принтера.)")));
    spooler.delete_dc(dc);
}

// A paused queue holds the job, as the Windows spooler does: no error, and the label comes
// out once the queue is resumed.
TEST_F(CupsSpoolerTest, PausedQueueHoldsTheJob)
{
    ASSERT_TRUE(bed_->add_everywhere_queue(QUEUE));
    CupsSpooler spooler;
    ASSERT_TRUE(bed_->run(QStringLiteral("cupsdisable"), {QUEUE}));
    EXPECT_NO_THROW(draw_label(spooler, QUEUE));
    ASSERT_TRUE(bed_->run(QStringLiteral("cupsenable"), {QUEUE}));
    EXPECT_EQ(wait_documents(1).size(), 1);
}

// A raw queue reports no resolution and no page: every capability reads 0, so the page
// geometry's fallbacks apply, and the page (PWG raster at 203 dpi on the 58x40 mm label) is
// taken without an error.
TEST_F(CupsSpoolerTest, RawQueueReportsNothingAndGetsTheFallbackPage)
{
    ASSERT_TRUE(bed_->add_raw_queue(QStringLiteral("raw_label")));
    CupsSpooler spooler;
    const DeviceContext dc = spooler.create_dc();
    spooler.create_printer_dc(dc, QStringLiteral("raw_label"));
    for (const int index : {HORZRES, VERTRES, LOGPIXELSX, LOGPIXELSY, PHYSICALWIDTH, PHYSICALHEIGHT,
                            PHYSICALOFFSETX, PHYSICALOFFSETY}) {
        EXPECT_EQ(spooler.get_device_caps(dc, index), 0) << index;
    }
    spooler.delete_dc(dc);
    EXPECT_NO_THROW(draw_label(spooler, QStringLiteral("raw_label")));

    // The raw queue hands the document on as it is: the file holds the PWG raster sent.
    const QString sink = wait_sink(QStringLiteral("raw_label"), [](const QString &path) {
        return !CupsBed::pwg_pages(path).isEmpty();
    });
    const QList<QImage> pages = CupsBed::pwg_pages(sink);
    ASSERT_EQ(pages.size(), 1) << sink.toStdString();
    EXPECT_EQ(pages.first().size(), QSize(464, 320));
    EXPECT_EQ(pages.first().dotsPerMeterX(), 7992); // 203 dpi
    EXPECT_EQ(differing_dots(pages.first(), virtual_page()), 0);
}

// The printer gone before the job and back after: the server holds the job, as the Windows
// spooler would, so printing reports no error, and the label comes out dot for dot once the
// printer is back on its port.
TEST_F(CupsSpoolerTest, PrinterGoneBeforeTheJobGetsItWhenBack)
{
    ASSERT_TRUE(bed_->add_everywhere_queue(QUEUE));
    CupsSpooler spooler;
    bed_->stop_printer();
    EXPECT_NO_THROW(draw_label(spooler, QUEUE));
    // The server has tried the printer and failed before it comes back.
    ASSERT_TRUE(test::wait_until([&] { return bed_->job_waits(QUEUE); }, 30000));
    EXPECT_TRUE(bed_->printer_documents().isEmpty());
    ASSERT_TRUE(bed_->start_printer());
    const QStringList documents = wait_documents(1, 60000);
    ASSERT_EQ(documents.size(), 1);
    const QList<QImage> pages = CupsBed::pwg_pages(documents.first());
    ASSERT_EQ(pages.size(), 1) << documents.first().toStdString();
    EXPECT_EQ(differing_dots(pages.first(), virtual_page()), 0);
}

// The printers: the CUPS queues in CUPS's order, then the virtual ones with the built-in one
// last; a queue's information for the passport and the log header.
TEST_F(CupsSpoolerTest, QueuesThenVirtualPrintersAndTheQueuesInformation)
{
    ASSERT_TRUE(bed_->add_everywhere_queue(QStringLiteral("b_ipp")));
    ASSERT_TRUE(bed_->add_driver_queue(QStringLiteral("a_epl")));
    VirtualPrinterConfig declared;
    declared.name = QStringLiteral("Declared Printer");
    CupsSpooler spooler({declared}, CUPS_TIMEOUT_MS);
    EXPECT_EQ(spooler.enum_printers(),
              QStringList({QStringLiteral("a_epl"), QStringLiteral("b_ipp"),
                           QStringLiteral("Declared Printer"), VIRTUAL_PRINTER_NAME}));

    const PrinterHandle handle = spooler.open_printer(QStringLiteral("A_EPL"));
    const PrinterInfo2 info = spooler.get_printer(handle);
    EXPECT_EQ(info.printer_name, QStringLiteral("a_epl"));
    EXPECT_EQ(info.driver_name, QStringLiteral("Zebra EPL2 Label Printer"));
    EXPECT_EQ(info.port_name, QStringLiteral("file://") + bed_->sink(QStringLiteral("a_epl")));
    ASSERT_TRUE(info.dev_mode.has_value());
    EXPECT_EQ(info.dev_mode->paper_width, 580);
    EXPECT_EQ(info.dev_mode->paper_length, 400);
    EXPECT_FALSE(info.dev_mode->paper_size.has_value());
    EXPECT_EQ(spooler.get_printer_driver(handle).driver_path, QString());
    spooler.close_printer(handle);
    EXPECT_THROW(spooler.open_printer(QStringLiteral("no such queue")), SpoolerError);
}

// A virtual printer whose name no CUPS queue can have (a space in it, as in the built-in one's)
// is opened, asked about and printed to without a word to the server, so the chosen virtual
// printer needs neither libcups nor an answering server. A name a queue could have is still
// asked of the server first. The "server" takes connections and never answers.
TEST(CupsSpoolerVirtualNames, NameNoQueueCanHaveNeverReachesTheServer)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QLocalServer server;
    ASSERT_TRUE(server.listen(dir.filePath(QStringLiteral("cups.sock"))));
    const test::ScopedEnv cups_server("CUPS_SERVER", server.fullServerName());
    VirtualPrinterConfig spaced;
    spaced.name = QStringLiteral("Declared Printer");
    spaced.output_folder = dir.filePath(QStringLiteral("spaced"));
    VirtualPrinterConfig plain;
    plain.name = QStringLiteral("DeclaredPrinter");
    plain.output_folder = dir.filePath(QStringLiteral("plain"));
    CupsSpooler spooler({spaced, plain}, 1000);

    const PrinterHandle handle = spooler.open_printer(spaced.name);
    EXPECT_EQ(spooler.get_printer(handle).printer_name, spaced.name);
    spooler.close_printer(handle);
    draw_label(spooler, spaced.name);
    EXPECT_EQ(QDir(spaced.output_folder).entryList({QStringLiteral("*.png")}, QDir::Files).size(),
              1);
    bool timed_out = false;
    EXPECT_FALSE(server.waitForNewConnection(0, &timed_out));

    // Past the time-out the server's silence leaves the virtual printer of that name.
    spooler.close_printer(spooler.open_printer(plain.name));
    EXPECT_TRUE(server.waitForNewConnection(0, &timed_out));
}

// A server that takes each connection and closes it at once. libcups's look-up of a name then
// reports it as not found (after a search of the network), though nothing said the queue is
// missing: the error is the server's, not "no such queue".
TEST(CupsSpoolerServerFaults, AServerThatDropsEveryConnectionIsNotAMissingQueue)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("cups.sock"));
    const std::optional<sockaddr_un> address = test::unix_address(path);
    ASSERT_TRUE(address);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr *>(&*address), sizeof *address), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    std::atomic<bool> stop{false};
    std::thread dropper([&] {
        while (!stop) {
            const int caller = ::accept(listener, nullptr, nullptr);
            if (caller >= 0) {
                ::close(caller);
            }
        }
    });
    const test::ScopedEnv cups_server("CUPS_SERVER", path);
    CupsSpooler spooler({}, 1500);
    try {
        spooler.open_printer(QStringLiteral("label_ipp"));
        ADD_FAILURE() << "no error";
    } catch (const SpoolerError &e) {
        EXPECT_EQ(e.code(), RPC_S_SERVER_UNAVAILABLE) << e.text().toStdString();
        EXPECT_EQ(
            e.text(),
            QStringLiteral("(Очередь label_ipp: сервер печати CUPS (%1) недоступен.)").arg(path));
    }
    // One more caller wakes the dropper to see the stop.
    stop = true;
    test::unix_socket_accepts(path);
    dropper.join();
    ::close(listener);
}

} // namespace
} // namespace km::platform

namespace km::platform {
namespace {

// The format a queue is sent, from the filter lines of its PPD, one PPD of each kind of queue.
TEST(RasterFormatForPpd, FollowsTheQueuesFilterLines)
{
    struct Case
    {
        const char *queue;
        const char *ppd;
        CupsRasterFormat format;
    };
    const Case cases[] = {
        {"raw queue, no PPD", "", CupsRasterFormat::Pwg},
        {"IPP Everywhere",
         "*PPD-Adobe: \"4.3\"\r\n*cupsFilter2: \"image/pwg-raster "
         "image/pwg-raster 0 -\"\r\n*cupsFilter2: \"image/urf image/urf 100 -\"\r\n",
         CupsRasterFormat::Pwg},
        {"label driver",
         "*PPD-Adobe: \"4.3\"\n*cupsFilter: \"application/vnd.cups-raster 50 "
         "rastertolabel\"\n",
         CupsRasterFormat::Cups},
        {"raster driver of the newer kind",
         "*cupsFilter2: \"application/vnd.cups-raster printer/label 100 rastertofoo\"\n",
         CupsRasterFormat::Cups},
        {"driver taking only PDF",
         "*cupsFilter2: \"application/pdf application/vnd.cups-pdf 0 foomatic-rip\"\n",
         CupsRasterFormat::None},
        {"AirPrint printer taking only URF", "*cupsFilter2: \"image/urf image/urf 100 -\"\n",
         CupsRasterFormat::None},
        {"PostScript printer (no filter lines)",
         "*PPD-Adobe: \"4.3\"\n*%cupsFilter: \"application/vnd.cups-raster 0 x\"\n",
         CupsRasterFormat::None},
        // CUPS reads no cupsFilter line of a PPD that has cupsFilter2 lines.
        {"cupsFilter2 lines override the older ones",
         "*cupsFilter: \"application/vnd.cups-raster 50 rastertolabel\"\n"
         "*cupsFilter2: \"application/pdf application/vnd.cups-pdf 0 foomatic-rip\"\n",
         CupsRasterFormat::None},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(raster_format_for_ppd(QByteArray(c.ppd)), c.format) << c.queue;
    }
}

} // namespace
} // namespace km::platform
