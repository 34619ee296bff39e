#pragma once

// A private CUPS server for tests, in a temporary folder: cupsd with its own configuration
// (its own socket and loopback port, file devices allowed, no browsing, no web interface), a
// private D-Bus, and ippeveprinter as an IPP Everywhere label printer (58x40 mm, 203 dpi
// unless told otherwise; black_1 and sgray_8) that keeps every document it gets in its spool
// folder. Queues are made with lpadmin against it; the driver queues have the same label.
// Nothing touches /etc/cups, port 631 or the machine's queues.
//
// The bed points this process's libcups at its server (CUPS_SERVER and cupsSetServer), and
// server() gives the socket for a child's CUPS_SERVER.

#include <QImage>
#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <sys/un.h>

namespace km::test {

// The address of a Unix socket at `path`; nothing for a path too long for one.
std::optional<sockaddr_un> unix_address(const QString &path);
// Whether a server takes connections on the Unix socket at `path` (a connection is made and
// closed at once). The socket's file is there from its bind on, a moment before the server
// listens, and a client connecting in between is refused.
bool unix_socket_accepts(const QString &path);

// The label of the bed's printer and driver queues: its one size and resolution.
struct BedLabel
{
    int width_mm = 58;
    int height_mm = 40;
    int dpi = 203;
};

class CupsBed
{
public:
    // Null when a part is missing or does not come up; `why` says which.
    static std::unique_ptr<CupsBed> start(QString *why, BedLabel label = {});
    ~CupsBed();

    QString server() const { return socket_; }
    QString folder() const { return dir_.path(); }

    // An IPP Everywhere queue on the bed's printer; a queue of CUPS's sample EPL2 label
    // driver (the bed's label its default) writing to a file; a raw queue on a network label
    // printer (AppSocket) of the bed's that keeps what it gets in the queue's sink. CUPS never
    // writes a raw queue's job to a file device (no filter runs, so nothing is written, and
    // the job still reads "completed"), so the raw queue prints through the socket backend.
    bool add_everywhere_queue(const QString &name);
    bool add_driver_queue(const QString &name);
    bool add_raw_queue(const QString &name);
    // The file a queue's output lands in; the socket printer's appears whole once the job's
    // connection is closed.
    QString sink(const QString &queue) const;

    // A CUPS command-line tool on the bed's server (lpadmin, cupsreject, cupsdisable, ...).
    bool run(const QString &tool, const QStringList &arguments) const;

    // The server: stopped and started again on the same socket, or frozen (SIGSTOP).
    void stop_server();
    bool start_server();
    void freeze_server(bool frozen);
    // The printer: gone and back on the same port.
    void stop_printer();
    bool start_printer();

    // The documents the printer kept, oldest first; the pages of one as 1-bit images (black
    // dots 0), read from PWG raster, whole pages only. Empty when the file is not PWG raster.
    QStringList printer_documents() const;
    // Whether the queue holds an unfinished job that the server has tried to send and could
    // not (the queue says why in its state message).
    bool job_waits(const QString &queue) const;
    // What the server holds and says, for a failing test's output: every job with its state,
    // and the end of the server's log.
    QString report() const;
    static QList<QImage> pwg_pages(const QString &path);
    // The pages of an EPL2 program that the label driver wrote (its GW bitmaps), of the size
    // given.
    static QList<QImage> epl_pages(const QString &path, QSize page);

private:
    CupsBed() = default;
    bool write_configuration();
    bool wait_ready(const QString &name) const;
    QString ppd_with_label_size(const QString &ppd_text) const;

    BedLabel label_;
    QTemporaryDir dir_;
    QString socket_;
    int printer_port_ = 0;
    QProcess dbus_;
    QProcess cupsd_;
    QProcess printer_;
    // The socket printers of the raw queues: a thread each, ended by `closing_`.
    std::atomic<bool> closing_{false};
    std::vector<std::thread> socket_printers_;
};

// Whether the image is all white.
bool blank(const QImage &image);

} // namespace km::test
