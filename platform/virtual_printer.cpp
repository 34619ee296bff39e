/*
 * Presents declared printers through the spooler interface. Each configuration becomes one device,
 * which gives the raster model its page format, capabilities and fault hooks and writes finished
 * documents as files. The device list is filled by the constructor and only read afterwards, while
 * opening and closing printers changes the handle table. The methods reach both under the
 * spooler's mutex; each device's fault rules have a lock of their own, taken inside it where both
 * are needed.
 */
#include "platform/virtual_printer.h"

#include "platform/page_output.h"
#include "platform/virtual_faults.h"

#include <cmath>

namespace km::platform {

namespace {

[[noreturn]] void throw_invalid_handle()
{
    throw SpoolerError(ERROR_INVALID_HANDLE, QStringLiteral("Неверный дескриптор."));
}

[[noreturn]] void throw_bad_name()
{
    throw SpoolerError(ERROR_INVALID_PRINTER_NAME, QStringLiteral("Недопустимое имя принтера."));
}

// One declared printer as the raster model draws on it: its page, its fault rules and its
// output folder.
class VirtualPrinterDevice final : public RasterDevice
{
public:
    // Members are initialised in declaration order, so config_ must stay declared first: format_
    // and rules_ are built from it, since the parameter has already been moved from.
    explicit VirtualPrinterDevice(VirtualPrinterConfig config)
        : config_(std::move(config))
        , format_(page_format(config_))
        , rules_(config_.faults)
    {
    }

    const VirtualPrinterConfig &config() const { return config_; }
    VirtualFaultRules &rules() { return rules_; }

    PageFormat format() const override { return format_; }
    int device_caps(int index) const override
    {
        // Only the reported value becomes 0; format() still returns the real geometry.
        return rules_.unreported(index) ? 0 : page_format_caps(format_, index);
    }
    // An exception from count() leaves the hook and reaches whoever called it, which is how a
    // declared fault becomes a failed call.
    void on_start_doc() override { rules_.count(VirtualFaultRules::StartDoc); }
    void on_start_page() override { rules_.count(VirtualFaultRules::StartPage); }
    void on_end_page() override { rules_.count(VirtualFaultRules::EndPage); }
    void on_end_doc() override { rules_.count(VirtualFaultRules::EndDoc); }
    int call_delay_ms() const override { return rules_.delay_ms(); }

    void deliver(const RasterDocument &document) override
    {
        write_page_files(
            {virtual_output_folder(config_), config_.name, config_.dpi_x, config_.dpi_y}, document);
    }

private:
    const VirtualPrinterConfig config_; // the faults in it are the declared ones; see rules_
    const PageFormat format_;
    VirtualFaultRules rules_;
};

} // namespace

struct VirtualPrinterSpooler::Impl
{
    // Ownership is shared because find_device() hands devices out, and a holder may keep one
    // longer than the spooler lives.
    QList<std::shared_ptr<VirtualPrinterDevice>> printers;
    mutable std::mutex mutex;
    QHash<PrinterHandle, std::shared_ptr<VirtualPrinterDevice>> handles;

    // The spooler matches printer names without regard to letter case.
    std::shared_ptr<VirtualPrinterDevice> find(const QString &name) const
    {
        // The caller holds the mutex. The first match in declaration order wins, but a missing
        // printer is passed over, so a later one of the same name can still be found.
        for (const auto &printer : printers) {
            if (printer->config().name.compare(name, Qt::CaseInsensitive) == 0
                && !printer->rules().missing()) {
                return printer;
            }
        }
        return nullptr;
    }

    // The caller holds the mutex. The reference stays valid after the handle is closed, because
    // the printers list also owns the device. An unknown or already closed handle throws.
    const VirtualPrinterConfig &config(PrinterHandle handle) const
    {
        const auto it = handles.constFind(handle);
        if (it == handles.constEnd()) {
            throw_invalid_handle();
        }
        return it.value()->config();
    }
};

VirtualPrinterSpooler::VirtualPrinterSpooler()
    : VirtualPrinterSpooler(declared_printers())
{
}

VirtualPrinterSpooler::VirtualPrinterSpooler(QList<VirtualPrinterConfig> printers)
    : d_(std::make_unique<Impl>())
{
    for (VirtualPrinterConfig &config : printers) {
        d_->printers.append(std::make_shared<VirtualPrinterDevice>(std::move(config)));
    }
}

VirtualPrinterSpooler::~VirtualPrinterSpooler() = default;

std::shared_ptr<RasterDevice> VirtualPrinterSpooler::find_device(const QString &name)
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    return d_->find(name);
}

std::shared_ptr<RasterDevice> VirtualPrinterSpooler::printer_device(const QString &name)
{
    return find_device(name);
}

QStringList VirtualPrinterSpooler::enum_printers()
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    QStringList names;
    for (const auto &printer : std::as_const(d_->printers)) {
        // The missing flag is read anew on each call, so set_faults() can make a printer vanish
        // from the list or return to it.
        if (!printer->rules().missing()) {
            names << printer->config().name;
        }
    }
    return names;
}

PrinterHandle VirtualPrinterSpooler::open_printer(const QString &name)
{
    // The call is noted before the name is checked, so a failed opening is noted as well.
    note(QStringLiteral("OpenPrinter ") + name);
    std::lock_guard<std::mutex> lock(d_->mutex);
    std::shared_ptr<VirtualPrinterDevice> printer = d_->find(name);
    if (!printer) {
        throw_bad_name();
    }
    const PrinterHandle handle = new_id();
    // The handle holds the device itself. If the printer is marked missing later, the handle keeps
    // working, as only lookup by name tests that flag.
    d_->handles.insert(handle, std::move(printer));
    return handle;
}

PrinterInfo2 VirtualPrinterSpooler::get_printer(PrinterHandle handle)
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    const VirtualPrinterConfig &c = d_->config(handle);
    DevMode mode;
    // The paper size is in tenths of a millimetre, so a 58.0 mm width becomes 580.
    mode.paper_width = static_cast<int>(std::lround(c.page_width_mm * 10.0));
    mode.paper_length = static_cast<int>(std::lround(c.page_height_mm * 10.0));
    mode.paper_size = c.paper_code;
    mode.orientation = c.orientation;
    mode.scale = c.scale;
    return {c.name, c.driver_name, c.port, mode};
}

DriverInfo2 VirtualPrinterSpooler::get_printer_driver(PrinterHandle handle)
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    const VirtualPrinterConfig &c = d_->config(handle);
    return {c.driver_name, c.driver_path};
}

void VirtualPrinterSpooler::close_printer(PrinterHandle handle)
{
    note(QStringLiteral("ClosePrinter"));
    std::lock_guard<std::mutex> lock(d_->mutex);
    // remove() returns the number of entries taken out, so closing the same handle twice throws
    // the second time.
    if (d_->handles.remove(handle) == 0) {
        throw_invalid_handle();
    }
}

std::optional<FileVersion> VirtualPrinterSpooler::get_file_version_info(const QString &path)
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    for (const auto &printer : std::as_const(d_->printers)) {
        const VirtualPrinterConfig &c = printer->config();
        // The empty test keeps an empty query from matching a printer declared without a driver
        // path. The path comparison is exact, and the first match answers even if its version is
        // empty.
        if (!c.driver_path.isEmpty() && c.driver_path == path) {
            return c.driver_version;
        }
    }
    return std::nullopt;
}

void VirtualPrinterSpooler::set_faults(const QString &printer_name, const VirtualFaults &faults)
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    for (const auto &printer : std::as_const(d_->printers)) {
        // Unlike find(), this match is exact in letter case and includes missing printers, so that
        // the missing fault can be lifted again. Every printer with the name gets the rules; an
        // unknown name changes nothing.
        if (printer->config().name == printer_name) {
            printer->rules().set(faults);
        }
    }
}

int VirtualPrinterSpooler::open_handles() const
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    return static_cast<int>(d_->handles.size());
}

QString VirtualPrinterSpooler::output_folder(const QString &printer_name) const
{
    std::lock_guard<std::mutex> lock(d_->mutex);
    for (const auto &printer : std::as_const(d_->printers)) {
        if (printer->config().name == printer_name) {
            return virtual_output_folder(printer->config());
        }
    }
    // An undeclared name gets the default folder: "A/B" leads to printed/A_B in the data folder.
    VirtualPrinterConfig unknown;
    unknown.name = printer_name;
    return virtual_output_folder(unknown);
}

} // namespace km::platform
