#include "foundation/km_logger.h"

#include "foundation/call_trace.h"
#include "foundation/clock.h"
#include "foundation/logger_internal.h"
#include "foundation/spin_wait.h"
#include "platform/broken_pipes.h"
#include "platform/file_append.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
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
ExceptionReporter exception_reporter_;
std::atomic<bool> debug_mode_{false};
std::atomic<bool> log_rotation_done_{false};

// Serialises appends so that a header and its line reach the file whole and together.
// An append is short (one open, write and close of the file, a few microseconds): a thread
// that finds the lock taken tries again for a moment before it sleeps, instead of paying for
// a sleep and a wake-up per line when the intake and the window log at once.
class AppendLock
{
public:
    void lock()
    {
        if (!spin_until(SPIN, [this] { return mutex_.try_lock(); })) {
            mutex_.lock();
        }
    }
    void unlock() { mutex_.unlock(); }

private:
    static constexpr std::chrono::microseconds SPIN{20};
    std::mutex mutex_;
};
AppendLock append_mutex;

QString log_file_name(const QDate &date)
{
    return QStringLiteral("log_") + date.toString(QStringLiteral("yyyy-MM-dd"))
           + QStringLiteral(".log");
}

PathFunc path_func()
{
    std::lock_guard<std::mutex> lock(state_mutex);
    return get_path_func_;
}

// Whether init_logger has given a path function; before it, lines are only echoed.
std::atomic<bool> logger_ready{false};
// Counts the path functions given, so that a new one is asked for the day's file again.
std::atomic<quint64> path_generation{0};

// The day's log file as the path function last placed it, so that a line costs no look at
// the folder. Under append_mutex.
struct DayFile
{
    quint64 generation = 0;
    QDate date;
    QString path;
};
DayFile day_file;

// Asks the path function where the file of `date` goes; false when there is none.
bool find_day_file(const QDate &date, quint64 generation)
{
    const PathFunc func = path_func();
    if (!func) {
        return false;
    }
    day_file = {generation, date, func(log_file_name(date))};
    return true;
}

// "[HH:mm:ss.zzz] " for a time of day in milliseconds.
QByteArray time_stamp(int ms_of_day)
{
    char out[16] = "[00:00:00.000] ";
    const auto put = [&out](int at, int value, int digits) {
        for (int i = digits - 1; i >= 0; --i, value /= 10) {
            out[at + i] = char('0' + value % 10);
        }
    };
    put(1, ms_of_day / 3600000, 2);
    put(4, ms_of_day / 60000 % 60, 2);
    put(7, ms_of_day / 1000 % 60, 2);
    put(10, ms_of_day % 1000, 3);
    return QByteArray(out, 15);
}

// Standard output may be a closed pipe; the echo is best effort and never costs the line.
void write_stdout_bytes(const QByteArray &bytes)
{
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
    std::clearerr(stdout);
}

void echo(const QString &message)
{
    write_stdout_line(message);
}

// The file's line breaks are CR LF.
QByteArray with_crlf(QByteArray bytes)
{
    if (bytes.contains('\n')) {
        bytes.replace("\n", "\r\n");
    }
    return bytes;
}

[[noreturn]] void terminate_handler()
{
    if (std::current_exception()) {
        handle_uncaught_exception(std::current_exception());
    }
    std::abort();
}

} // namespace

namespace detail {

QString pad_label(const char *label)
{
    return QString::fromLatin1(label).leftJustified(11, QLatin1Char(' '));
}

std::pair<QString, QString> logged_app_identity()
{
    std::lock_guard<std::mutex> lock(state_mutex);
    return {app_name_, app_version_};
}

} // namespace detail

void set_exception_reporter(ExceptionReporter reporter)
{
    std::lock_guard<std::mutex> lock(state_mutex);
    exception_reporter_ = std::move(reporter);
}

void write_stdout_line(const QString &text)
{
    write_stdout_bytes(text.toUtf8() + '\n');
}

void init_logger(PathFunc get_path_func, const QString &app_name, const QString &app_version)
{
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        logger_ready.store(static_cast<bool>(get_path_func));
        get_path_func_ = std::move(get_path_func);
        app_name_ = app_name;
        app_version_ = app_version;
    }
    path_generation.fetch_add(1);
    // A reader that went away must not kill the program through the echo.
    platform::survive_broken_pipes();
    prepare_call_trace();
    std::set_terminate(terminate_handler);
}

void run_log_rotation()
{
    if (log_rotation_done_.load()) {
        return;
    }
    const PathFunc func = path_func();
    if (!func) {
        return;
    }
    try {
        const QDir folder(func(QString()));
        // The folder's names are matched here, not by a name filter: QDir turns a filter into
        // a regular expression, and this runs as the program starts.
        const QStringList names = folder.entryList(QDir::Files | QDir::Hidden, QDir::NoSort);
        const QLatin1String suffix(".log");
        for (const QLatin1String prefix : {QLatin1String("log_"), QLatin1String("debug_")}) {
            QStringList paths;
            for (const QString &name : names) {
                if (name.size() >= prefix.size() + suffix.size() && name.startsWith(prefix)
                    && name.endsWith(suffix)) {
                    paths << folder.filePath(name);
                }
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
    if (!logger_ready.load()) {
        echo(message);
        return;
    }
    try {
        run_log_rotation();
        // One conversion serves the echo and the file.
        const QByteArray text = message.toUtf8();
        write_stdout_bytes(text + '\n');

        // One reading of the clock for the file's name and the line's time; one open, write
        // and close of the file per line, the header first in a file that is new (empty).
        std::lock_guard<AppendLock> lock(append_mutex);
        const LocalStamp now = local_stamp_now();
        const quint64 generation = path_generation.load();
        const bool known = day_file.generation == generation && day_file.date == now.date;
        if (!known && !find_day_file(now.date, generation)) {
            return;
        }
        const QByteArray line = time_stamp(now.ms_of_day) + with_crlf(text) + "\r\n";
        const auto header = [] { return with_crlf(get_system_info_header().toUtf8()); };
        try {
            platform::append_to_file(day_file.path, line, header);
        } catch (const platform::FileAppendError &error) {
            // The folder went away since the file was found: the path function makes it anew.
            if (!known || !error.folder_missing() || !find_day_file(now.date, generation)) {
                throw;
            }
            platform::append_to_file(day_file.path, line, header);
        }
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

    ExceptionReporter reporter;
    {
        std::lock_guard<std::mutex> lock(state_mutex);
        reporter = exception_reporter_;
    }
    if (reporter) {
        reporter(QStringLiteral("Критическая ошибка"),
                 QStringLiteral("Произошла критическая ошибка.\n\n") + exc_value
                     + QStringLiteral("\n\nПодробности записаны в лог-файл."));
    }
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
        type = demangled(typeid(e).name());
        value = QString::fromUtf8(e.what());
    } catch (...) {
        const std::type_info *info = abi::__cxa_current_exception_type();
        if (info != nullptr) {
            type = demangled(info->name());
        }
    }
    // This function's own frame is not part of the story.
    global_exception_handler(type, value, current_call_trace(1));
}

void reset_logger_state_for_testing()
{
    debug_mode_.store(false);
    log_rotation_done_.store(false);
    path_generation.fetch_add(1);
}

} // namespace km
