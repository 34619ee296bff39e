// The print worker against the virtual printer. One file, long on purpose: every case runs the
// worker through the same fixture (queue, spooler with fault rules, settings, clocks), and the
// fault and retry rules are one table.

#include "printing/printer_thread.h"

#include "labels/dry_run_canvas.h"
#include "labels/km_labels.h"

#include "foundation/app_paths.h"
#include "platform/virtual_printer.h"
#include "tests/support/test_env.h"
#include "tests/support/test_time.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>

#include <gtest/gtest.h>

#include <future>
#include <memory>

namespace {

using km::PrinterThread;
using km::PrintJob;
using km::platform::VirtualFaults;
using km::platform::VirtualPrinterConfig;
using km::platform::VirtualPrinterSpooler;

const QString PRINTER = km::platform::VIRTUAL_PRINTER_NAME;
const QString SECOND = QStringLiteral("Second Printer");
// The worker gives this same text whether the printer or the label size is missing.
const QString NOT_CHOSEN =
    QStringLiteral("Ошибка печати: Принтер или размер этикетки не выбраны в настройках.");

// Writes through a store of its own and syncs before closing it, so the value is in the file when
// the worker next reads its settings. The worker reads them for each job, so a change takes effect
// with the next print.
void set_setting(const QString &key, const QVariant &value)
{
    const std::unique_ptr<QSettings> s = km::open_settings();
    s->setValue(key, value);
    s->sync();
}

// Takes the key out altogether, which puts the worker in the state of a setting that was never
// made.
void remove_setting(const QString &key)
{
    const std::unique_ptr<QSettings> s = km::open_settings();
    s->remove(key);
    s->sync();
}

// The day's log as entries: a multi-line message is one entry.
QStringList log_entries()
{
    QStringList entries;
    const QStringList files =
        QDir(km::test::data_folder()).entryList({QStringLiteral("log_*.log")}, QDir::Files);
    // A time in square brackets, such as "[12:34:56.789] ", marks the start of an entry. A line
    // without it belongs to the entry above, which is how a passport of twelve lines comes back as
    // one text.
    static const QRegularExpression stamp(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] "));
    for (const QString &file : files) {
        // The log is written with Windows line ends.
        const QStringList lines =
            km::test::read_text(km::test::data_file(file)).split(QStringLiteral("\r\n"));
        for (const QString &line : lines) {
            const QRegularExpressionMatch m = stamp.match(line);
            if (m.hasMatch()) {
                // The time is cut off so that tests can compare entries as fixed texts.
                entries << line.mid(m.capturedLength());
            } else if (!entries.isEmpty() && !line.isEmpty()) {
                entries.last() += QLatin1Char('\n') + line;
            }
        }
    }
    return entries;
}

// Matches against the start of the whole entry, so a passport is found by its heading and returned
// with all its lines.
QStringList entries_starting(const QString &prefix)
{
    QStringList out;
    const QStringList entries = log_entries();
    for (const QString &e : entries) {
        if (e.startsWith(prefix)) {
            out << e;
        }
    }
    return out;
}

// Reads the JSON file that the virtual printer leaves for each document it finished. An aborted
// document leaves none, so the length of this list tells how many documents came out.
QList<QJsonObject> manifests(const QString &folder)
{
    QList<QJsonObject> out;
    const QStringList files =
        QDir(folder).entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
    for (const QString &f : files) {
        out << QJsonDocument::fromJson(km::test::read_text(folder + QLatin1Char('/') + f).toUtf8())
                   .object();
    }
    return out;
}

// Gives each case a worker with valid settings, two virtual printers and a clock that moves only
// when the test changes it, which makes idle and throttle times exact. Most cases call the worker
// directly on the test's thread and never start its own. The queue and the spooler are declared
// before the worker, and the spies after it, so that destruction, which runs in reverse order,
// takes the users before what they use.
class Worker : public ::testing::Test
{
protected:
    void SetUp() override
    {
        VirtualPrinterConfig first;
        // Each printer writes to its own folder, so a test can tell which of them a document went
        // to.
        first.output_folder = km::test::data_file(QStringLiteral("printed"));
        VirtualPrinterConfig second;
        second.name = SECOND;
        second.output_folder = km::test::data_file(QStringLiteral("printed2"));
        spooler =
            std::make_shared<VirtualPrinterSpooler>(QList<VirtualPrinterConfig>{first, second});
        // The clock reads the member at each call, so raising it between two prints is all a test
        // needs to let time pass.
        worker = std::make_unique<PrinterThread>(queue, spooler, [this] { return now; });
        completed = std::make_unique<QSignalSpy>(worker.get(), &PrinterThread::print_completed);
        errors = std::make_unique<QSignalSpy>(worker.get(), &PrinterThread::error_occurred);
        set_setting(QStringLiteral("printer"), PRINTER);
        set_setting(QStringLiteral("label_size"), QStringLiteral("58x40"));
    }

    // Runs one job to its end on the calling thread, so signals, log entries and files can be
    // checked as soon as it returns. Copies are a variant so that tests can pass texts, fractions
    // and empty values.
    void print(const QString &text = QStringLiteral("42"), const QVariant &copies = 1)
    {
        worker->process_item(PrintJob(text, copies));
    }

    // Counts recorded spooler calls by the start of their text, so "OpenPrinter" matches whatever
    // name follows it. The log keeps growing until it is cleared, so counts cover the whole test
    // unless a case clears it.
    int calls(const QString &prefix) const
    {
        int n = 0;
        const QStringList log = spooler->call_log();
        for (const QString &call : log) {
            n += call.startsWith(prefix) ? 1 : 0;
        }
        return n;
    }

    // The signal's first argument is the number of copies, and the list keeps the order in which
    // the jobs finished.
    QList<int> completed_copies() const
    {
        QList<int> out;
        for (const QList<QVariant> &args : *completed) {
            out << args.at(0).toInt();
        }
        return out;
    }

    QStringList error_messages() const
    {
        QStringList out;
        for (const QList<QVariant> &args : *errors) {
            out << args.at(0).toString();
        }
        return out;
    }

    QString folder() const { return spooler->output_folder(PRINTER); }

    // Only differences from this start value matter, as idle time and error throttling both
    // compare two readings.
    double now = 1000.0;
    km::PrintQueue queue;
    std::shared_ptr<VirtualPrinterSpooler> spooler;
    std::unique_ptr<PrinterThread> worker;
    std::unique_ptr<QSignalSpy> completed;
    std::unique_ptr<QSignalSpy> errors;
};

// Dark pixels of a page inside the printable area's box (x0, y0, x1, y1), in page pixels.
int dark_pixels(const QImage &page, double x0, double y0, double x1, double y1)
{
    int n = 0;
    // The box is cut to the page, so a box that reaches over an edge is allowed. Fractions are
    // dropped and the right and bottom ends are left out.
    for (int y = std::max(0, int(y0)); y < std::min(page.height(), int(y1)); ++y) {
        for (int x = std::max(0, int(x0)); x < std::min(page.width(), int(x1)); ++x) {
            // Text edges are smoothed to grey, so anything darker than the middle of the scale
            // counts as ink.
            n += qGray(page.pixel(x, y)) < 128 ? 1 : 0;
        }
    }
    return n;
}

TEST_F(Worker, ThreeCopiesMakeOneDocumentWhosePagesMatchTheRecordedLayout)
{
    print(QStringLiteral("123"), 3);
    EXPECT_EQ(completed_copies(), QList<int>{3});
    EXPECT_TRUE(errors->isEmpty());
    EXPECT_EQ(worker->pages_done(), 3);
    // Copies are pages of a single document: one StartDoc for three pages.
    EXPECT_EQ(calls(QStringLiteral("StartDoc Kemri Label")), 1);
    // Every drawing object made for the pages must have been released by the end of the job.
    EXPECT_EQ(spooler->live_objects(), 0);

    const QList<QJsonObject> docs = manifests(folder());
    ASSERT_EQ(docs.size(), 1);
    EXPECT_EQ(docs[0][QStringLiteral("document")].toString(), QStringLiteral("Kemri Label"));
    const QJsonArray pages = docs[0][QStringLiteral("pages")].toArray();
    ASSERT_EQ(pages.size(), 3);

    // The same label on the recording canvas: 455x303 dots, drawn 8 dots down (top margin).
    km::DryRunCanvas recorder;
    km::PrintSettings st;
    st.printer_name = PRINTER;
    st.label_size = QStringLiteral("58x40");
    recorder.begin_page();
    // At 203 dpi the label is 463x319 dots. Taking 8 dots off the right and 8 each off the top and
    // bottom leaves 455x303. The recorder draws without the top margin, so its y values need 8
    // added before they are compared with the page.
    km::draw_label(recorder, km::Geometry(455, 303, 203, 203), st, QStringLiteral("123"));
    const double dy = 8;
    int text_ops = 0;
    for (const QJsonValue &p : pages) {
        const QImage page(folder() + QLatin1Char('/') + p[QStringLiteral("file")].toString());
        ASSERT_EQ(page.size(), QSize(464, 320));
        // Every recorded text shows ink where the layout put it, and the page has no ink
        // outside the recorded boxes (widened by the difference between the measuring fonts).
        QImage covered(page.size(), QImage::Format_Grayscale8);
        // The mask starts at 0, meaning no ink expected. The loop below sets 255 wherever a
        // recorded text or line may leave some.
        covered.fill(0);
        for (const km::CanvasOp &op : recorder.ops) {
            if (const auto *t = std::get_if<km::TextOp>(&op)) {
                ++text_ops;
                const double w = t->box.right - t->box.left;
                const double h = t->box.bottom - t->box.top;
                const double cx = (t->box.left + t->box.right) / 2;
                const double cy = (t->box.top + t->box.bottom) / 2 + dy;
                // The probe covers the middle half of the box in width and in height, so ink that
                // merely touches an edge of the box does not pass for the text being in place.
                EXPECT_GT(dark_pixels(page, cx - w / 4, cy - h / 4, cx + w / 4, cy + h / 4), 0)
                    << t->text.toStdString();
                // The allowance grows with the box: one 100 dots wide is widened by 19 on each
                // side, 15 for its size and 4 fixed.
                const double mx = 0.15 * w + 4;
                const double my = 0.15 * h + 4;
                for (int y = std::max(0, int(t->box.top + dy - my));
                     y < std::min(page.height(), int(t->box.bottom + dy + my)); ++y) {
                    for (int x = std::max(0, int(t->box.left - mx));
                         x < std::min(page.width(), int(t->box.right + mx)); ++x) {
                        covered.setPixel(x, y, 255);
                    }
                }
            } else {
                const auto &l = std::get<km::LineOp>(op);
                const int r = l.t + 4;
                // A line may run in either direction, so min and max put its ends in order.
                // Otherwise a line drawn from right to left would mark nothing.
                for (int y = int(std::min(l.p[1], l.p[3]) + dy) - r;
                     y <= int(std::max(l.p[1], l.p[3]) + dy) + r; ++y) {
                    for (int x = int(std::min(l.p[0], l.p[2])) - r;
                         x <= int(std::max(l.p[0], l.p[2])) + r; ++x) {
                        // Unlike the text loops, these bounds are not cut to the page, so points
                        // outside the mask have to be skipped here.
                        if (covered.valid(x, y)) {
                            covered.setPixel(x, y, 255);
                        }
                    }
                }
            }
        }
        int stray = 0;
        for (int y = 0; y < page.height(); ++y) {
            for (int x = 0; x < page.width(); ++x) {
                // Dark on the page while the mask is still 0 means ink where nothing was drawn on
                // the recorder. One such pixel fails the page.
                stray += (qGray(page.pixel(x, y)) < 128 && qGray(covered.pixel(x, y)) == 0) ? 1 : 0;
            }
        }
        EXPECT_EQ(stray, 0);
    }
    // Without this, a recorder that noted no text would leave the checks for ink at each text
    // unused.
    EXPECT_GT(text_ops, 0);
}

TEST_F(Worker, CopiesAreConvertedToAtLeastOne)
{
    const std::pair<QVariant, int> cases[] = {{QVariant(QStringLiteral("3")), 3},
                                              {QVariant(QStringLiteral("2.5")), 1},
                                              {QVariant(2.9), 2},
                                              {QVariant(0), 1},
                                              {QVariant(-4), 1},
                                              {QVariant(), 1}};
    // The six jobs ask for 3, 1, 2, 1, 1 and 1 pages, nine in all, so the page count shows that
    // the converted number is what is printed and not just what is reported.
    int total_pages = 0;
    QList<int> expected;
    for (const auto &[copies, pages] : cases) {
        print(QStringLiteral("7"), copies);
        total_pages += pages;
        expected << pages;
    }
    EXPECT_EQ(completed_copies(), expected);
    EXPECT_EQ(calls(QStringLiteral("StartPage")), total_pages);
    // One document for each job, whatever its copies.
    EXPECT_EQ(manifests(folder()).size(), 6);
}

TEST_F(Worker, ReloadClosesThePrinterOtherTextsAreDropped)
{
    worker->process_item(km::RELOAD_SETTINGS); // nothing open: nothing happens
    print();
    EXPECT_TRUE(worker->context_open());
    EXPECT_EQ(worker->context_printer(), PRINTER);
    // The message is compared exactly: other letter case or a trailing space makes it a different
    // text. Even "42" is dropped, because a bare text is never taken as a job.
    for (const char *other : {"reload_settings", "RELOAD_SETTINGS ", "", "42"}) {
        worker->process_item(QString::fromLatin1(other));
        EXPECT_TRUE(worker->context_open()) << other;
    }
    worker->process_item(km::RELOAD_SETTINGS);
    EXPECT_FALSE(worker->context_open());
    EXPECT_EQ(spooler->open_contexts(), 0);
    EXPECT_EQ(spooler->open_handles(), 0);
    print();
    // The clock has not moved, so the idle rule cannot have closed the printer. The second opening
    // comes from the reload alone.
    EXPECT_EQ(calls(QStringLiteral("OpenPrinter")), 2);
    EXPECT_EQ(completed->size(), 2);
    EXPECT_TRUE(errors->isEmpty());
    EXPECT_TRUE(entries_starting(QStringLiteral("[PRINT ERROR]")).isEmpty());
}

TEST_F(Worker, SettingsErrorsAreNotRetried)
{
    remove_setting(QStringLiteral("printer"));
    print();
    remove_setting(QStringLiteral("label_size"));
    set_setting(QStringLiteral("printer"), PRINTER);
    // Both failures give the same text, and a repeated text is held back for a while. Twenty
    // seconds is enough for the second one to be shown.
    now += 20;
    print();
    // Both settings are checked before the printer is touched, so a job that cannot be printed
    // never opens it.
    EXPECT_EQ(calls(QStringLiteral("OpenPrinter")), 0);
    EXPECT_EQ(error_messages(), (QStringList{NOT_CHOSEN, NOT_CHOSEN}));
    EXPECT_EQ(entries_starting(QStringLiteral("[PRINT ERROR] ")),
              (QStringList{QStringLiteral("[PRINT ERROR] ") + NOT_CHOSEN,
                           QStringLiteral("[PRINT ERROR] ") + NOT_CHOSEN}));

    // A size neither the settings nor the driver give: the printer stays open.
    VirtualFaults silent;
    silent.unreported_caps = {8, 10, 110, 111};
    spooler->set_faults(PRINTER, silent);
    set_setting(QStringLiteral("label_size"), QStringLiteral("58.5x40"));
    print();
    EXPECT_EQ(error_messages().last(),
              QStringLiteral("Ошибка печати: Не удалось определить размер этикетки: «58.5x40»."));
    // The jobs above failed before any opening, so this single call belongs to the last one. It
    // shows that an unusable size is not tried a second time either, and the open context is kept
    // for the next job.
    EXPECT_EQ(calls(QStringLiteral("OpenPrinter")), 1);
    EXPECT_EQ(calls(QStringLiteral("StartDoc")), 0);
    EXPECT_TRUE(worker->context_open());
    EXPECT_TRUE(completed->isEmpty());
}

TEST_F(Worker, FaultRulesAndTheRetryRule)
{
    const QString device = QStringLiteral("устройство не отвечает.");
    // One row sets one fault and states what must follow from it. The member pointer picks the
    // fault counter, so all rows share the same loop.
    struct Case
    {
        const char *what;
        int VirtualFaults::*rule;
        // Which call of that kind fails, counted from 1. The calls after it succeed again, which
        // is what lets a second attempt print.
        int fail_at;
        int copies;
        bool printed;
        int attempts; // StartDoc calls
        int aborts;
        QString error; // after "Ошибка печати: "
    };
    // A job is tried again only while none of its pages has ended. If page 1 of 3 fails, nothing
    // has come out and a new document prints all three. If page 2 fails, page 1 is already out and
    // a second attempt would print it twice, so the error is reported. EndDoc comes after all
    // pages and is not repeated. A failed StartDoc leaves no document open, hence no AbortDoc,
    // while every later failure aborts once.
    const Case cases[] = {
        {"StartDoc fails once", &VirtualFaults::fail_start_doc, 1, 3, true, 2, 0, {}},
        {"first page start fails", &VirtualFaults::fail_start_page, 1, 3, true, 2, 1, {}},
        {"first page end fails", &VirtualFaults::fail_end_page, 1, 3, true, 2, 1, {}},
        {"second page fails", &VirtualFaults::fail_start_page, 2, 3, false, 1, 1,
         QStringLiteral("(87, StartPage: ") + device + QLatin1Char(')')},
        {"third page end fails", &VirtualFaults::fail_end_page, 3, 3, false, 1, 1,
         QStringLiteral("(87, EndPage: ") + device + QLatin1Char(')')},
        {"EndDoc fails", &VirtualFaults::fail_end_doc, 1, 2, false, 1, 1,
         QStringLiteral("(87, EndDoc: ") + device + QLatin1Char(')')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        VirtualFaults faults;
        faults.*(c.rule) = c.fail_at;
        spooler->set_faults(PRINTER, faults);
        spooler->clear_call_log();
        completed->clear();
        errors->clear();
        // Documents from earlier rows stay in the folder, so each row compares with the count
        // before it.
        const int docs_before = manifests(folder()).size();
        now += 100; // a distinct error text is never throttled, but keep the cases apart

        print(QStringLiteral("5"), c.copies);

        EXPECT_EQ(calls(QStringLiteral("StartDoc")), c.attempts);
        EXPECT_EQ(calls(QStringLiteral("AbortDoc")), c.aborts);
        EXPECT_EQ(manifests(folder()).size(), docs_before + (c.printed ? 1 : 0));
        EXPECT_EQ(spooler->live_objects(), 0);
        if (c.printed) {
            EXPECT_EQ(completed_copies(), QList<int>{c.copies});
            EXPECT_TRUE(errors->isEmpty());
            // Each attempt opened the printer: the idle rule before the first, the
            // failure's close before the second.
            EXPECT_EQ(calls(QStringLiteral("OpenPrinter")), 2);
        } else {
            EXPECT_TRUE(completed->isEmpty());
            EXPECT_EQ(error_messages(), QStringList{QStringLiteral("Ошибка печати: ") + c.error});
            // A failure closes the printer, so the next job starts with a fresh opening instead of
            // the state the failure left.
            EXPECT_FALSE(worker->context_open());
        }
    }
    // The log is not cleared between rows. Three entries in all means that the rows which
    // succeeded at the second attempt wrote no error for the first.
    EXPECT_EQ(entries_starting(QStringLiteral("[PRINT ERROR] ")).size(), 3);
}

// A settings file edited by hand: texts with commas and no quotes, which the store hands back as
// lists. The worker reads each as the start check does, so the job prints on that printer.
TEST_F(Worker, HandEditedTextsWithCommasReadAsTheirText)
{
    VirtualPrinterConfig comma;
    comma.name = QStringLiteral("Label, USB");
    comma.output_folder = km::test::data_file(QStringLiteral("printed_comma"));
    spooler = std::make_shared<VirtualPrinterSpooler>(QList<VirtualPrinterConfig>{comma});
    // The worker holds the spooler it was built with, so a new spooler needs a new worker, and the
    // error spy has to follow it. The completion spy does not, and this case checks the written
    // document instead.
    worker = std::make_unique<PrinterThread>(queue, spooler, [this] { return now; });
    errors = std::make_unique<QSignalSpy>(worker.get(), &PrinterThread::error_occurred);
    QFile ini(km::get_app_path(QStringLiteral("settings.ini")));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Written as raw text on purpose: the settings class would put quotes around a value with
    // commas, and the reading of unquoted ones would not be tested.
    ini.write("[General]\nprinter=Label, USB\nlabel_size=58x40, old\n"
              "footer_custom_text=Склад 1, ряд 2\nprint_template=Стандартная, копия\n"
              "font_family=DejaVu Sans, Bold\n");
    ini.close();

    const km::PrintSettings st = PrinterThread::load_settings();
    EXPECT_EQ(st.printer_name, QStringLiteral("Label, USB"));
    EXPECT_EQ(st.label_size, QStringLiteral("58x40, old"));
    EXPECT_EQ(st.footer_custom_text, QStringLiteral("Склад 1, ряд 2"));
    EXPECT_EQ(st.template_name, QStringLiteral("Стандартная, копия"));
    EXPECT_EQ(st.font_family, QStringLiteral("DejaVu Sans, Bold"));

    ASSERT_TRUE(ini.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // For the printing step only the printer's name keeps its comma. The label size is plain, and
    // the other settings fall back to their defaults.
    ini.write("[General]\nprinter=Label, USB\nlabel_size=58x40\n");
    ini.close();
    print();
    EXPECT_EQ(error_messages(), QStringList());
    EXPECT_EQ(QDir(spooler->output_folder(comma.name)).entryList({QStringLiteral("*.json")}).size(),
              1);
}

// The failure's text stands in one pair of brackets after the advice, whether or not it brings
// its own.
TEST_F(Worker, OpenFailureNamesItsCauseInOnePairOfBrackets)
{
    // Fails with an ordinary exception, whose text has no brackets of its own. The spooler's own
    // errors read "(1801, ...)" and already have them, as the missing printer case shows.
    class PlainFailure final : public VirtualPrinterSpooler
    {
    public:
        using VirtualPrinterSpooler::VirtualPrinterSpooler;
        void create_printer_dc(km::platform::DeviceContext, const QString &) override
        {
            throw std::runtime_error("нет связи");
        }
    };
    VirtualPrinterConfig c;
    c.output_folder = km::test::data_file(QStringLiteral("printed"));
    spooler = std::make_shared<PlainFailure>(QList<VirtualPrinterConfig>{c});
    worker = std::make_unique<PrinterThread>(queue, spooler, [this] { return now; });
    errors = std::make_unique<QSignalSpy>(worker.get(), &PrinterThread::error_occurred);
    print();
    EXPECT_EQ(error_messages(),
              QStringList{QStringLiteral("Ошибка печати: Принтер не инициализирован. Проверьте "
                                         "кабель, питание и настройки. (нет связи)")});
    // The failure comes while the device context is being made, so a printer handle taken by then
    // has to be given back.
    EXPECT_EQ(spooler->open_handles(), 0);
}

TEST_F(Worker, MissingPrinterFailsBothAttempts)
{
    VirtualFaults missing;
    missing.missing = true;
    spooler->set_faults(PRINTER, missing);
    print();
    // No page came out, so the job is tried twice. The user is told once, after the second
    // failure.
    EXPECT_EQ(calls(QStringLiteral("OpenPrinter")), 2);
    EXPECT_EQ(error_messages(),
              QStringList{QStringLiteral("Ошибка печати: Принтер не инициализирован. Проверьте "
                                         "кабель, питание и настройки. (1801, Недопустимое имя "
                                         "принтера.)")});
    EXPECT_FALSE(worker->context_open());
    // The remembered name is cleared together with the context, so a failed opening is not taken
    // for an open printer.
    EXPECT_EQ(worker->context_printer(), QString());
    EXPECT_EQ(spooler->open_handles(), 0);
    EXPECT_EQ(spooler->open_contexts(), 0);
}

TEST_F(Worker, ErrorSignalIsThrottledPerTextTheLogIsNot)
{
    remove_setting(QStringLiteral("printer"));
    QList<double> emitted_at;
    QObject context;
    QObject::connect(worker.get(), &PrinterThread::error_occurred, &context,
                     [&emitted_at, this] { emitted_at << now - 1000.0; });
    // Five equal failures, ten seconds apart. Those at 10 and 30 are held back and those at 20 and
    // 40 are shown, so the wait counts from the last message shown. Counted from the last failure,
    // which is always ten seconds back, the one at 20 would be held back as well.
    for (int t = 0; t <= 40; t += 10) {
        now = 1000.0 + t;
        print();
    }
    EXPECT_EQ(emitted_at, (QList<double>{0, 20, 40}));
    // Each failure is logged, including the two that were not shown.
    EXPECT_EQ(entries_starting(QStringLiteral("[PRINT ERROR] ")).size(), 5);

    // Errors A, B, A within 15 seconds: each is shown, B becoming the remembered text.
    errors->clear();
    // Far enough from the first part that its last message no longer holds this one back.
    now = 2000.0;
    print();
    set_setting(QStringLiteral("printer"), PRINTER);
    set_setting(QStringLiteral("label_size"), QStringLiteral("0x0"));
    print();
    // The clock has not moved since the first of the three, yet this text is shown again: only the
    // latest text is remembered, and the size error has replaced it.
    remove_setting(QStringLiteral("printer"));
    print();
    EXPECT_EQ(
        error_messages(),
        (QStringList{NOT_CHOSEN,
                     QStringLiteral("Ошибка печати: Слишком маленький размер этикетки: 0x0 точек."),
                     NOT_CHOSEN}));
}

TEST_F(Worker, PrinterIsReopenedAfterMoreThanFiveIdleSeconds)
{
    print();
    now += 3;
    print();
    // Idle time counts from the previous job: 3 and then 5 seconds make 8 since the first print,
    // and the printer still stays open. Exactly 5.0 is not yet more than five, while 5.001 below
    // is.
    now += 5.0;
    print();
    EXPECT_EQ(calls(QStringLiteral("OpenPrinter")), 1);
    now += 5.001;
    print();
    EXPECT_EQ(calls(QStringLiteral("OpenPrinter")), 2);
    EXPECT_EQ(calls(QStringLiteral("DeleteDC")), 1);

    // Another printer closes the old context; the passport follows the change.
    set_setting(QStringLiteral("printer"), SECOND);
    print();
    EXPECT_EQ(worker->context_printer(), SECOND);
    // The first printer's context was closed before the second was opened, so one is left and not
    // two.
    EXPECT_EQ(spooler->open_contexts(), 1);
    EXPECT_EQ(manifests(spooler->output_folder(SECOND)).size(), 1);
    EXPECT_EQ(completed->size(), 5);

    // A name that differs only in letter case is another name to the worker, yet the
    // spooler opens the same printer by it.
    set_setting(QStringLiteral("printer"), SECOND.toUpper());
    print();
    EXPECT_EQ(worker->context_printer(), SECOND.toUpper());
    // Two openings of the first printer, one of the second and one under the capital-letter name.
    // The clock stood still for the last two, so the changed name alone caused them.
    EXPECT_EQ(calls(QStringLiteral("OpenPrinter")), 4);
    EXPECT_EQ(manifests(spooler->output_folder(SECOND)).size(), 2);
    EXPECT_EQ(completed->size(), 6);
    EXPECT_TRUE(errors->isEmpty());
}

TEST_F(Worker, PageImageSizeComesFromTheDeviceNotFromTheLabelSize)
{
    // At 203 dpi this label would be 15984 dots a side. The page image must keep the 464x320 of
    // the device, so a large size in the settings cannot make it grow.
    set_setting(QStringLiteral("label_size"), QStringLiteral("2000x2000"));
    print(QStringLiteral("8"));
    EXPECT_EQ(completed->size(), 1);
    const QList<QJsonObject> docs = manifests(folder());
    ASSERT_EQ(docs.size(), 1);
    const QJsonObject page = docs[0][QStringLiteral("pages")].toArray()[0].toObject();
    EXPECT_EQ(page[QStringLiteral("width")].toInt(), 464);
    EXPECT_EQ(page[QStringLiteral("height")].toInt(), 320);
}

// A printer whose first document start waits until the test lets it go on.
class GatedSpooler final : public VirtualPrinterSpooler
{
public:
    using VirtualPrinterSpooler::VirtualPrinterSpooler;
    // Reports that the worker has reached its first document, then holds it there. The test can
    // then act at a known point inside a job instead of relying on timing.
    int start_doc(km::platform::DeviceContext dc, const QString &name) override
    {
        // A promise can be fulfilled only once, and a second set_value would throw, so later
        // documents go straight through. Only the thread that prints touches this flag.
        if (!gated_) {
            gated_ = true;
            entered.set_value();
            release.get_future().wait();
        }
        return VirtualPrinterSpooler::start_doc(dc, name);
    }
    std::promise<void> entered;
    std::promise<void> release;

private:
    bool gated_ = false;
};

TEST(WorkerStop, FinishesTheJobInHandAndLeavesTheQueuedOnes)
{
    VirtualPrinterConfig c;
    c.output_folder = km::test::data_file(QStringLiteral("printed"));
    auto spooler = std::make_shared<GatedSpooler>(QList<VirtualPrinterConfig>{c});
    km::PrintQueue queue;
    PrinterThread worker(queue, spooler);
    QSignalSpy completed(&worker, &PrinterThread::print_completed);
    set_setting(QStringLiteral("printer"), PRINTER);
    set_setting(QStringLiteral("label_size"), QStringLiteral("58x40"));
    // All five jobs are queued before the worker starts, so the number left at the end depends
    // only on when it stops.
    for (int i = 0; i < 5; ++i) {
        queue.put(PrintJob(QString::number(i), 2));
    }
    worker.start();
    // Once this returns, the first job has been taken and is waiting inside StartDoc. Without it,
    // the stop could arrive before any job was in hand, and nothing would be printed.
    spooler->entered.get_future().wait();
    worker.request_stop();
    // Let go only after the stop was requested, so the worker finds the request when the job ends
    // and takes no second one.
    spooler->release.set_value();
    worker.wait();
    // The spy records on the worker's thread, so it is read only after the wait has ended that
    // thread.
    ASSERT_EQ(completed.size(), 1);
    EXPECT_EQ(completed.at(0).at(0).toInt(), 2);
    EXPECT_EQ(queue.size(), 4);
    // The worker closes its printer when it leaves the loop, even though jobs are still queued.
    EXPECT_EQ(spooler->open_contexts(), 0);
}

TEST_F(Worker, StopBeforeTheLoopBeginsStillEndsIt)
{
    worker->start();
    // The new thread may not have reached its loop yet. A stop requested this early must be kept
    // and not reset when the loop begins, or the wait for the thread would never end.
    worker->stop();
    EXPECT_TRUE(worker->isFinished());
}

TEST_F(Worker, PassportOnEachChangeOfTheConfiguration)
{
    print();
    print();
    // Neither the template nor the offset brings a new passport by itself: the third print adds
    // none, and the second passport already shows 40x30. The new values appear in it because a
    // passport takes the settings of the moment.
    set_setting(QStringLiteral("print_template"), QStringLiteral("С номером ШК и датой"));
    set_setting(QStringLiteral("offset_x"), QStringLiteral("-3"));
    print();
    set_setting(QStringLiteral("label_size"), QStringLiteral("40x30"));
    print();
    const QStringList passports = entries_starting(QStringLiteral("=== PRINTER PASSPORT ==="));
    ASSERT_EQ(passports.size(), 2);
    const QStringList first = passports[0].split(QLatin1Char('\n'));
    // Twelve lines mean no warning: the label's 463x319 is within a tenth of the driver's 464x320.
    ASSERT_EQ(first.size(), 12);
    EXPECT_EQ(first[1], QStringLiteral("Принтер:        Virtual Label Printer | драйвер: Virtual "
                                       "Label Driver | порт: FILE:"));
    EXPECT_EQ(first[3], QStringLiteral("Область печати: 464x320 точек (58.1x40.0 мм)"));
    EXPECT_EQ(first[6], QStringLiteral("Бумага (настройки драйвера): 58x40 мм, код 256, поворот "
                                       "1, масштаб 100%"));
    EXPECT_EQ(first[7],
              QStringLiteral("В программе:    58x40 -> 455x303 точек | размер взят: настройки "
                             "программы (463x319); поля в точках: слева 0, справа 8, "
                             "сверху/снизу 8, макет 455x303; поправка на непечатаемое поле: выкл"));
    EXPECT_EQ(first[8], QStringLiteral("Шаблон: Стандартная | смещение X=0, Y=0"));
    const QStringList second = passports[1].split(QLatin1Char('\n'));
    // At 203 dpi 40x30 mm is 319x239 dots, far from the driver's 464x320, so the warning adds a
    // line. The margins take 8 from the width and 16 from the height, which gives the 311x223
    // below.
    ASSERT_EQ(second.size(), 13);
    EXPECT_TRUE(second[7].startsWith(QStringLiteral("В программе:    40x30 -> 311x223 точек")));
    EXPECT_EQ(second[8], QStringLiteral("Шаблон: С номером ШК и датой | смещение X=-3, Y=0"));
    EXPECT_EQ(second[11], QStringLiteral("!!! ВНИМАНИЕ: размер бумаги в драйвере не совпадает с "
                                         "размером, выбранным в программе."));
}

TEST_F(Worker, SettingsAreReadAfreshWithTheirDefaults)
{
    // Stored texts are read as decimal whole numbers. Spaces around them and a leading zero are
    // accepted, so "0700" is 700. A minus sign is kept and the value is not forced into a range.
    // Texts such as "abc" and the empty one give the default of 900.
    const std::pair<const char *, int> ints[] = {{"abc", 900},   {"900.0", 900}, {"", 900},
                                                 {" 700 ", 700}, {"0700", 700},  {"9e2", 900},
                                                 {"0x384", 900}, {" -12 ", -12}};
    for (const auto &[stored, expected] : ints) {
        set_setting(QStringLiteral("main_font_weight"), QString::fromLatin1(stored));
        EXPECT_EQ(PrinterThread::load_settings().main_weight, expected) << stored;
    }
    // For the template and the font an empty text counts as not set, so the default names come
    // back instead of an empty one.
    set_setting(QStringLiteral("print_template"), QString());
    set_setting(QStringLiteral("font_family"), QString());
    // Not a whole number, so the default of 6 is used and the value is not rounded to 2 or 3.
    set_setting(QStringLiteral("footer_line_thickness"), QStringLiteral("2.5"));
    set_setting(QStringLiteral("offset_x"), QStringLiteral("-12"));
    set_setting(QStringLiteral("footer_line_enabled"), QStringLiteral("true"));
    set_setting(QStringLiteral("footer_custom_text"), QStringLiteral("Привет"));
    const km::PrintSettings st = PrinterThread::load_settings();
    EXPECT_EQ(st.template_name, QStringLiteral("Стандартная"));
    EXPECT_EQ(st.font_family, QStringLiteral("Arial"));
    EXPECT_EQ(st.footer_line_thickness, 6);
    EXPECT_EQ(st.offset_x, -12);
    EXPECT_EQ(st.offset_y, 0);
    EXPECT_TRUE(st.footer_line);
    EXPECT_FALSE(st.footer_text);
    EXPECT_EQ(st.footer_custom_text, QStringLiteral("Привет"));
    // This key was never written, and neither were offset_y and the footer text switch above: each
    // has a default of its own.
    EXPECT_EQ(st.footer_weight, 800);

    // Defaults stand in for missing or unreadable keys only. With the whole file gone, reading the
    // settings is an error, so nothing is printed from defaults alone.
    QFile::remove(km::test::data_file(QStringLiteral("settings.ini")));
    EXPECT_THROW(PrinterThread::load_settings(), km::ConfigError);
}

TEST_F(Worker, ErrorEscapingTheJobIsReportedAndTheLoopGoesOn)
{
    QObject context;
    bool thrown = false;
    // Sender and receiver share the test's thread, so this runs inside the worker's emit and its
    // exception passes up through the worker's code. It throws only once, which leaves the second
    // job undisturbed.
    QObject::connect(worker.get(), &PrinterThread::print_completed, &context, [&thrown] {
        if (!thrown) {
            thrown = true;
            throw std::runtime_error("receiver failed");
        }
    });
    print();
    // The message has a different beginning from "Ошибка печати", because the job itself had
    // already printed when this failure came.
    EXPECT_EQ(error_messages(),
              QStringList{QStringLiteral("Сбой в фоновом потоке печати: receiver failed")});
    EXPECT_EQ(calls(QStringLiteral("StartDoc")), 1); // printed once, not retried
    EXPECT_FALSE(worker->context_open());
    print();
    // The fixture's spy was connected before the throwing receiver and is called first, so it has
    // counted the first signal as well.
    EXPECT_EQ(completed->size(), 2);
}

TEST_F(Worker, RunsOnItsThreadUntilStopped)
{
    QObject context;
    QList<int> delivered;
    // The context object lives on the test's thread while the signal comes from the worker's, so
    // the call is queued and runs in the test's event loop. The list is therefore used by one
    // thread only, and the wait below has to process events for it to fill.
    QObject::connect(worker.get(), &PrinterThread::print_completed, &context,
                     [&delivered](int copies) { delivered << copies; });
    worker->start();
    queue.put(PrintJob(QStringLiteral("1")));
    queue.put(km::RELOAD_SETTINGS);
    queue.put(PrintJob(QStringLiteral("2"), 2));
    EXPECT_TRUE(QTest::qWaitFor([&] { return delivered.size() >= 2; }, km::test::scaled_ms(10000)));
    worker->stop();
    EXPECT_TRUE(worker->isFinished());
    EXPECT_EQ(delivered, (QList<int>{1, 2}));
    // The clock stands still during the run, so the second opening is the effect of the reload
    // message, handled in its turn between the two jobs.
    EXPECT_EQ(calls(QStringLiteral("OpenPrinter")), 2);
    EXPECT_EQ(spooler->open_contexts(), 0);
    EXPECT_EQ(spooler->open_handles(), 0);
}

TEST_F(Worker, SleepsWhileIdleAndStopsAtOnce)
{
    worker->start();
    // Waits until a switch count can be read for the worker's thread; before that there is no base
    // to compare with.
    ASSERT_TRUE(QTest::qWaitFor(
        [] { return km::test::thread_switches(QStringLiteral("PrinterThread")) >= 0; },
        km::test::scaled_ms(5000)));
    const qint64 before = km::test::thread_switches(QStringLiteral("PrinterThread"));
    // A stretch of idle time in which a periodic wait would wake it twice or more.
    QTest::qWait(1200);
    // A wait that woke every 500 ms would add two switches in this time. One is allowed, which
    // leaves room for the worker still settling into its wait when the base was read.
    EXPECT_LE(km::test::thread_switches(QStringLiteral("PrinterThread")) - before, 1);
    worker->stop();
    // No job or message was put in the queue, so the stop itself has to wake the sleeping worker.
    EXPECT_TRUE(worker->isFinished());
}

// A driver whose printer information cannot be read.
class UnreadableInfoSpooler final : public VirtualPrinterSpooler
{
public:
    using VirtualPrinterSpooler::VirtualPrinterSpooler;
    km::platform::PrinterInfo2 get_printer(km::platform::PrinterHandle) override
    {
        // The code and the text appear in the passport as "(5, ...)", which is how a spooler error
        // writes itself.
        throw km::platform::SpoolerError(5, QStringLiteral("Отказано в доступе."));
    }
};

TEST(WorkerPassport, UnreadablePrinterInformationStillGivesThePassport)
{
    VirtualPrinterConfig c;
    c.output_folder = km::test::data_file(QStringLiteral("printed"));
    km::PrintQueue queue;
    // The thread is never started: the job runs directly on the test's thread, with a clock that
    // always gives the same time.
    PrinterThread worker(queue,
                         std::make_shared<UnreadableInfoSpooler>(QList<VirtualPrinterConfig>{c}),
                         [] { return 1.0; });
    QSignalSpy completed(&worker, &PrinterThread::print_completed);
    set_setting(QStringLiteral("printer"), PRINTER);
    set_setting(QStringLiteral("label_size"), QStringLiteral("58x40"));
    worker.process_item(PrintJob(QStringLiteral("1")));
    // The passport is only information, so failing to read the printer's details must not stop the
    // job.
    EXPECT_EQ(completed.size(), 1);
    const QStringList passports = entries_starting(QStringLiteral("=== PRINTER PASSPORT ==="));
    ASSERT_EQ(passports.size(), 1);
    const QStringList lines = passports[0].split(QLatin1Char('\n'));
    // Driver and port both come from the information that could not be read, so each shows a
    // question mark. The name is known from the settings.
    EXPECT_EQ(lines[1],
              QStringLiteral("Принтер:        Virtual Label Printer | драйвер: ? | порт: ?"));
    // The doubled brackets are expected: the passport puts its own pair around the cause, and the
    // error text brings another.
    EXPECT_EQ(lines[6], QStringLiteral("Бумага (настройки драйвера): не прочитано ((5, Отказано в "
                                       "доступе.))"));
}

} // namespace
