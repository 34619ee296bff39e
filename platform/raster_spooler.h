#pragma once

// The device-context and object model of a spooler whose printers draw their pages themselves:
// device contexts bound to a printer by name, fonts and pens, the current position, documents
// and pages drawn with the shared rasteriser. What a printer is (its page, its faults, where a
// finished document goes) is a RasterDevice that the concrete spooler supplies.
//
// Thread-safety: every call takes the model's lock, except that a device's document hooks and
// its delivery run outside it (a delivery may wait on a printer); a device context belongs to
// the thread that created it. The call log and object counts serve tests.

#include "platform/raster_page.h"
#include "platform/spooler.h"

#include <QStringList>

#include <memory>

namespace km::platform {

// The call log keeps at most this many of the latest calls.
inline constexpr int RASTER_CALL_LOG_LIMIT = 8192;

// One printer as the device-context model draws on it. Implementations are shared by every
// context bound to the printer and must be safe to call from several threads.
class RasterDevice
{
public:
    virtual ~RasterDevice();

    virtual PageFormat format() const = 0;
    // The capability of a GetDeviceCaps index; by default from format().
    virtual int device_caps(int index) const;

    // Document and page calls, before the model acts on them; a throw fails the call.
    virtual void on_start_doc() {}
    virtual void on_start_page() {}
    virtual void on_end_page() {}
    virtual void on_end_doc() {}
    // How long each document and page call takes (a slow printer), in milliseconds.
    virtual int call_delay_ms() const { return 0; }

    // Hands a finished document on (writes it, sends it); a throw fails EndDoc.
    virtual void deliver(const RasterDocument &document) = 0;
};

class RasterSpooler : public PrintSpooler
{
public:
    ~RasterSpooler() override;
    Q_DISABLE_COPY_MOVE(RasterSpooler)

    DeviceContext create_dc() override;
    void create_printer_dc(DeviceContext dc, const QString &printer_name) override;
    void delete_dc(DeviceContext dc) override;
    int get_device_caps(DeviceContext dc, int index) override;
    int start_doc(DeviceContext dc, const QString &doc_name) override;
    void start_page(DeviceContext dc) override;
    void end_page(DeviceContext dc) override;
    void end_doc(DeviceContext dc) override;
    void abort_doc(DeviceContext dc) override;
    int set_bk_mode(DeviceContext dc, int mode) override;
    GdiObject create_font(const LogFont &font) override;
    GdiObject create_pen(int style, int width, std::uint32_t color) override;
    GdiObject select_object(DeviceContext dc, GdiObject object) override;
    void delete_object(GdiObject object) override;
    void text_out(DeviceContext dc, int x, int y, const QString &text) override;
    QSize get_text_extent(DeviceContext dc, const QString &text) override;
    void move_to(DeviceContext dc, int x, int y) override;
    void line_to(DeviceContext dc, int x, int y) override;

    // Test hooks.
    QStringList call_log() const;
    void clear_call_log();
    // Fonts and pens created and not yet deleted (stock objects excluded).
    int live_objects() const;
    // Device contexts not yet deleted.
    int open_contexts() const;

protected:
    RasterSpooler();

    // The printer of that name (letter case ignored), or null when there is none. Called with
    // the model's lock held: it must not call back into the model.
    virtual std::shared_ptr<RasterDevice> find_device(const QString &name) = 0;

    // Appends to the call log (any thread, any lock held).
    void note(const QString &entry);
    // A fresh id for a handle, context or object; never reused.
    std::uintptr_t new_id();

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

} // namespace km::platform
