// The real program printing on CUPS queues of a private CUPS server: a browser post becomes a
// label that arrives at the printer dot for dot as the virtual printer draws the same label.

#include "tests/robust/kmzd_run.h"

#include "tests/support/cups_bed.h"
#include "tests/support/required_tools.h"
#include "tests/support/test_env.h"

#include <QDir>
#include <QImage>

#include <functional>

namespace km::robust {
namespace {

struct QueueKind
{
    const char *name;
    bool driver; // CUPS's EPL2 label driver writing to a file, else IPP Everywhere
};

void PrintTo(const QueueKind &c, std::ostream *os)
{
    *os << c.name;
}

// The program's run with a private CUPS server.
class CupsPrintErrors : public KmzdTest
{
protected:
    void SetUp() override
    {
        KmzdTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        QString why;
        bed_ = test::CupsBed::start(&why);
        if (!bed_) {
            KM_SKIP_OR_FAIL_UNDER_CI(why.toStdString());
        }
    }

    std::unique_ptr<test::CupsBed> bed_;
};

class CupsPrinting : public CupsPrintErrors, public testing::WithParamInterface<QueueKind>
{
};

int differing_dots(const QImage &a, const QImage &b)
{
    if (a.size() != b.size()) {
        return -1;
    }
    int n = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            n += (qGray(a.pixel(x, y)) < 128) != (qGray(b.pixel(x, y)) < 128) ? 1 : 0;
        }
    }
    return n;
}

TEST_P(CupsPrinting, BrowserPostArrivesDotForDot)
{
    const QueueKind &kind = GetParam();
    const QString queue = QString::fromLatin1(kind.name);
    ASSERT_TRUE(kind.driver ? bed_->add_driver_queue(queue) : bed_->add_everywhere_queue(queue));
    write_settings({{QStringLiteral("printer"), queue},
                    {QStringLiteral("label_size"), QStringLiteral("58x40")}});
    ASSERT_TRUE(start()); // CUPS_SERVER, set by the bed, is handed on to the program
    ASSERT_TRUE(start_listening());
    ASSERT_EQ(post_number(QStringLiteral("12-345")), 200);

    QList<QImage> pages;
    ASSERT_TRUE(e2e::wait_until([&] {
        if (kind.driver) {
            pages = test::CupsBed::epl_pages(bed_->sink(queue), QSize(464, 320));
        } else if (!bed_->printer_documents().isEmpty()) {
            pages = test::CupsBed::pwg_pages(bed_->printer_documents().first());
        }
        return !pages.isEmpty();
    })) << log_messages().join(QLatin1Char('\n')).toStdString();
    ASSERT_EQ(pages.size(), 1);
    EXPECT_EQ(pages.first().size(), QSize(464, 320));
    const QString log = log_messages().join(QLatin1Char('\n'));
    EXPECT_FALSE(log.contains(QStringLiteral("[PRINT ERROR]"))) << log.toStdString();
    // The passport names the queue's driver and device (the log's lines after an entry's
    // first are in the program's echo).
    EXPECT_TRUE(output().contains(kind.driver ? QStringLiteral("драйвер: Zebra EPL2 Label Printer")
                                              : QStringLiteral("| порт: ipp://127.0.0.1:")))
        << output().right(3000).toStdString();

    // The same label on the virtual printer of the same label size and resolution.
    write_settings({{QStringLiteral("printer"), QStringLiteral("Virtual Label Printer")},
                    {QStringLiteral("label_size"), QStringLiteral("58x40")}});
    ASSERT_EQ(post_number(QStringLiteral("12-345")), 200);
    const QString folder = test::data_file(QStringLiteral("printed/Virtual Label Printer"));
    QStringList png;
    ASSERT_TRUE(e2e::wait_until([&] {
        png = QDir(folder).entryList({QStringLiteral("*.png")}, QDir::Files);
        return !png.isEmpty();
    }));
    const QImage reference(folder + QLatin1Char('/') + png.first());
    EXPECT_EQ(differing_dots(pages.first(), reference), 0);
    EXPECT_TRUE(close());
}

// What a user reads of each fault of a CUPS queue: the worker's sentences, then in brackets
// what happened in Russian, with no Windows number and no English of CUPS's. One run of the
// program meets the faults one after another.
TEST_F(CupsPrintErrors, EachFaultIsSaidInTheUsersWords)
{
    const QString queue = QStringLiteral("Label58");
    ASSERT_TRUE(bed_->add_everywhere_queue(queue));
    write_settings({{QStringLiteral("printer"), queue},
                    {QStringLiteral("label_size"), QStringLiteral("58x40")}});
    ASSERT_TRUE(start());
    ASSERT_TRUE(start_listening());
    const QString server = bed_->server();
    const QString not_ready = QStringLiteral("[PRINT ERROR] Ошибка печати: Принтер не "
                                             "инициализирован. Проверьте кабель, питание и "
                                             "настройки. (");
    const struct
    {
        const char *fault;
        std::function<bool()> make;
        QStringList errors; // any one of them
    } cases[] = {
        {"refusing with a reason",
         [&] {
             return bed_->run(QStringLiteral("cupsreject"),
                              {QStringLiteral("-r"), QStringLiteral("Кончились этикетки"), queue});
         },
         {QStringLiteral("[PRINT ERROR] Ошибка печати: (Очередь печати Label58 не принимает "
                         "задания: Кончились этикетки)")}},
        {"deleted",
         [&] {
             return bed_->run(QStringLiteral("lpadmin"), {QStringLiteral("-x"), queue});
         },
         {not_ready
          + QStringLiteral("Очереди печати Label58 нет на сервере CUPS (%1).)").arg(server)}},
        {"server stopped",
         [&] {
             if (!bed_->add_everywhere_queue(queue)) {
                 return false;
             }
             bed_->stop_server();
             return true;
         },
         {not_ready + QStringLiteral("Сервер печати CUPS (%1) недоступен.)").arg(server)}},
        {"server not answering",
         [&] {
             // Frozen once it has come back and answered again.
             if (!bed_->start_server()
                 || !bed_->run(QStringLiteral("lpstat"), {QStringLiteral("-p"), queue})) {
                 return false;
             }
             bed_->freeze_server(true);
             return true;
         },
         {not_ready + QStringLiteral("Сервер печати CUPS (%1) не ответил за 5 с.)").arg(server),
          not_ready
              + QStringLiteral("Очередь Label58: сервер печати CUPS (%1) не ответил за 5 с.)")
                    .arg(server)}},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(c.make()) << c.fault << "\n" << bed_->report().toStdString();
        const qsizetype before = log_messages().filter(QStringLiteral("[PRINT ERROR] ")).size();
        ASSERT_EQ(post_number(QStringLiteral("12-345")), 200) << c.fault;
        QStringList errors;
        EXPECT_TRUE(e2e::wait_until([&] {
            errors = log_messages().filter(QStringLiteral("[PRINT ERROR] ")).mid(before);
            return !errors.isEmpty();
        })) << c.fault;
        ASSERT_EQ(errors.size(), 1) << c.fault;
        EXPECT_TRUE(c.errors.contains(errors.first()))
            << c.fault << ": " << errors.first().toStdString();
        // The box with the same text; answered before the next fault brings its own.
        EXPECT_TRUE(e2e::wait_until([&] { return box_shown(PRINT_ERROR_TITLE); })) << c.fault;
        EXPECT_TRUE(dismiss(PRINT_ERROR_TITLE)) << c.fault;
    }
    bed_->freeze_server(false);
    EXPECT_TRUE(bed_->printer_documents().isEmpty());
    EXPECT_TRUE(close());
}

INSTANTIATE_TEST_SUITE_P(EachKindOfQueue,
                         CupsPrinting,
                         testing::Values(QueueKind{"label_ipp", false},
                                         QueueKind{"label_epl", true}),
                         [](const testing::TestParamInfo<QueueKind> &queue) {
                             return std::string(queue.param.name);
                         });

} // namespace
} // namespace km::robust
