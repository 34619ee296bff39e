// The virtual printer's call log stays bounded however many labels the program prints, and
// keeps the latest calls.

#include "platform/virtual_printer.h"

#include <gtest/gtest.h>

namespace km::platform {
namespace {

TEST(VirtualPrinterCallLog, KeepsOnlyTheLatestCalls)
{
    VirtualPrinterSpooler spooler(QList<VirtualPrinterConfig>{VirtualPrinterConfig{}});
    for (int i = 0; i < 3 * VIRTUAL_CALL_LOG_LIMIT; ++i) {
        spooler.close_printer(spooler.open_printer(VIRTUAL_PRINTER_NAME));
    }
    const PrinterHandle last = spooler.open_printer(VIRTUAL_PRINTER_NAME);
    const QStringList log = spooler.call_log();
    EXPECT_LE(log.size(), VIRTUAL_CALL_LOG_LIMIT);
    EXPECT_GE(log.size(), VIRTUAL_CALL_LOG_LIMIT / 2);
    EXPECT_EQ(log.last(), QStringLiteral("OpenPrinter ") + VIRTUAL_PRINTER_NAME);
    spooler.close_printer(last);
    EXPECT_EQ(spooler.open_handles(), 0);
}

} // namespace
} // namespace km::platform
