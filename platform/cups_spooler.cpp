#include "platform/cups_spooler.h"

#include "platform/cups_connection.h"
#include "platform/cups_device.h"

#include <QHash>

#include <algorithm>
#include <mutex>

namespace km::platform {

using namespace cups_io;

CupsRasterFormat raster_format_for_ppd(const QByteArray &ppd_text)
{
    if (ppd_text.isEmpty()) {
        return CupsRasterFormat::Pwg;
    }
    // CUPS reads the cupsFilter lines only where the PPD has no cupsFilter2 line.
    const bool newer = ppd_text.contains("\n*cupsFilter2:") || ppd_text.startsWith("*cupsFilter2:");
    bool pwg = false;
    bool cups = false;
    for (QByteArray line : ppd_text.split('\n')) {
        line = line.trimmed();
        QByteArray rest;
        if (line.startsWith("*cupsFilter2:")) {
            rest = line.mid(13);
        } else if (line.startsWith("*cupsFilter:") && !newer) {
            rest = line.mid(12);
        } else {
            continue;
        }
        rest = rest.trimmed();
        if (rest.startsWith('"')) {
            rest = rest.mid(1);
        }
        const QByteArray source = rest.split(' ').value(0);
        pwg = pwg || source == "image/pwg-raster";
        cups = cups || source == "application/vnd.cups-raster";
    }
    return pwg ? CupsRasterFormat::Pwg : cups ? CupsRasterFormat::Cups : CupsRasterFormat::None;
}

struct CupsSpooler::Impl
{
    int timeout_ms = CUPS_TIMEOUT_MS;
    std::unique_ptr<VirtualPrinterSpooler> virtual_printers;
    std::mutex mutex;
    // A handle is a CUPS queue's name, or a handle of the virtual printers.
    struct Handle
    {
        QString queue;
        PrinterHandle virtual_handle = 0;
    };
    QHash<PrinterHandle, Handle> handles;

    Handle handle(PrinterHandle h)
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = handles.constFind(h);
        if (it == handles.constEnd()) {
            throw SpoolerError(ERROR_INVALID_HANDLE, QStringLiteral("Неверный дескриптор."));
        }
        return it.value();
    }

    bool is_virtual(const QString &name) const
    {
        return virtual_printers->enum_printers().contains(name, Qt::CaseInsensitive);
    }

    // Whether a CUPS queue can have the name: CUPS refuses control characters, space, '/',
    // '\\', '?', '\'', '"' and '#' before any '@' of a name.
    static bool queue_name_possible(const QString &name)
    {
        const QString queue_part = name.left(name.indexOf(QLatin1Char('@')));
        return std::none_of(queue_part.begin(), queue_part.end(), [](QChar c) {
            return c.unicode() <= ' ' || c.unicode() == 127
                   || QStringLiteral("/\\?'\"#").contains(c);
        });
    }

    // A virtual printer whose name no CUPS queue can have (the built-in "Virtual Label
    // Printer" has spaces): the server is not asked, so the virtual printer works without
    // libcups loaded or a server answering.
    bool only_virtual(const QString &name) const
    {
        return !queue_name_possible(name) && is_virtual(name);
    }

    // For a name the server has no queue of: true when it is no virtual printer either and a
    // queue could have it. That is a queue that was deleted, most likely, and said so rather
    // than in the virtual printers' words (which a name only they can have still gets).
    bool missing_queue(const QString &name) const
    {
        return queue_name_possible(name) && !is_virtual(name);
    }
};

namespace {

// The declared virtual printers, and the built-in one always last.
QList<VirtualPrinterConfig> with_builtin_last(QList<VirtualPrinterConfig> printers)
{
    const bool has_builtin = std::any_of(printers.begin(), printers.end(), [](const auto &c) {
        return c.name.compare(VIRTUAL_PRINTER_NAME, Qt::CaseInsensitive) == 0;
    });
    if (!has_builtin) {
        printers.append(VirtualPrinterConfig{});
    }
    return printers;
}

} // namespace

CupsSpooler::CupsSpooler(int timeout_ms)
    : CupsSpooler(VirtualPrinterSpooler::declared_printers(), timeout_ms)
{
}

CupsSpooler::CupsSpooler(QList<VirtualPrinterConfig> virtual_printers, int timeout_ms)
    : d_(std::make_unique<Impl>())
{
    d_->timeout_ms = timeout_ms;
    d_->virtual_printers =
        std::make_unique<VirtualPrinterSpooler>(with_builtin_last(std::move(virtual_printers)));
}

CupsSpooler::~CupsSpooler() = default;

VirtualPrinterSpooler &CupsSpooler::virtual_printers()
{
    return *d_->virtual_printers;
}

QStringList CupsSpooler::enum_printers()
{
    QStringList names;
    try {
        const int timeout_ms = d_->timeout_ms;
        names = with_deadline(timeout_ms, [timeout_ms] {
            const Connection connection(timeout_ms);
            QStringList queues;
            cups_dest_t *dests = nullptr;
            const int count = cupsGetDests2(connection.get(), &dests);
            for (int i = 0; i < count; ++i) {
                if (!dests[i].instance) {
                    queues << QString::fromUtf8(dests[i].name);
                }
            }
            cupsFreeDests(count, dests);
            return queues;
        });
    } catch (const SpoolerError &) {
        // No server: the virtual printers are still there.
    }
    return names + d_->virtual_printers->enum_printers();
}

PrinterHandle CupsSpooler::open_printer(const QString &name)
{
    note(QStringLiteral("OpenPrinter ") + name);
    Impl::Handle handle;
    try {
        if (!d_->only_virtual(name)) {
            const int timeout_ms = d_->timeout_ms;
            handle.queue = with_deadline(timeout_ms, [timeout_ms, name] {
                const Connection connection(timeout_ms);
                const Dest dest = connection.find_dest(name);
                return dest ? QString::fromUtf8(dest->name) : QString();
            });
        }
    } catch (const SpoolerError &) {
        // A virtual printer prints without the server.
        if (!d_->is_virtual(name)) {
            throw;
        }
    }
    if (handle.queue.isEmpty()) {
        if (d_->missing_queue(name)) {
            throw cups_error(ERROR_INVALID_PRINTER_NAME, missing_queue_text(name));
        }
        handle.virtual_handle = d_->virtual_printers->open_printer(name);
    }
    const PrinterHandle id = new_id();
    std::lock_guard<std::mutex> lock(d_->mutex);
    d_->handles.insert(id, handle);
    return id;
}

PrinterInfo2 CupsSpooler::get_printer(PrinterHandle handle)
{
    const Impl::Handle h = d_->handle(handle);
    if (h.queue.isEmpty()) {
        return d_->virtual_printers->get_printer(h.virtual_handle);
    }
    const int timeout_ms = d_->timeout_ms;
    return with_deadline(timeout_ms, [timeout_ms, queue = h.queue] {
        const Connection connection(timeout_ms);
        const Dest dest = connection.dest(queue);
        PrinterInfo2 info;
        info.printer_name = queue;
        info.driver_name = option(dest.get(), "printer-make-and-model");
        info.port_name = option(dest.get(), "device-uri");
        const DestInfo dinfo(cupsCopyDestInfo(connection.get(), dest.get()));
        const std::optional<cups_size_t> size =
            dinfo ? default_media(connection, dest.get(), dinfo.get()) : std::nullopt;
        if (size) {
            DevMode mode;
            // Hundredths of a millimetre to the device mode's tenths.
            mode.paper_width = static_cast<int>(std::lround(size->width / 10.0));
            mode.paper_length = static_cast<int>(std::lround(size->length / 10.0));
            info.dev_mode = mode;
        }
        return info;
    });
}

DriverInfo2 CupsSpooler::get_printer_driver(PrinterHandle handle)
{
    const Impl::Handle h = d_->handle(handle);
    if (h.queue.isEmpty()) {
        return d_->virtual_printers->get_printer_driver(h.virtual_handle);
    }
    const int timeout_ms = d_->timeout_ms;
    return with_deadline(timeout_ms, [timeout_ms, queue = h.queue] {
        const Connection connection(timeout_ms);
        const Dest dest = connection.dest(queue);
        // A CUPS driver is no file with a version resource: no path, so the version reads N/A.
        return DriverInfo2{option(dest.get(), "printer-make-and-model"), QString()};
    });
}

void CupsSpooler::close_printer(PrinterHandle handle)
{
    note(QStringLiteral("ClosePrinter"));
    Impl::Handle h;
    {
        std::lock_guard<std::mutex> lock(d_->mutex);
        const auto it = d_->handles.find(handle);
        if (it == d_->handles.end()) {
            throw SpoolerError(ERROR_INVALID_HANDLE, QStringLiteral("Неверный дескриптор."));
        }
        h = it.value();
        d_->handles.erase(it);
    }
    if (h.queue.isEmpty()) {
        d_->virtual_printers->close_printer(h.virtual_handle);
    }
}

std::optional<FileVersion> CupsSpooler::get_file_version_info(const QString &path)
{
    return d_->virtual_printers->get_file_version_info(path);
}

std::shared_ptr<RasterDevice> CupsSpooler::find_device(const QString &name)
{
    if (d_->only_virtual(name)) {
        return d_->virtual_printers->printer_device(name);
    }
    try {
        const int timeout_ms = d_->timeout_ms;
        std::shared_ptr<RasterDevice> device =
            with_deadline(timeout_ms, [timeout_ms, name]() -> std::shared_ptr<RasterDevice> {
                const Connection connection(timeout_ms);
                const Dest dest = connection.find_dest(name);
                if (!dest) {
                    return nullptr;
                }
                const QString queue = QString::fromUtf8(dest->name);
                return make_cups_device(queue, queue_facts(connection, dest.get(), queue),
                                        timeout_ms);
            });
        if (device) {
            return device;
        }
    } catch (const SpoolerError &) {
        if (!d_->is_virtual(name)) {
            throw;
        }
    }
    if (d_->missing_queue(name)) {
        throw cups_error(ERROR_INVALID_PRINTER_NAME, missing_queue_text(name));
    }
    return d_->virtual_printers->printer_device(name);
}

} // namespace km::platform
