#include "tests/support/cups_bed.h"

#include "tests/support/test_time.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>
#include <QThread>

#include <cups/cups.h>
#include <cups/raster.h>

#include <csignal>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace km::test {

namespace {

// A loopback port that nothing listens on now.
int free_port()
{
    // The zeroed address asks for port 0, so the kernel picks a port and getsockname() reads it
    // back. Closing the socket gives the port up again: the number is a candidate, which the
    // caller has to confirm with listens_on() once its server runs. The result is 0 if binding
    // fails.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

// Whether the process itself listens on the TCP port. A port chosen free can be taken by
// another test's server before ours binds it; a connection then reaches the other server, and
// our jobs would print on the other test's printer.
bool listens_on(qint64 pid, int port)
{
    // Works in two steps: collect the inodes of the sockets listening on the port, whoever owns
    // them, then look for one of those inodes among the process's open descriptors.
    QSet<QByteArray> sockets;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly)) {
            continue;
        }
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
        for (const QByteArray &line : file.readAll().split('\n').mid(1)) {
            const QList<QByteArray> f = line.simplified().split(' ');
            // State 0A is LISTEN. The port is the hexadecimal part after the last colon:
            // "0100007F:1F90" gives 0x1F90, which is 8080. The size check guards f[9], the inode,
            // and drops the empty line at the table's end.
            if (f.size() > 9 && f[3] == "0A"
                && f[1].mid(f[1].lastIndexOf(':') + 1).toInt(nullptr, 16) == port) {
                sockets.insert("socket:[" + f[9] + ']');
            }
        }
    }
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    // A descriptor's link to a socket reads "socket:[inode]" and leads to no path, so Qt takes it
    // for a broken link and lists it only with QDir::System.
    for (const QString &fd :
         fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        // readlink() adds no terminator, so the target is built from the returned length. A longer
        // path is cut at 64 bytes, which does no harm: the socket names looked for are far
        // shorter.
        char target[64];
        const ssize_t n =
            ::readlink(QFile::encodeName(fds.filePath(fd)).constData(), target, sizeof target);
        if (n > 0 && sockets.contains(QByteArray(target, static_cast<qsizetype>(n)))) {
            return true;
        }
    }
    return false;
}

// Polls every 10 ms. The condition is checked before the clock, so it runs at least once, and a
// slow condition can stretch the wait past the limit. The limit goes through scaled_ms() here, so
// callers pass unscaled values.
bool wait_for(const std::function<bool()> &condition, int timeout_ms = 20000)
{
    timeout_ms = scaled_ms(timeout_ms);
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeout_ms) {
            return false;
        }
        QThread::msleep(10);
    }
    return true;
}

// Replaces the file's content; a short write counts as failure. The file is closed on return, so a
// process started afterwards reads the full text.
bool write_file(const QString &path, const QByteArray &text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

// Asks the process to end, and kills it if it has not done so in five seconds. A process frozen by
// freeze_server() would not act on SIGTERM until continued, hence the SIGCONT first. Nothing
// happens if it is not running, so the destructor may call this after stop_server() or
// stop_printer().
void stop(QProcess &process)
{
    if (process.state() != QProcess::NotRunning) {
        ::kill(static_cast<pid_t>(process.processId()), SIGCONT);
        process.terminate();
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished();
        }
    }
}

// The printer's attributes: a label printer of the bed's label taking PWG raster as it is.
// The document formats come first, or the queue is given only the URF filter and re-renders.
QByteArray printer_attributes(const BedLabel &label)
{
    const QByteArray media = "om_label_" + QByteArray::number(label.width_mm) + 'x'
                             + QByteArray::number(label.height_mm) + "mm";
    const QByteArray col = "{MEMBER collection media-size {MEMBER integer x-dimension "
                           + QByteArray::number(label.width_mm * 100)
                           + " MEMBER integer y-dimension "
                           + QByteArray::number(label.height_mm * 100)
                           + "} MEMBER integer media-bottom-margin 0 MEMBER integer "
                             "media-left-margin 0 MEMBER integer media-right-margin 0 MEMBER "
                             "integer media-top-margin 0 MEMBER keyword media-source main MEMBER "
                             "keyword media-type labels}";
    const QByteArray dpi = QByteArray::number(label.dpi) + "dpi";
    return "ATTR mimeMediaType document-format-supported "
           "image/pwg-raster,application/octet-stream\n"
           "ATTR keyword media-supported "
           + media + "\nATTR keyword media-default " + media + "\nATTR keyword media-ready " + media
           + "\nATTR collection media-col-default " + col + "\nATTR collection media-col-database "
           + col + "\nATTR collection media-col-ready " + col
           + "\nATTR integer media-bottom-margin-supported 0\n"
             "ATTR integer media-left-margin-supported 0\n"
             "ATTR integer media-right-margin-supported 0\n"
             "ATTR integer media-top-margin-supported 0\n"
             "ATTR resolution printer-resolution-default "
           + dpi + "\nATTR resolution printer-resolution-supported " + dpi
           + "\nATTR resolution pwg-raster-document-resolution-supported " + dpi
           + "\nATTR keyword pwg-raster-document-type-supported black_1,sgray_8\n"
             "ATTR keyword print-color-mode-default monochrome\n"
             "ATTR keyword print-color-mode-supported monochrome\n";
}

} // namespace

// Gives nothing if the path does not fit. The comparison is >= because a byte must stay free for
// the terminating zero, which the zeroed structure supplies: with Linux's 108-byte sun_path, 107
// bytes fit and 108 do not.
std::optional<sockaddr_un> unix_address(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address{};
    if (name.size() >= static_cast<qsizetype>(sizeof address.sun_path)) {
        return std::nullopt;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.constData(), static_cast<size_t>(name.size()));
    return address;
}

// Connects instead of looking for the file: a socket file can outlive its server, and then the
// connection is refused. A server frozen by freeze_server() can still pass, since the kernel
// queues the connection without it.
bool unix_socket_accepts(const QString &path)
{
    const std::optional<sockaddr_un> address = unix_address(path);
    if (!address) {
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok =
        ::connect(fd, reinterpret_cast<const sockaddr *>(&*address), sizeof *address) == 0;
    ::close(fd);
    return ok;
}

std::unique_ptr<CupsBed> CupsBed::start(QString *why, BedLabel label)
{
    for (const char *tool : {"cupsd", "ippeveprinter", "lpadmin", "dbus-daemon"}) {
        const QString name = QString::fromLatin1(tool);
        if (QStandardPaths::findExecutable(name).isEmpty()
            && QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin")}).isEmpty()) {
            *why = name + QStringLiteral(" is not installed");
            return nullptr;
        }
    }
    std::unique_ptr<CupsBed> bed(new CupsBed);
    bed->label_ = label;
    if (!bed->dir_.isValid() || !bed->write_configuration()) {
        *why = QStringLiteral("cannot write the bed's folder");
        return nullptr;
    }
    const QString root = bed->dir_.path();
    bed->dbus_.setProgram(QStringLiteral("dbus-daemon"));
    bed->dbus_.setArguments(
        {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--nopidfile"),
         QStringLiteral("--address=unix:path=") + root + QStringLiteral("/run/bus")});
    bed->dbus_.setStandardOutputFile(root + QStringLiteral("/log/dbus.log"));
    bed->dbus_.setStandardErrorFile(root + QStringLiteral("/log/dbus.log"));
    bed->dbus_.start();
    if (!wait_for([&] { return unix_socket_accepts(root + QStringLiteral("/run/bus")); })) {
        *why = QStringLiteral("dbus-daemon did not come up");
        return nullptr;
    }
    // A port another test took between our choosing it and the printer's binding it: the
    // printer ends at once, and another port is tried.
    bool printer = false;
    for (int attempt = 0; attempt < 5 && !printer; ++attempt) {
        bed->printer_port_ = free_port();
        printer = bed->start_printer();
        if (!printer) {
            bed->stop_printer();
        }
    }
    if (!printer) {
        *why = QStringLiteral("ippeveprinter did not come up");
        return nullptr;
    }
    if (!bed->start_server()) {
        *why = QStringLiteral("cupsd did not come up: ")
               + QString::fromUtf8(QFile(root + QStringLiteral("/log/error_log")).exists()
                                       ? QByteArray("see ") + root.toUtf8() + "/log"
                                       : QByteArray());
        return nullptr;
    }
    return bed;
}

// The flag must be set before the joins: the socket printers' threads end only when they see it,
// which takes them about a tenth of a second. They hold a reference to closing_, so they have to
// be gone before the members are destroyed.
CupsBed::~CupsBed()
{
    closing_ = true;
    for (std::thread &t : socket_printers_) {
        t.join();
    }
    stop(cupsd_);
    stop(printer_);
    stop(dbus_);
    // start_server() changed settings of the whole test process. Left in place, they would send
    // later CUPS calls to a socket that no longer has a server.
    cupsSetServer(nullptr);
    qunsetenv("CUPS_SERVER");
}

bool CupsBed::write_configuration()
{
    const QString root = dir_.path();
    // Filters run as lp: they must reach every folder on the way.
    ::chmod(QFile::encodeName(root).constData(), 0755);
    for (const char *sub :
         {"etc", "etc/ppd", "spool", "cache", "state", "log", "run", "tmp", "printer", "sink"}) {
        const QString path = root + QLatin1Char('/') + QLatin1String(sub);
        if (!QDir().mkpath(path)) {
            return false;
        }
        ::chmod(QFile::encodeName(path).constData(), 0755);
    }
    ::chmod(QFile::encodeName(root + QStringLiteral("/tmp")).constData(), 01777);
    ::chmod(QFile::encodeName(root + QStringLiteral("/sink")).constData(), 0777);
    socket_ = root + QStringLiteral("/run/cups.sock");
    const QByteArray r = root.toUtf8();
    // The socket only: a TCP port of the server's could be taken by another test's server.
    const QByteArray cupsd_conf = "Listen " + socket_.toUtf8()
                                  + "\n"
                                    "Browsing Off\nWebInterface No\nLogLevel info\n"
                                    // A job the backend could not send is tried again a
                                    // second later, not after half a minute, and a failed
                                    // job does not stop the queue.
                                    "ErrorPolicy retry-job\nJobRetryInterval 1\n"
                                    "JobRetryLimit 120\n"
                                    "DefaultAuthType None\n"
                                    "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                                    "<Policy default>\n"
                                    "  JobPrivateAccess all\n  JobPrivateValues none\n"
                                    "  SubscriptionPrivateAccess all\n"
                                    "  SubscriptionPrivateValues none\n"
                                    "  <Limit All>\n    Order deny,allow\n  </Limit>\n"
                                    "</Policy>\n";
    const QByteArray files_conf = "ServerRoot " + r + "/etc\nRequestRoot " + r
                                  + "/spool\n"
                                    "TempDir "
                                  + r + "/tmp\nCacheDir " + r
                                  + "/cache\n"
                                    "StateDir "
                                  + r
                                  + "/state\n"
                                    "AccessLog "
                                  + r
                                  + "/log/access_log\n"
                                    "ErrorLog "
                                  + r
                                  + "/log/error_log\n"
                                    "PageLog "
                                  + r
                                  + "/log/page_log\n"
                                    "Printcap "
                                  + r
                                  + "/printcap\n"
                                    "FileDevice Yes\nUser lp\nGroup lp\nSystemGroup root\n";
    return write_file(root + QStringLiteral("/etc/cupsd.conf"), cupsd_conf)
           && write_file(root + QStringLiteral("/etc/cups-files.conf"), files_conf)
           && write_file(root + QStringLiteral("/printer.conf"), printer_attributes(label_));
}

// Can be called again after stop_server(): the new process gets the same configuration, folders
// and socket path. The old socket file is removed first, so a file found there later belongs to
// the new server.
bool CupsBed::start_server()
{
    const QString root = dir_.path();
    QFile::remove(socket_);
    cupsd_.setProgram(QStringLiteral("/usr/sbin/cupsd"));
    // -f keeps cupsd in the foreground and so under QProcess's control; -c and -s name the bed's
    // files in place of the system's.
    cupsd_.setArguments({QStringLiteral("-f"), QStringLiteral("-c"),
                         root + QStringLiteral("/etc/cupsd.conf"), QStringLiteral("-s"),
                         root + QStringLiteral("/etc/cups-files.conf")});
    // Appending keeps the output of an earlier run when a test restarts the server.
    cupsd_.setStandardOutputFile(root + QStringLiteral("/log/cupsd.out"), QIODevice::Append);
    cupsd_.setStandardErrorFile(root + QStringLiteral("/log/cupsd.out"), QIODevice::Append);
    cupsd_.start();
    // The wait can end for either of two reasons, so the state is looked at once more: an ended
    // process is a failure even though the wait itself succeeded.
    if (!wait_for(
            [&] { return cupsd_.state() == QProcess::NotRunning || unix_socket_accepts(socket_); })
        || cupsd_.state() == QProcess::NotRunning) {
        return false;
    }
    // Both are needed. cupsSetServer() holds for the calling thread alone, while the variable
    // reaches other threads and the programs a test starts. They are set only once the server
    // accepts connections.
    qputenv("CUPS_SERVER", QFile::encodeName(socket_));
    cupsSetServer(QFile::encodeName(socket_).constData());
    return true;
}

// The socket path and the process's CUPS settings stay as they are, so clients go on addressing a
// server that is away until start_server() brings it back.
void CupsBed::stop_server()
{
    stop(cupsd_);
}

// Imitates a server that hangs, as opposed to one that is gone: a stopped process keeps its
// socket, so clients can still connect but get no answer until it is continued.
void CupsBed::freeze_server(bool frozen)
{
    ::kill(static_cast<pid_t>(cupsd_.processId()), frozen ? SIGSTOP : SIGCONT);
}

// Listens on printer_port_, which start() chooses beforehand. Success needs a listening socket
// that belongs to this very process, not merely an open port.
bool CupsBed::start_printer()
{
    const QString root = dir_.path();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString bus = QStringLiteral("unix:path=") + root + QStringLiteral("/run/bus");
    // ippeveprinter wants a bus even without DNS-SD.
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus);
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), bus);
    printer_.setProcessEnvironment(env);
    printer_.setProgram(QStringLiteral("/usr/sbin/ippeveprinter"));
    // "-r off" leaves out DNS-SD registration. With -k the received documents are kept in the -d
    // folder, where printer_documents() finds them; the -c command does nothing with them.
    printer_.setArguments({QStringLiteral("-r"), QStringLiteral("off"), QStringLiteral("-k"),
                           QStringLiteral("-d"), root + QStringLiteral("/printer"),
                           QStringLiteral("-n"), QStringLiteral("localhost"), QStringLiteral("-p"),
                           QString::number(printer_port_), QStringLiteral("-a"),
                           root + QStringLiteral("/printer.conf"), QStringLiteral("-c"),
                           QStringLiteral("/bin/true"), QStringLiteral("Bed Label Printer")});
    // Appended, so the attempts of start() and later restarts share one log.
    printer_.setStandardOutputFile(root + QStringLiteral("/log/printer.log"), QIODevice::Append);
    printer_.setStandardErrorFile(root + QStringLiteral("/log/printer.log"), QIODevice::Append);
    printer_.start();
    return wait_for([&] {
               return printer_.state() == QProcess::NotRunning
                      || listens_on(printer_.processId(), printer_port_);
           })
           && printer_.state() != QProcess::NotRunning;
}

// Keeps printer_port_, so a later start_printer() comes back at the address that existing queues
// were given.
void CupsBed::stop_printer()
{
    stop(printer_);
}

// Runs a tool to its end against the bed's server, named in the tool's own environment. True only
// for a normal exit with code 0; a tool that cannot start or takes over 30 seconds is a failure.
bool CupsBed::run(const QString &tool, const QStringList &arguments) const
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("CUPS_SERVER"), socket_);
    process.setProcessEnvironment(env);
    // This search covers just the two folders given. If it finds nothing, the bare name is passed
    // on and QProcess looks along PATH.
    const QString path = QStandardPaths::findExecutable(
        tool, {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
    process.start(path.isEmpty() ? tool : path, arguments);
    const bool ok = process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit
                    && process.exitCode() == 0;
    if (!ok) {
        // The tool's own words, for the failing test's output.
        std::fprintf(stderr, "%s: %s\n", qPrintable(tool),
                     process.readAllStandardError().constData());
    }
    return ok;
}

// A queue just made reports its printer's resolution a moment later: until then it is not
// the queue a user would have.
bool CupsBed::wait_ready(const QString &name) const
{
    return wait_for([&] {
        // Each round opens a new connection and asks for the queue's description afresh, so that a
        // change on the server shows. An unknown queue is simply not ready yet and is asked for
        // again.
        http_t *http = httpConnect2(QFile::encodeName(socket_).constData(), 0, nullptr, AF_UNSPEC,
                                    HTTP_ENCRYPTION_IF_REQUESTED, 1, 5000, nullptr);
        bool ready = false;
        if (cups_dest_t *dest = cupsGetNamedDest(http, name.toUtf8().constData(), nullptr)) {
            if (cups_dinfo_t *info = cupsCopyDestInfo(http, dest)) {
                // A default is found once the queue reports its resolution, the last thing to wait
                // for.
                ready = cupsFindDestDefault(http, dest, info, "printer-resolution") != nullptr;
                cupsFreeDestInfo(info);
            }
            cupsFreeDests(1, dest);
        }
        httpClose(http);
        return ready;
    });
}

// With the "everywhere" model lpadmin asks the printer for its abilities, so the printer must be
// running. The -E after -p makes the queue accept and print jobs. The port is fixed in the queue's
// address from here on.
bool CupsBed::add_everywhere_queue(const QString &name)
{
    return run(QStringLiteral("lpadmin"),
               {QStringLiteral("-p"), name, QStringLiteral("-E"), QStringLiteral("-v"),
                QStringLiteral("ipp://127.0.0.1:%1/ipp/print").arg(printer_port_),
                QStringLiteral("-m"), QStringLiteral("everywhere")})
           && wait_ready(name);
}

// One file per queue, so queues do not mix their output. It holds printer language, as epl_pages()
// reads it, and may not exist before the first job.
QString CupsBed::sink(const QString &queue) const
{
    return dir_.path() + QStringLiteral("/sink/") + queue + QStringLiteral(".out");
}

QString CupsBed::ppd_with_label_size(const QString &ppd_text) const
{
    // CUPS's sample EPL2 driver has none of the bed's labels: add it and make it the default,
    // at the bed's resolution (the driver has 203, 300 and 600 dpi).
    const auto points = [](int mm) { return QString::number(mm * 72.0 / 25.4, 'f', 2); };
    const QString size = points(label_.width_mm) + QLatin1Char(' ') + points(label_.height_mm);
    const QString name = QStringLiteral("%1x%2mm").arg(label_.width_mm).arg(label_.height_mm);
    const QString shown =
        name + QStringLiteral("/%1 x %2 mm: ").arg(label_.width_mm).arg(label_.height_mm);
    const QString choice =
        QStringLiteral("\"<</PageSize[%1]/ImagingBBox null>>setpagedevice\"").arg(size);
    QStringList out;
    for (const QString &line : ppd_text.split(QLatin1Char('\n'))) {
        if (line.startsWith(QStringLiteral("*DefaultPageSize:"))) {
            out << QStringLiteral("*DefaultPageSize: ") + name
                << QStringLiteral("*PageSize ") + shown + choice;
        } else if (line.startsWith(QStringLiteral("*DefaultPageRegion:"))) {
            out << QStringLiteral("*DefaultPageRegion: ") + name
                << QStringLiteral("*PageRegion ") + shown + choice;
        } else if (line.startsWith(QStringLiteral("*DefaultImageableArea:"))) {
            out << QStringLiteral("*DefaultImageableArea: ") + name
                << QStringLiteral("*ImageableArea ") + shown
                       + QStringLiteral("\"0 0 %1\"").arg(size);
        } else if (line.startsWith(QStringLiteral("*DefaultPaperDimension:"))) {
            out << QStringLiteral("*DefaultPaperDimension: ") + name
                << QStringLiteral("*PaperDimension ") + shown + QStringLiteral("\"%1\"").arg(size);
        } else if (line.startsWith(QStringLiteral("*DefaultResolution:"))) {
            out << QStringLiteral("*DefaultResolution: %1dpi").arg(label_.dpi);
        } else {
            out << line;
        }
    }
    return out.join(QLatin1Char('\n'));
}

bool CupsBed::add_driver_queue(const QString &name)
{
    const QString uri = QStringLiteral("file://") + sink(name);
    if (!run(QStringLiteral("lpadmin"),
             {QStringLiteral("-p"), name, QStringLiteral("-E"), QStringLiteral("-v"), uri,
              QStringLiteral("-m"), QStringLiteral("drv:///sample.drv/zebraep2.ppd")})) {
        return false;
    }
    QFile installed(dir_.path() + QStringLiteral("/etc/ppd/") + name + QStringLiteral(".ppd"));
    if (!installed.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QString ppd = dir_.path() + QStringLiteral("/") + name + QStringLiteral("-label.ppd");
    return write_file(ppd, ppd_with_label_size(QString::fromUtf8(installed.readAll())).toUtf8())
           && run(QStringLiteral("lpadmin"),
                  {QStringLiteral("-p"), name, QStringLiteral("-P"), ppd});
}

namespace {

// A network label printer on a loopback port: each connection's bytes, once it is closed, are
// the sink's content (written beside it and renamed, so a reader never sees half a job).
void serve_socket_printer(int listener, const QString &sink, const std::atomic<bool> &closing)
{
    // Both names are in one folder, so the rename stays within a file system and swaps the content
    // in one step. A later job replaces the earlier one.
    const QByteArray part = QFile::encodeName(sink + QStringLiteral(".part"));
    const QByteArray whole = QFile::encodeName(sink);
    while (!closing) {
        // The 100 ms limit lets the loop notice closing even if nobody connects. The thread owns
        // the listener and closes it on its way out.
        pollfd waiting{listener, POLLIN, 0};
        if (::poll(&waiting, 1, 100) <= 0) {
            continue;
        }
        const int client = ::accept(listener, nullptr, nullptr);
        if (client < 0) {
            continue;
        }
        QByteArray job;
        char buffer[65536];
        // A job ends when the client closes the connection or a read fails. closing is checked
        // here too, or a client that stays connected without sending would hold up the
        // destructor's join.
        for (;;) {
            pollfd reading{client, POLLIN, 0};
            if (closing) {
                break;
            }
            if (::poll(&reading, 1, 100) <= 0) {
                continue;
            }
            const ssize_t n = ::read(client, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            job.append(buffer, static_cast<qsizetype>(n));
        }
        ::close(client);
        // A connection that sent nothing, such as a mere test of the port, leaves the previous
        // job's file as it was.
        if (!job.isEmpty() && write_file(QFile::decodeName(part), job)) {
            ::rename(part.constData(), whole.constData());
        }
    }
    ::close(listener);
}

} // namespace

// Unlike free_port(), this keeps the socket it bound and hands it to the thread, so no other
// program can take the port in between. The raw model sends a job's bytes on unfiltered.
bool CupsBed::add_raw_queue(const QString &name)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0
        || ::listen(listener, 4) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        ::close(listener);
        return false;
    }
    const int port = ntohs(addr.sin_port);
    // The thread takes over the listener. std::cref is needed because std::thread copies its
    // arguments and an atomic cannot be copied. If lpadmin then fails, the thread goes on and ends
    // with the bed.
    socket_printers_.emplace_back(serve_socket_printer, listener, sink(name), std::cref(closing_));
    // No SNMP: the bed's printer answers only its data port.
    return run(QStringLiteral("lpadmin"),
               {QStringLiteral("-p"), name, QStringLiteral("-E"), QStringLiteral("-v"),
                QStringLiteral("socket://127.0.0.1:%1/?snmp=false").arg(port), QStringLiteral("-m"),
                QStringLiteral("raw")});
}

QStringList CupsBed::printer_documents() const
{
    const QDir spool(dir_.path() + QStringLiteral("/printer"));
    QStringList out;
    // QDir::Time alone puts the newest first; reversed, the list follows the order of arrival.
    for (const QFileInfo &file : spool.entryInfoList(QDir::Files, QDir::Time | QDir::Reversed)) {
        // The printer's command's output (.prn) is not what it was sent.
        if (file.suffix() != QLatin1String("prn")) {
            out << file.absoluteFilePath();
        }
    }
    return out;
}

// True if at least one unfinished job carries a non-empty printer message. Finished jobs are left
// out because Get-Jobs returns unfinished ones unless told otherwise. A server that cannot be
// reached gives false, the same as no waiting job.
bool CupsBed::job_waits(const QString &queue) const
{
    http_t *http = httpConnect2(QFile::encodeName(socket_).constData(), 0, nullptr, AF_UNSPEC,
                                HTTP_ENCRYPTION_IF_REQUESTED, 1, 5000, nullptr);
    if (!http) {
        return false;
    }
    ipp_t *request = ippNewRequest(IPP_OP_GET_JOBS);
    const QByteArray uri = "ipp://localhost/printers/" + queue.toUtf8();
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.constData());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                 "job-printer-state-message");
    // cupsDoRequest() frees the request, so only the response is deleted below. Without a response
    // the search finds nothing and the result stays false.
    ipp_t *response = cupsDoRequest(http, request, "/");
    bool waits = false;
    // The search for the next attribute goes on from a position kept in the response, so another
    // search of the same response inside this loop would upset it.
    for (ipp_attribute_t *a = ippFindAttribute(response, "job-printer-state-message", IPP_TAG_TEXT);
         a && !waits;
         a = ippFindNextAttribute(response, "job-printer-state-message", IPP_TAG_TEXT)) {
        const char *message = ippGetString(a, 0, nullptr);
        waits = message && *message;
    }
    ippDelete(response);
    httpClose(http);
    return waits;
}

// Gathers text for a failing test's output. It asks for jobs in every state, as the one of
// interest may have ended already, and still adds the log if the server is silent.
QString CupsBed::report() const
{
    QString out = QStringLiteral("jobs on the server:\n");
    http_t *http = httpConnect2(QFile::encodeName(socket_).constData(), 0, nullptr, AF_UNSPEC,
                                HTTP_ENCRYPTION_IF_REQUESTED, 1, 5000, nullptr);
    if (http) {
        ipp_t *request = ippNewRequest(IPP_OP_GET_JOBS);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                     "ipp://localhost/");
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "all");
        static const char *const wanted[] = {"job-id", "job-printer-uri", "job-state",
                                             "job-state-reasons", "job-printer-state-message"};
        // The 5 is the length of wanted and must change with it.
        ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 5,
                      nullptr, wanted);
        ipp_t *response = cupsDoRequest(http, request, "/");
        for (ipp_attribute_t *a = ippFirstAttribute(response); a; a = ippNextAttribute(response)) {
            // The response also holds the operation's own attributes, and nameless separators
            // between one job and the next.
            if (ippGetGroupTag(a) != IPP_TAG_JOB || !ippGetName(a)) {
                continue;
            }
            char value[512];
            ippAttributeString(a, value, sizeof value);
            out += QStringLiteral("  %1 = %2\n")
                       .arg(QString::fromUtf8(ippGetName(a)), QString::fromUtf8(value));
        }
        ippDelete(response);
        httpClose(http);
    } else {
        out += QStringLiteral("  (the server does not answer)\n");
    }
    QFile log(dir_.path() + QStringLiteral("/log/error_log"));
    if (log.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> lines = log.readAll().split('\n');
        out += QStringLiteral("the server's log, its end:\n");
        // Takes the last 40 items: of 100 it starts at 60, and of 12 at 0, since max() stops the
        // index from going negative. A final newline makes an empty last item that counts too.
        for (qsizetype i = std::max<qsizetype>(0, lines.size() - 40); i < lines.size(); ++i) {
            out += QString::fromUtf8(lines[i]) + QLatin1Char('\n');
        }
    }
    return out;
}

// Turns the raster kept by the printer into pure black and white, one grey byte per pixel, for the
// two types the printer offers: one bit or one byte per pixel. A file that cannot be opened gives
// an empty list.
QList<QImage> CupsBed::pwg_pages(const QString &path)
{
    QList<QImage> out;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    if (fd < 0) {
        return out;
    }
    // The raster reader does not take over the descriptor, so it is closed separately at the end.
    cups_raster_t *raster = cupsRasterOpen(fd, CUPS_RASTER_READ);
    cups_page_header2_t header;
    while (raster && cupsRasterReadHeader2(raster, &header)) {
        QImage page(static_cast<int>(header.cupsWidth), static_cast<int>(header.cupsHeight),
                    QImage::Format_Grayscale8);
        // Dots per inch become dots per metre: 203 / 0.0254 rounds to 7992.
        page.setDotsPerMeterX(static_cast<int>(std::lround(header.HWResolution[0] / 0.0254)));
        page.setDotsPerMeterY(static_cast<int>(std::lround(header.HWResolution[1] / 0.0254)));
        // The raster's line length is its own, while QImage pads its lines to four bytes. Each
        // line is therefore read here first and then copied pixel by pixel.
        QByteArray row(static_cast<int>(header.cupsBytesPerLine), '\0');
        bool whole = true;
        for (int y = 0; whole && y < page.height(); ++y) {
            // A file still being written ends early: its last page is not one.
            whole = cupsRasterReadPixels(raster, reinterpret_cast<uchar *>(row.data()),
                                         header.cupsBytesPerLine)
                    == header.cupsBytesPerLine;
            uchar *grey = page.scanLine(y);
            for (int x = 0; x < page.width(); ++x) {
                // At one bit per pixel the leftmost pixel is the highest bit: x = 10 is in byte 1
                // under mask 0x80 >> 2 = 0x20, and a set bit is black. In the 8-bit type low
                // values are dark, so below 128 is black.
                const uchar byte =
                    static_cast<uchar>(row[header.cupsBitsPerPixel == 1 ? x / 8 : x]);
                const bool black =
                    header.cupsBitsPerPixel == 1 ? (byte & (0x80 >> (x % 8))) != 0 : byte < 128;
                grey[x] = black ? 0 : 255;
            }
        }
        // Pages read in full before the break are still returned, so a test may poll a file that
        // is growing.
        if (!whole) {
            break;
        }
        out << page;
    }
    if (raster) {
        cupsRasterClose(raster);
    }
    ::close(fd);
    return out;
}

// Follows the few EPL2 commands that matter for the picture and skips the rest. The label's size
// comes from the caller, not from the stream. A page is returned once its print command is seen.
QList<QImage> CupsBed::epl_pages(const QString &path, QSize size)
{
    QFile file(path);
    QList<QImage> out;
    if (!file.open(QIODevice::ReadOnly)) {
        return out;
    }
    const QByteArray data = file.readAll();
    QImage page;
    qsizetype pos = 0;
    while (pos < data.size()) {
        const qsizetype end = data.indexOf('\n', pos);
        // A last line without a newline runs to the end of the data: a length of -1 means the
        // rest.
        const QByteArray line = data.mid(pos, end < 0 ? -1 : end - pos);
        pos = end < 0 ? data.size() : end + 1;
        if (line == "N") {
            // A new label: "N" clears the image buffer.
            page = QImage(size, QImage::Format_Grayscale8);
            page.fill(255);
        } else if (line.startsWith("GW") && !page.isNull()) {
            // GWx,y,bytes,rows then the bitmap, a 0 bit for a black dot.
            const QList<QByteArray> f = line.mid(2).split(',');
            // "GW8,16,2,3" places a bitmap at x 8, y 16, 2 bytes (16 dots) wide and 3 rows high,
            // so 6 bytes of data follow the line. A missing field counts as 0.
            const int x0 = f.value(0).toInt();
            const int y0 = f.value(1).toInt();
            const int bytes = f.value(2).toInt();
            const int rows = f.value(3).toInt();
            for (int r = 0; r < rows; ++r) {
                for (int b = 0; b < bytes; ++b) {
                    const uchar byte = static_cast<uchar>(data.at(pos + r * bytes + b));
                    for (int bit = 0; bit < 8; ++bit) {
                        const int x = x0 + b * 8 + bit;
                        // Dots past the right or bottom edge are dropped. White dots are not
                        // drawn, so a later bitmap adds to the earlier ones and does not erase
                        // them.
                        if (!(byte & (0x80 >> bit)) && x < size.width() && y0 + r < size.height()) {
                            page.scanLine(y0 + r)[x] = 0;
                        }
                    }
                }
            }
            // The bitmap is binary and may contain newline bytes, so it is stepped over by its
            // size, 6 bytes in the example, before lines are read again.
            pos += static_cast<qsizetype>(bytes) * rows;
        } else if (line.startsWith("P") && !page.isNull()) {
            // One image per print command, whatever number of copies it asks for. The page is then
            // cleared, so drawing or printing before the next "N" has no effect.
            out << page;
            page = QImage();
        }
    }
    return out;
}

// Expects one grey byte per pixel, as both page readers produce. A value of 127 counts as ink and
// 128 does not; an image without pixels is blank.
bool blank(const QImage &image)
{
    for (int y = 0; y < image.height(); ++y) {
        const uchar *row = image.constScanLine(y);
        for (int x = 0; x < image.width(); ++x) {
            if (row[x] < 128) {
                return false;
            }
        }
    }
    return true;
}

} // namespace km::test
