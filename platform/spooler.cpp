#include "platform/spooler.h"

#include "platform/virtual_printer.h"

#include <mutex>

namespace km::platform {

SpoolerError::SpoolerError(int code, const QString &text, bool code_in_text)
    : std::runtime_error((code_in_text ? QStringLiteral("(%1, %2)").arg(code).arg(text)
                                       : QLatin1Char('(') + text + QLatin1Char(')'))
                             .toStdString())
    , code_(code)
{
}

QString SpoolerError::text() const
{
    return QString::fromStdString(what());
}

PrintSpooler::~PrintSpooler() = default;

namespace {
std::mutex spooler_mutex;
std::shared_ptr<PrintSpooler> current_spooler;
} // namespace

std::shared_ptr<PrintSpooler> shared_spooler()
{
    std::lock_guard<std::mutex> lock(spooler_mutex);
    // Also true after set_spooler was given null, which therefore brings back a new virtual
    // printer.
    if (!current_spooler) {
        current_spooler = std::make_shared<VirtualPrinterSpooler>();
    }
    return current_spooler;
}

PrintSpooler &spooler()
{
    return *shared_spooler();
}

void set_spooler(std::shared_ptr<PrintSpooler> spooler)
{
    std::lock_guard<std::mutex> lock(spooler_mutex);
    current_spooler = std::move(spooler);
}

} // namespace km::platform
