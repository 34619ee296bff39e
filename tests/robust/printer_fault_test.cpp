// Printer faults injected while jobs run, one fault rule per case: a job that the retry saves
// is printed once, a job that cannot be saved is logged as a print error and shown in the
// print error box, and the jobs after it print normally. No label is lost silently.

#include "tests/robust/kmzd_run.h"

namespace km::robust {
namespace {

struct FaultCase
{
    const char *name;
    const char *rule;    // the line of the printer's declaration
    const char *printed; // of the numbers 1, 2, 3 posted one after another, in order
    int print_errors;    // "[PRINT ERROR] " lines
};

void PrintTo(const FaultCase &c, std::ostream *os)
{
    *os << c.name;
}

class PrinterFaults : public KmzdTest, public testing::WithParamInterface<FaultCase>
{
};

const QString PRINTER = QStringLiteral("Faulty Printer");

TEST_P(PrinterFaults, NoLabelLostSilently)
{
    const FaultCase &c = GetParam();
    declare_printers(QStringLiteral("[faulty]\nname=Faulty Printer\n") + QString::fromLatin1(c.rule)
                     + QLatin1Char('\n'));
    write_settings({{QStringLiteral("printer"), PRINTER},
                    {QStringLiteral("label_size"), QStringLiteral("58x40")}});
    ASSERT_TRUE(start());
    ASSERT_TRUE(start_listening()) << output().right(2000).toStdString();

    // One after another, as the pickup point's staff look orders up: each job is done (printed
    // or reported) before the next number comes.
    int outcomes = 0;
    for (const char *number : {"1", "2", "3"}) {
        ASSERT_EQ(post_number(QString::fromLatin1(number)), 200);
        ++outcomes;
        ASSERT_TRUE(e2e::wait_until([&] {
            const QString log = log_messages().join(QLatin1Char('\n'));
            return document_count(PRINTER) + log.count(QStringLiteral("[PRINT ERROR] "))
                   >= outcomes;
        })) << log_messages().join(QLatin1Char('\n')).toStdString();
    }

    EXPECT_EQ(printed_numbers(PRINTER).join(QString()), QString::fromLatin1(c.printed));
    const QStringList errors = log_messages().filter(QStringLiteral("[PRINT ERROR] "));
    EXPECT_EQ(errors.size(), c.print_errors) << errors.join(QLatin1Char('\n')).toStdString();
    if (c.print_errors > 0) {
        for (const QString &line : errors) {
            EXPECT_TRUE(line.startsWith(QStringLiteral("[PRINT ERROR] Ошибка печати: ")))
                << line.toStdString();
        }
        EXPECT_TRUE(e2e::wait_until([&] { return box_shown(PRINT_ERROR_TITLE); }));
    } else {
        EXPECT_FALSE(box_shown(PRINT_ERROR_TITLE));
    }
    // The program is still at work: a fourth number after the faults.
    EXPECT_EQ(post_number(QStringLiteral("4")), 200);
    EXPECT_TRUE(dismiss(PRINT_ERROR_TITLE));
    EXPECT_TRUE(close());
}

// A second attempt follows a failure before any page was finished, so the n-th call failing
// once costs nothing; a failure after the page (EndDoc) or on every attempt is reported.
INSTANTIATE_TEST_SUITE_P(
    EachRule,
    PrinterFaults,
    testing::Values(FaultCase{"StartDocFailsOnce", "fail_start_doc=2", "123", 0},
                    FaultCase{"StartPageFailsOnce", "fail_start_page=2", "123", 0},
                    FaultCase{"EndPageFailsOnce", "fail_end_page=2", "123", 0},
                    FaultCase{"EndDocFails", "fail_end_doc=2", "13", 1},
                    FaultCase{"PrinterMissing", "missing=true", "", 3},
                    FaultCase{"SlowPrinter", "delay_ms=150", "123", 0},
                    FaultCase{"CapabilitiesUnreported", "unreported_caps=88,90,110,111,112,113",
                              "123", 0}),
    [](const testing::TestParamInfo<FaultCase> &case_info) {
        return std::string(case_info.param.name);
    });

} // namespace
} // namespace km::robust
