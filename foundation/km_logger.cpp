#include "foundation/km_logger.h"

#include "foundation/clock.h"
#include "platform/file_append.h"
#include "platform/spooler.h"
#include "platform/system_info.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QThread>

#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cxxabi.h>
#include <execinfo.h>
#include <mutex>
#include <typeinfo>

namespace km {

namespace {

// Module state. The path function and names are set by init_logger during start-up, before
// any worker thread exists; the lock below keeps later reads whole all the same.
std::mutex state_mutex;
PathFunc get_path_func_;
QString app_name_ = QStringLiteral("Unknown");
QString app_version_ = QStringLiteral("Unknown");
std::atomic<bool> debug_mode_{false};
std::atomic<bool> log_rotation_done_{false};

// Serialises appends so that a header and its line reach the file whole and together.
std::mutex append_mutex;

PathFunc path_func()
{
    std::lock_guard<std::mutex> lock(state_mutex);
    return get_path_func_;
}

// Standard output may be a closed pipe; the echo is best effort and never costs the line.
void echo(const QString &message)
{
    write_stdout_line(message);
}

QByteArray with_crlf(const QString &text)
{
    QByteArray bytes = text.toUtf8();
    bytes.replace("\n", "\r\n");
    return bytes;
}

QString log_file_name(const QDate &date)
{
    return QStringLiteral("log_") + date.toString(QStringLiteral("yyyy-MM-dd"))
           + QStringLiteral(".log");
}

QString pad_label(const char *label)
{
    return QString::fromLatin1(label).leftJustified(11, QLatin1Char(' '));
}

QString demangle(const char *name)
{
    int status = 0;
    char *plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    QString result = QString::fromLatin1(status == 0 && plain != nullptr ? plain : name);
    std::free(plain);
    return result;
}

QStringList current_call_trace()
{
    void *frames[64];
    const int count = backtrace(frames, 64);
    QStringList lines;
    char **symbols = backtrace_symbols(frames, count);
    if (symbols == nullptr) {
        return lines;
    }
    // Outermost first, as the report reads; skip this function and its caller.
    for (int i = count - 1; i >= 2; --i) {
        lines << QStringLiteral("  ") + QString::fromLocal8Bit(symbols[i]);
    }
    std::free(symbols);
    return lines;
}

[[noreturn]] void terminate_handler()
{
    if (std::current_exception()) {
        handle_uncaught_exception(std::current_exception());
    }
    std::abort();
}

} // namespace

void write_stdout_line(const QString &text)
{
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
    std::clearerr(stdout);
}

void init_logger(PathFunc get_path_func, const QString &app_name, const QString &app_version)
{
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        get_path_func_ = std::move(get_path_func);
        app_name_ = app_name;
        app_version_ = app_version;
    }
    // A reader that went away must not kill the program through the echo.
    std::signal(SIGPIPE, SIG_IGN);
    std::set_terminate(terminate_handler);
}

void run_log_rotation()
{
    const PathFunc func = path_func();
    if (log_rotation_done_.load() || !func) {
        return;
    }
    try {
        const QDir folder(func(QString()));
        for (const char *pattern : {"log_*.log", "debug_*.log"}) {
            QStringList paths;
            const QStringList names = folder.entryList({QString::fromLatin1(pattern)},
                                                       QDir::Files | QDir::Hidden, QDir::NoSort);
            for (const QString &name : names) {
                paths << folder.filePath(name);
            }
            std::sort(paths.begin(), paths.end());
            const QString today = log_file_name(local_now().date());
            QStringList candidates;
            for (const QString &path : paths) {
                if (QFileInfo(path).fileName() != today) {
                    candidates << path;
                }
            }
            for (int i = 0; i + 3 < candidates.size(); ++i) {
                QFile::remove(candidates[i]);
            }
        }
        log_rotation_done_.store(true);
    } catch (...) {
        // Stays pending; the next call tries again.
    }
}

void log_event(const QString &message)
{
    const PathFunc func = path_func();
    if (!func) {
        echo(message);
        return;
    }
    try {
        run_log_rotation();
        echo(message);

        // One reading of the clock for the file's name and the line's time; one open, write
        // and close of the file per line, the header first in a file that is new (empty).
        std::lock_guard<std::mutex> lock(append_mutex);
        const QDateTime now = local_now();
        const QString path = func(log_file_name(now.date()));
        const QString line = QLatin1Char('[') + now.time().toString(QStringLiteral("HH:mm:ss.zzz"))
                             + QStringLiteral("] ") + message + QLatin1Char('\n');
        platform::append_to_file(path, with_crlf(line),
                                 [] { return with_crlf(get_system_info_header()); });
    } catch (const std::exception &e) {
        echo(QStringLiteral("CRITICAL: Не удалось записать в лог-файл: ")
             + QString::fromStdString(e.what()));
    } catch (...) {
        echo(QStringLiteral("CRITICAL: Не удалось записать в лог-файл: неизвестная ошибка"));
    }
}

void set_debug_mode(bool state)
{
    debug_mode_.store(state);
    log_event(QStringLiteral("=== РЕЖИМ ОТЛАДКИ ")
              + (state ? QStringLiteral("ВКЛЮЧЕН") : QStringLiteral("ВЫКЛЮЧЕН"))
              + QStringLiteral(" ==="));
}

void log_debug(const QString &message)
{
    if (debug_mode_.load()) {
        log_event(QStringLiteral("[DEBUG] ") + message);
    }
}

void global_exception_handler(const QString &exc_type,
                              const QString &exc_value,
                              const QStringList &exc_traceback)
{
    QString report = QStringLiteral("Traceback (most recent call last):\n");
    for (const QString &line : exc_traceback) {
        report += line + QLatin1Char('\n');
    }
    report += exc_value.isEmpty() ? exc_type + QLatin1Char('\n')
                                  : exc_type + QStringLiteral(": ") + exc_value + QLatin1Char('\n');
    log_event(QStringLiteral("!!! UNHANDLED EXCEPTION !!!\n") + report);

    // The box needs the application object; it is only ever built on the GUI thread. From a
    // worker it is posted there and shown without blocking, so the worker can go on.
    auto *app = qobject_cast<QApplication *>(QCoreApplication::instance());
    if (app == nullptr) {
        return;
    }
    const QString text = QStringLiteral("Произошла критическая ошибка.\n\n") + exc_value
                         + QStringLiteral("\n\nПодробности записаны в лог-файл.");
    if (QThread::currentThread() == app->thread()) {
        QMessageBox box;
        box.setIcon(QMessageBox::Critical);
        box.setText(text);
        box.setWindowTitle(QStringLiteral("Критическая ошибка"));
        box.exec();
        return;
    }
    QMetaObject::invokeMethod(
        app,
        [text] {
            auto *box = new QMessageBox;
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->setIcon(QMessageBox::Critical);
            box->setText(text);
            box->setWindowTitle(QStringLiteral("Критическая ошибка"));
            box->open();
        },
        Qt::QueuedConnection);
}

void handle_uncaught_exception(std::exception_ptr exc)
{
    QString type = QStringLiteral("UnknownException");
    QString value;
    try {
        if (exc) {
            std::rethrow_exception(exc);
        }
    } catch (const std::exception &e) {
        type = demangle(typeid(e).name());
        value = QString::fromUtf8(e.what());
    } catch (...) {
        const std::type_info *info = abi::__cxa_current_exception_type();
        if (info != nullptr) {
            type = demangle(info->name());
        }
    }
    global_exception_handler(type, value, current_call_trace());
}

void reset_logger_state_for_testing()
{
    debug_mode_.store(false);
    log_rotation_done_.store(false);
}

QString format_memory_text(quint64 bytes)
{
    // to_chars ignores the process's locale (the application object takes the user's, whose
    // decimal separator may be a comma) and rounds the exact binary value, ties to even.
    char buffer[64];
    const std::to_chars_result result =
        std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(bytes) / 1073741824.0,
                      std::chars_format::fixed, 2);
    return QString::fromLatin1(buffer, static_cast<qsizetype>(result.ptr - buffer))
           + QStringLiteral(" GB");
}

std::pair<QString, QString> get_env_info()
{
    const std::optional<bool> admin = platform::is_user_admin();
    const QString admin_text = !admin.has_value() ? QStringLiteral("Unknown")
                               : *admin           ? QStringLiteral("Yes")
                                                  : QStringLiteral("No");
    return {QStringLiteral("Compiled EXE"), admin_text};
}

QString get_display_info()
{
    const std::optional<QSize> size = platform::primary_screen_size();
    if (!size.has_value()) {
        return QStringLiteral("Unknown");
    }
    return QStringLiteral("%1x%2").arg(size->width()).arg(size->height());
}

QString get_processor_name()
{
    const std::optional<QString> stored = platform::stored_processor_name();
    if (stored.has_value()) {
        QString name = *stored;
        name.remove(QChar(0));
        return name.trimmed();
    }
    return platform::processor_description();
}

QString get_system_info_header()
{
    const std::optional<quint64> memory = platform::total_physical_memory();
    const QString memory_text =
        memory.has_value() ? format_memory_text(*memory) : QStringLiteral("N/A");
    const auto [env_text, admin_text] = get_env_info();
    const QString display_text = get_display_info();
    QString name;
    QString version;
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        name = app_name_;
        version = app_version_;
    }
    const QString separator(63, QLatin1Char('='));
    QString header = QStringLiteral("\n") + separator + QLatin1Char('\n');
    header += QStringLiteral("=== LOG SESSION START: ")
              + local_now().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
              + QStringLiteral(" ===\n");
    header += pad_label("App:") + name + QStringLiteral(" (v. ") + version + QStringLiteral(")\n");
    header += pad_label("Env:") + env_text + QStringLiteral(" | Admin: ") + admin_text
              + QLatin1Char('\n');
    const platform::OsIdentity os = platform::os_identity();
    header += pad_label("OS:") + os.system + QLatin1Char('-') + os.release + QLatin1Char('-')
              + os.version + QLatin1Char('\n');
    header += pad_label("Processor:") + get_processor_name() + QLatin1Char('\n');
    header += pad_label("RAM:") + memory_text + QLatin1Char('\n');
    header += pad_label("Display:") + display_text + QLatin1Char('\n');
    header += separator + QLatin1Char('\n');
    return header;
}

std::tuple<QString, QString, QString> get_printer_info(const QString &printer_name)
{
    const QString na = QStringLiteral("N/A");
    if (printer_name.isEmpty() || printer_name == QStringLiteral("Не выбран")) {
        return {printer_name, na, na};
    }
    platform::PrintSpooler &spooler = platform::spooler();
    QString driver_name;
    QString driver_path;
    try {
        const platform::PrinterHandle handle = spooler.open_printer(printer_name);
        try {
            const platform::PrinterInfo2 info = spooler.get_printer(handle);
            driver_name = info.driver_name.isEmpty() ? QStringLiteral("Unknown") : info.driver_name;
            driver_path = spooler.get_printer_driver(handle).driver_path;
        } catch (...) {
            spooler.close_printer(handle);
            throw;
        }
        spooler.close_printer(handle);
    } catch (const std::exception &e) {
        return {printer_name, QStringLiteral("Ошибка: ") + QString::fromUtf8(e.what()), na};
    }

    QString version = na;
    if (!driver_path.isEmpty() && QFileInfo::exists(driver_path)) {
        try {
            const std::optional<platform::FileVersion> v =
                spooler.get_file_version_info(driver_path);
            if (v.has_value()) {
                version = QStringLiteral("%1.%2.%3.%4")
                              .arg(v->ms >> 16)
                              .arg(v->ms & 0xffffu)
                              .arg(v->ls >> 16)
                              .arg(v->ls & 0xffffu);
            }
        } catch (...) {
            version = na;
        }
    }
    return {printer_name, driver_name, version};
}

void log_printer_info(const QString &printer_name,
                      const QString &pvz_id,
                      const QString &pvz_name,
                      const QString &label_size,
                      int offset_x,
                      int offset_y)
{
    const auto [name, driver, version] = get_printer_info(printer_name);
    Q_UNUSED(driver);
    QStringList lines;
    lines << QStringLiteral("=== INIT INFO ===");
    lines << pad_label("PVZ ID:") + pvz_id;
    lines << pad_label("PVZ Name:") + pvz_name;
    lines << pad_label("Printer:") + name + QStringLiteral(" (Driver v. ") + version
                 + QLatin1Char(')');
    lines << pad_label("Label:") + label_size + QStringLiteral(" | Offset X: ")
                 + QString::number(offset_x) + QStringLiteral(", Y: ") + QString::number(offset_y);
    lines << QString(17, QLatin1Char('='));
    log_event(lines.join(QLatin1Char('\n')));
}

} // namespace km
