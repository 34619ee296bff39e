#include "tests/e2e/e2e_support.h"

#include "tests/intake/loopback_client.h"
#include "tests/support/test_time.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QSettings>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryFile>
#include <QThread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/select.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cerrno>

namespace km::e2e {

QProcessEnvironment
program_environment(const QString &display, const QString &programdata, const QString &runtime_dir)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("PROGRAMDATA"), programdata);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_dir);
    env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    env.remove(QStringLiteral("KEMRI_PRINTERS"));
    return env;
}

void write_settings(const QString &path, const QList<QPair<QString, QVariant>> &values)
{
    QSettings settings(path, QSettings::IniFormat);
    settings.setValue(QStringLiteral("app_version"), QStringLiteral("3.5.0"));
    for (const auto &[key, value] : values) {
        settings.setValue(key, value);
    }
    settings.sync();
}

// The condition is tested before the clock, so it runs at least once, and a success found just
// after the limit still counts.
bool wait_until(const std::function<bool()> &condition, int timeout_ms)
{
    const int limit_ms = test::scaled_ms(timeout_ms);
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > limit_ms) {
            return false;
        }
        // Keeps Qt objects living in the test's own thread working, such as sockets and timers,
        // while it waits.
        QCoreApplication::processEvents();
        QThread::msleep(20);
    }
    return true;
}

// Empty when the tool cannot start, takes over 20 s (scaled), crashes or exits with a code other
// than 0. A tool that succeeds silently gives an empty array instead, so callers test has_value().
std::optional<QByteArray>
run_tool(const QString &program, const QStringList &arguments, const QString &display)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    p.setProcessEnvironment(env);
    p.start(program, arguments);
    if (!p.waitForFinished(test::scaled_ms(20000)) || p.exitStatus() != QProcess::NormalExit
        || p.exitCode() != 0) {
        return std::nullopt;
    }
    return p.readAllStandardOutput();
}

// A failed attempt is repeated until the limit. The limit is checked between attempts, and a
// single one may use up run_tool's own 20 s, so the call can outlast timeout_ms.
bool focus_window(const QString &display, quint64 window, int timeout_ms)
{
    return wait_until(
        [&] {
            return run_tool(QStringLiteral("xdotool"),
                            {QStringLiteral("windowfocus"), QStringLiteral("--sync"),
                             QString::number(window)},
                            display)
                .has_value();
        },
        timeout_ms);
}

namespace {

// Windows of the program come and go while a test walks the tree: a request about a window that
// has just been destroyed fails with BadWindow, which Xlib's default handler answers by ending
// the test process. The failed request's result says enough (no name, no children).
int ignore_x_error(Display *, XErrorEvent *)
{
    return 0;
}

struct DisplayHandle
{
    explicit DisplayHandle(const QString &name)
        : display(XOpenDisplay(name.toLocal8Bit().constData()))
    {
        // The handler belongs to the whole process, not to this connection, and stays in place
        // after the handle is gone.
        XSetErrorHandler(ignore_x_error);
    }
    ~DisplayHandle()
    {
        if (display != nullptr) {
            XCloseDisplay(display);
        }
    }
    Display *display;
};

// Reads the title from _NET_WM_NAME; a window that lacks it, or has vanished, gives an empty name.
QString window_name(Display *display, Window window)
{
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    const Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char *data = nullptr;
    QString name;
    // The length counts 32-bit units, so 1024 allows 4096 bytes of title.
    if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &count,
                           &after, &data)
            == Success
        && data != nullptr) {
        name = QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<int>(count));
        XFree(data);
    }
    return name;
}

// Walks the whole tree, parents before children, because a window manager may put the program's
// window inside a frame of its own. The name must match exactly, and an empty one would match
// untitled windows.
void collect(Display *display, Window window, const QString &name, QList<quint64> &out)
{
    if (window_name(display, window) == name) {
        out << window;
    }
    Window root = 0;
    Window parent = 0;
    Window *children = nullptr;
    unsigned int count = 0;
    // Zero means the query failed, for instance because the window was just destroyed; that branch
    // is then skipped.
    if (XQueryTree(display, window, &root, &parent, &children, &count) != 0) {
        for (unsigned int i = 0; i < count; ++i) {
            collect(display, children[i], name, out);
        }
        if (children != nullptr) {
            XFree(children);
        }
    }
}

} // namespace

// An empty list stands for both no match and a display that cannot be opened.
QList<quint64> find_windows(const QString &display_name, const QString &name)
{
    DisplayHandle h(display_name);
    QList<quint64> out;
    if (h.display != nullptr) {
        collect(h.display, DefaultRootWindow(h.display), name, out);
    }
    return out;
}

std::optional<QSize> window_size(const QString &display, quint64 window)
{
    const std::optional<QByteArray> geometry = run_tool(
        QStringLiteral("xdotool"),
        {QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), QString::number(window)},
        display);
    if (!geometry) {
        return std::nullopt;
    }
    // Starts as -1 x -1, so a missing WIDTH or HEIGHT line leaves the size invalid and the result
    // empty. From "WIDTH=640", mid(6) takes "640".
    QSize size;
    for (const QByteArray &line : geometry->split('\n')) {
        if (line.startsWith("WIDTH=")) {
            size.setWidth(line.mid(6).toInt());
        } else if (line.startsWith("HEIGHT=")) {
            size.setHeight(line.mid(7).toInt());
        }
    }
    return size.isValid() ? std::optional<QSize>(size) : std::nullopt;
}

// Asks as a window manager's close button does, so the program runs its normal closing path and
// may take its time. True means the event was sent, not that the window has closed.
bool request_close(const QString &display_name, quint64 window)
{
    DisplayHandle h(display_name);
    if (h.display == nullptr) {
        return false;
    }
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = static_cast<Window>(window);
    event.xclient.message_type = XInternAtom(h.display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(h.display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window.
    const Status sent =
        XSendEvent(h.display, static_cast<Window>(window), False, NoEventMask, &event);
    XSync(h.display, False);
    return sent != 0;
}

// The grab belongs to this connection, so the connection stays open as long as the returned
// pointer lives; closing it frees the key. Modifier mask 0 means the key pressed alone.
std::shared_ptr<void> hold_key_elsewhere(const QString &display_name, const char *key)
{
    Display *display = XOpenDisplay(display_name.toLocal8Bit().constData());
    if (display == nullptr) {
        return nullptr;
    }
    XGrabKey(display, XKeysymToKeycode(display, XStringToKeysym(key)), 0,
             DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync);
    // Waits until the server has handled the grab, so that it is in force on return.
    XSync(display, False);
    return std::shared_ptr<void>(display,
                                 [](void *d) { XCloseDisplay(static_cast<Display *>(d)); });
}

// Sees just the windows mapped while it listens: one already on the screen is not reported. The
// title is read when the map event is handled, so the program must have set it by then.
bool wait_for_window_mapped(const QString &display_name, const QString &name, int timeout_ms)
{
    DisplayHandle h(display_name);
    if (h.display == nullptr) {
        return false;
    }
    const Window root = DefaultRootWindow(h.display);
    XSelectInput(h.display, root, SubstructureNotifyMask);
    XSync(h.display, False);
    QElapsedTimer timer;
    timer.start();
    const int fd = ConnectionNumber(h.display);
    while (timer.elapsed() < test::scaled_ms(timeout_ms)) {
        // Events may already sit in Xlib's own queue, where select() on the socket cannot see
        // them, so the queue is emptied first.
        while (XPending(h.display) > 0) {
            XEvent event;
            XNextEvent(h.display, &event);
            if (event.type == MapNotify && window_name(h.display, event.xmap.window) == name) {
                return true;
            }
        }
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(fd, &fds);
        // Set anew in each round, since select() may change both the set and the time. The 20 ms
        // limit lets the loop check its timer when no event comes.
        timeval wait{0, 20000};
        select(fd + 1, &fds, nullptr, nullptr, &wait);
    }
    return false;
}

// Serialises test processes through a lock file in the temp folder. It waits without a limit for
// the current holder; the kernel drops the lock if that process dies.
std::shared_ptr<void> hold_browser_port_lock()
{
    const QByteArray path =
        QDir::temp().filePath(QStringLiteral("kemri_port5556.lock")).toLocal8Bit();
    // Without O_CLOEXEC a program started by the test would inherit the descriptor and could keep
    // the lock after the test let go.
    const int fd = ::open(path.constData(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return nullptr;
    }
    while (::flock(fd, LOCK_EX) != 0) {
        // A signal only interrupts the wait, so it is tried again; other errors give up.
        if (errno != EINTR) {
            ::close(fd);
            return nullptr;
        }
    }
    return std::shared_ptr<void>(new int(fd), [](void *p) {
        auto *handle = static_cast<int *>(p);
        ::close(*handle); // releases the lock
        delete handle;
    });
}

bool wait_for_port_free(int port, int timeout_ms)
{
    return wait_until(
        [port] {
            // The probe closes its port when the lambda returns, leaving it free for the program.
            // Nothing reserves it after that.
            QTcpServer probe;
            return probe.listen(QHostAddress::LocalHost, static_cast<quint16>(port));
        },
        timeout_ms);
}

// Returns -1 when the process is gone or its status has no VmRSS line. The kernel gives kB:
// "VmRSS: 204800 kB" becomes 200.0.
double resident_mb(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
        }
    }
    return -1;
}

namespace {

// The 32-bit items of the root window's property `name`; empty when it is not set.
QList<long> root_cardinals(Display *display, const char *name)
{
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char *data = nullptr;
    QList<long> out;
    if (XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, name, False),
                           0, 64, False, AnyPropertyType, &type, &format, &count, &after, &data)
            == Success
        && data != nullptr) {
        if (format == 32) {
            const auto *items = reinterpret_cast<const long *>(data);
            out = QList<long>(items, items + count);
        }
        XFree(data);
    }
    return out;
}

} // namespace

std::unique_ptr<QProcess>
start_window_manager(const QString &display, const QString &home, QString *failure)
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("icewm"));
    if (program.isEmpty()) {
        *failure = QStringLiteral("icewm is not installed");
        return nullptr;
    }
    auto manager = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    env.insert(QStringLiteral("HOME"), home);
    manager->setProcessEnvironment(env);
    manager->setStandardOutputFile(QProcess::nullDevice());
    manager->setStandardErrorFile(QProcess::nullDevice());
    manager->start(program, {});
    if (!manager->waitForStarted(test::scaled_ms(10000))) {
        *failure = QStringLiteral("icewm did not start: ") + manager->errorString();
        return nullptr;
    }
    DisplayHandle h(display);
    if (h.display == nullptr) {
        *failure = QStringLiteral("the display cannot be opened");
        return nullptr;
    }
    const Atom tray = XInternAtom(h.display, "_NET_SYSTEM_TRAY_S0", False);
    const bool ready = wait_until([&] {
        return manager->state() == QProcess::Running
               && !root_cardinals(h.display, "_NET_SUPPORTING_WM_CHECK").isEmpty()
               && root_cardinals(h.display, "_NET_WORKAREA").size() >= 4
               && XGetSelectionOwner(h.display, tray) != None;
    });
    if (!ready) {
        *failure = QStringLiteral("icewm did not come up (exit code %1)").arg(manager->exitCode());
        return nullptr;
    }
    return manager;
}

std::optional<QRect> work_area(const QString &display_name)
{
    DisplayHandle h(display_name);
    if (h.display == nullptr) {
        return std::nullopt;
    }
    const QList<long> area = root_cardinals(h.display, "_NET_WORKAREA");
    if (area.size() < 4) {
        return std::nullopt;
    }
    return QRect(int(area[0]), int(area[1]), int(area[2]), int(area[3]));
}

std::optional<QRect> frame_geometry(const QString &display_name, quint64 window)
{
    DisplayHandle h(display_name);
    if (h.display == nullptr) {
        return std::nullopt;
    }
    Window current = static_cast<Window>(window);
    for (;;) {
        Window root = 0;
        Window parent = 0;
        Window *children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(h.display, current, &root, &parent, &children, &count) == 0) {
            return std::nullopt;
        }
        if (children != nullptr) {
            XFree(children);
        }
        if (parent == root) {
            break;
        }
        current = parent;
    }
    XWindowAttributes attributes{};
    // Not yet framed (still a child of the root itself) or not yet on the screen.
    if (current == static_cast<Window>(window)
        || XGetWindowAttributes(h.display, current, &attributes) == 0
        || attributes.map_state != IsViewable) {
        return std::nullopt;
    }
    const int border = attributes.border_width;
    return QRect(attributes.x, attributes.y, attributes.width + 2 * border,
                 attributes.height + 2 * border);
}

bool save_screenshot(const QString &display_name, const QString &path)
{
    DisplayHandle h(display_name);
    if (h.display == nullptr) {
        return false;
    }
    const Window root = DefaultRootWindow(h.display);
    XWindowAttributes attributes{};
    XGetWindowAttributes(h.display, root, &attributes);
    XImage *image = XGetImage(h.display, root, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) {
        return false;
    }
    QImage out(attributes.width, attributes.height, QImage::Format_RGB32);
    for (int y = 0; y < attributes.height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(out.scanLine(y));
        for (int x = 0; x < attributes.width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            // Takes 8 bits per channel with red on top, as on a 24-bit true-colour screen:
            // 0xE61EA0 becomes 230, 30, 160.
            line[x] = qRgb(static_cast<int>((pixel >> 16) & 0xFF),
                           static_cast<int>((pixel >> 8) & 0xFF), static_cast<int>(pixel & 0xFF));
        }
    }
    XDestroyImage(image);
    // The pixels were copied into `out`, so the X image can be freed first. PNG is lossless, which
    // keeps colours exact for tests that search for them.
    return out.save(path, "PNG");
}

std::optional<HttpReply> http_post(int port, const QByteArray &path, const QByteArray &body)
{
    const QByteArray request =
        "POST " + path
        + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
          "Content-Length: "
        + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    const QByteArray reply = test::exchange(port, request);
    const int head_end = reply.indexOf("\r\n\r\n");
    // A reply that is not HTTP/1.x, or ends before the blank line after its head, gives no result.
    if (!reply.startsWith("HTTP/1.") || head_end < 0) {
        return std::nullopt;
    }
    HttpReply out;
    // "HTTP/1.1 " is 9 characters long, so the three digits from position 9 are the status:
    // "HTTP/1.1 200 OK" gives 200.
    out.status = reply.mid(9, 3).toInt();
    out.body = reply.mid(head_end + 4);
    return out;
}

} // namespace km::e2e
