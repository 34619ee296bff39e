/*
 * Answers questions about the host by asking the environment, /proc, libc, Qt or the X server
 * afresh on each call, keeping nothing between calls. Failed optional queries come back empty,
 * while os_identity() falls back to Qt's own values. The DPI and pixel ratio share a helper that
 * yields a screen only on the GUI thread; the screen size has a second path through X for other
 * callers.
 */
#include "platform/system_info.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QScreen>
#include <QSysInfo>
#include <QThread>

#include <cmath>

#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <X11/Xlib.h>

namespace km::platform {

QString data_root()
{
    // A variable that is set but empty counts as unset and falls through to the next choice.
    const QByteArray programdata = qgetenv("PROGRAMDATA");
    if (!programdata.isEmpty()) {
        return QString::fromLocal8Bit(programdata);
    }
    const QByteArray xdg = qgetenv("XDG_DATA_HOME");
    if (!xdg.isEmpty()) {
        return QString::fromLocal8Bit(xdg);
    }
    return QDir::homePath() + QStringLiteral("/.local/share");
}

void grant_users_modify(const QString &folder)
{
    Q_UNUSED(folder);
}

QString executable_dir()
{
    // applicationDirPath() needs the application object; before it exists, the kernel's link to
    // the running binary is resolved instead.
    if (QCoreApplication::instance() != nullptr) {
        return QCoreApplication::applicationDirPath();
    }
    return QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).absolutePath();
}

std::optional<QString> stored_processor_name()
{
    QFile cpuinfo(QStringLiteral("/proc/cpuinfo"));
    if (!cpuinfo.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return std::nullopt;
    }
    const QList<QByteArray> lines = cpuinfo.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith("model name")) {
            const int colon = line.indexOf(':');
            if (colon >= 0) {
                // The first matching line wins, and the blank after the colon stays: "model name :
                // X" gives " X".
                return QString::fromUtf8(line.mid(colon + 1));
            }
        }
    }
    return std::nullopt;
}

QString processor_description()
{
    return QSysInfo::currentCpuArchitecture();
}

std::optional<bool> is_user_admin()
{
    // The effective user id decides, so a run through sudo counts. geteuid() cannot fail, so the
    // optional is filled here.
    return geteuid() == 0;
}

namespace {

const QScreen *gui_thread_primary_screen()
{
    auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    // A plain QCoreApplication fails the cast and ends here too, as it has no screens.
    if (app == nullptr || QThread::currentThread() != app->thread()) {
        return nullptr;
    }
    return QGuiApplication::primaryScreen();
}

} // namespace

std::optional<int> system_dpi()
{
    const QScreen *screen = gui_thread_primary_screen();
    if (screen == nullptr) {
        return std::nullopt;
    }
    return static_cast<int>(std::lround(screen->logicalDotsPerInch()));
}

std::optional<double> primary_screen_pixel_ratio()
{
    const QScreen *screen = gui_thread_primary_screen();
    if (screen == nullptr) {
        return std::nullopt;
    }
    return screen->devicePixelRatio();
}

std::optional<QSize> primary_screen_size()
{
    // Qt knows its screens only on the GUI thread of a running GUI application. The day's log
    // header is written before the application object exists, and from any thread, so then
    // the X server named by DISPLAY is asked directly over a connection of this call's own.
    auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    if (app != nullptr && QThread::currentThread() == app->thread()) {
        const QScreen *screen = QGuiApplication::primaryScreen();
        if (screen == nullptr) {
            return std::nullopt;
        }
        // QScreen::size() is in device-independent pixels, so 1280x720 at a ratio of 1.5 becomes
        // 1920x1080.
        const qreal ratio = screen->devicePixelRatio();
        const QSize size = screen->size();
        return QSize(static_cast<int>(size.width() * ratio),
                     static_cast<int>(size.height() * ratio));
    }
    if (qgetenv("DISPLAY").isEmpty()) {
        return std::nullopt;
    }
    Display *display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return std::nullopt;
    }
    const int screen = DefaultScreen(display);
    const QSize size(DisplayWidth(display, screen), DisplayHeight(display, screen));
    // The size is already copied out; the Display structure it was read from is gone after this
    // call.
    XCloseDisplay(display);
    return size;
}

std::optional<quint64> total_physical_memory()
{
    struct sysinfo info
    {
    };
    if (sysinfo(&info) != 0) {
        return std::nullopt;
    }
    // totalram counts units of mem_unit bytes. Widening before the multiplication keeps the
    // product from overflowing where unsigned long has 32 bits.
    return static_cast<quint64>(info.totalram) * info.mem_unit;
}

OsIdentity os_identity()
{
    struct utsname names
    {
    };
    if (uname(&names) != 0) {
        return {QSysInfo::kernelType(), QSysInfo::kernelVersion(), QString()};
    }
    return {QString::fromUtf8(names.sysname), QString::fromUtf8(names.release),
            QString::fromUtf8(names.version)};
}

} // namespace km::platform
