#pragma once

// Driving the real program as a person would: a private X display, keys pressed through the
// X test extension (xdotool), the browser's HTTP post, the window manager's close request,
// and a picture of the screen.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QSize>
#include <QString>
#include <QVariant>

#include "tests/support/virtual_display.h"

#include <functional>
#include <memory>
#include <optional>

namespace km::e2e {

// The environment the real program runs in: the system's, with Qt on the X display `display`,
// `programdata` as the root of its data folder, `runtime_dir` as its session folder, a UTF-8
// locale, and the built-in virtual printer (a KEMRI_PRINTERS of the caller's is dropped).
QProcessEnvironment
program_environment(const QString &display, const QString &programdata, const QString &runtime_dir);

// Writes `values` to the settings file `path` before the program starts, stamped with the
// current settings version so that the program keeps them.
void write_settings(const QString &path, const QList<QPair<QString, QVariant>> &values);

// Polls `condition` until it holds or `timeout_ms` (scaled by KM_TEST_TIME_SCALE) passes; for
// files and sockets of another process, which send no signal.
bool wait_until(const std::function<bool()> &condition, int timeout_ms = 30000);

// Runs a tool to its end on `display`; its standard output, or empty on failure.
std::optional<QByteArray>
run_tool(const QString &program, const QStringList &arguments, const QString &display);

// Gives `window` the keyboard focus, waiting until it can take it: a window is named before
// it is mapped, and focusing an unmapped one fails. False after `timeout_ms` (scaled).
bool focus_window(const QString &display, quint64 window, int timeout_ms = 30000);

// The X window ids whose name is exactly `name`.
QList<quint64> find_windows(const QString &display, const QString &name);

// The window's size as xdotool reports it; empty when it cannot be read.
std::optional<QSize> window_size(const QString &display, quint64 window);

// Sends the window manager's close request (WM_DELETE_WINDOW), as the title bar's X does.
bool request_close(const QString &display, quint64 window);

// Waits until a window named `name` is mapped on `display` (event-driven, from the moment of
// the call); false after `timeout_ms` (scaled).
bool wait_for_window_mapped(const QString &display, const QString &name, int timeout_ms);

// Another X client that grabs `key` (a keysym name such as "F9") on the root window until
// the returned handle is dropped; null when the display cannot be opened.
std::shared_ptr<void> hold_key_elsewhere(const QString &display, const char *key);

// Holds a lock, shared by every checkout on this machine, on the browser's port until the
// handle is dropped: CTest's resource lock only orders the tests of one build tree, while
// two trees running their end-to-end tests at once would serve each other's posts. Waits
// for the lock; null when the lock file cannot be opened.
std::shared_ptr<void> hold_browser_port_lock();

// Waits until nothing listens on 127.0.0.1:`port` (another program's intake, in another
// checkout's test run); false after `timeout_ms` (scaled).
bool wait_for_port_free(int port, int timeout_ms = 60000);

// The resident memory of process `pid` in MB; -1 when it cannot be read.
double resident_mb(qint64 pid);

// A window manager with a task bar and a system tray (IceWM) on `display`, its settings folder
// in `home` so that no one's own settings reach it. Returns once it manages windows, has
// published the work area and owns the tray; null on failure, with the reason in `failure`.
std::unique_ptr<QProcess>
start_window_manager(const QString &display, const QString &home, QString *failure);

// The screen less the task bar, as the window manager publishes it (_NET_WORKAREA).
std::optional<QRect> work_area(const QString &display);

// Where `window` lies on the screen with the window manager's frame around it: the geometry of
// its ancestor that is a child of the root window. Empty until the window manager has framed
// the window and shows the frame.
std::optional<QRect> frame_geometry(const QString &display, quint64 window);

// Saves the whole screen as PNG.
bool save_screenshot(const QString &display, const QString &path);

// One HTTP request to 127.0.0.1:`port`; the status code and the body of the reply.
struct HttpReply
{
    int status = 0;
    QByteArray body;
};
std::optional<HttpReply> http_post(int port, const QByteArray &path, const QByteArray &body);

} // namespace km::e2e
