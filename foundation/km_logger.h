#pragma once

// The daily log. log_event may be called from any thread at any time and never throws:
// each call appends one whole line (with the session header when it creates the day's file)
// to "log_YYYY-MM-DD.log" in the data folder and echoes the message to standard output.

#include "foundation/path_func.h"

#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <tuple>

namespace km {

using LogFunc = std::function<void(const QString &)>;

// Stores the data folder's path function and the application's name and version, and
// installs the handler of exceptions that nothing catches.
void init_logger(PathFunc get_path_func,
                 const QString &app_name = QStringLiteral("Kemri"),
                 const QString &app_version = QStringLiteral("1.0"));

void log_event(const QString &message);

// Writes `text` and a line end to standard output, best effort: a closed or failing stream is
// ignored. For the few lines that go to standard output only.
void write_stdout_line(const QString &text);

// Deletes all but the 3 newest "log_*.log" (besides today's) and "debug_*.log" files, once per
// process.
void run_log_rotation();

void set_debug_mode(bool state);
void log_debug(const QString &message);

// Shows the user the last-chance handler's message (title, text). The GUI edge installs one
// (the critical box of foundation/critical_error_box.h); without one the report is only
// logged. Called on the thread that caught the exception: the reporter itself must reach the
// GUI thread safely. Kept across init_logger calls.
using ExceptionReporter = std::function<void(const QString &title, const QString &text)>;
void set_exception_reporter(ExceptionReporter reporter);

// The last-chance handler: logs the exception's report under "!!! UNHANDLED EXCEPTION !!!"
// and hands the user's message to the installed reporter; then returns.
// `exc_traceback` holds the report's lines outermost first, without the final type line.
void global_exception_handler(const QString &exc_type,
                              const QString &exc_value,
                              const QStringList &exc_traceback);

// Unpacks an exception (the current one when `exc` is empty) and hands it to
// global_exception_handler, with the calls that led to this point as its trace.
void handle_uncaught_exception(std::exception_ptr exc = std::current_exception());

// Session header and system information.
QString get_system_info_header();
std::pair<QString, QString> get_env_info();
QString get_display_info();
QString get_processor_name();
// (printer name, driver name or "Ошибка: ..." text, driver version)
std::tuple<QString, QString, QString> get_printer_info(const QString &printer_name);
void log_printer_info(const QString &printer_name,
                      const QString &pvz_id = QStringLiteral("N/A"),
                      const QString &pvz_name = QStringLiteral("N/A"),
                      const QString &label_size = QStringLiteral("N/A"),
                      int offset_x = 0,
                      int offset_y = 0);

// Puts the logger back as a new process finds it (debug off, rotation pending); for tests.
void reset_logger_state_for_testing();

// The memory line's text for a total of `bytes`: GiB with two decimals, ties to even.
QString format_memory_text(quint64 bytes);

} // namespace km
