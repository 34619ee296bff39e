// The session header at the top of each day's log file and the system facts it reports.

#include "foundation/clock.h"
#include "foundation/km_logger.h"
#include "foundation/logger_internal.h"
#include "platform/system_info.h"

#include <charconv>

namespace km {

using detail::pad_label;

QString format_memory_text(quint64 bytes)
{
    // to_chars ignores the process's locale (the application object takes the user's, whose
    // decimal separator may be a comma) and rounds the exact binary value, ties to even.
    char buffer[64];
    // The divisor is 2^30, so 17179869184 bytes give "16.00 GB" and 8500000000 give "7.92 GB".
    // Even the largest quint64 needs only 14 characters of the buffer.
    const std::to_chars_result result =
        std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(bytes) / 1073741824.0,
                      std::chars_format::fixed, 2);
    // to_chars writes no terminating null, so the length has to come from the end pointer it
    // returns.
    return QString::fromLatin1(buffer, static_cast<qsizetype>(result.ptr - buffer))
           + QStringLiteral(" GB");
}

std::pair<QString, QString> get_env_info()
{
    const std::optional<bool> admin = platform::is_user_admin();
    // A failed query stays distinct from a plain "No": the optional is tested before its value is
    // read.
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
    // Only an absent stored name leads to the fallback; one that is present but blank is returned
    // as an empty string.
    if (stored.has_value()) {
        QString name = *stored;
        // Nulls go first because trimmed() doesn't count them as whitespace: in "CPU  " followed
        // by a null, the spaces would otherwise stay.
        name.remove(QChar(0));
        return name.trimmed();
    }
    return platform::processor_description();
}

// Builds the whole block as one string and writes nothing itself. Memory, admin rights and screen
// size that can't be determined appear as "N/A" or "Unknown", so a missing one of these doesn't
// cost the session its header.
QString get_system_info_header()
{
    const std::optional<quint64> memory = platform::total_physical_memory();
    const QString memory_text =
        memory.has_value() ? format_memory_text(*memory) : QStringLiteral("N/A");
    const auto [env_text, admin_text] = get_env_info();
    const QString display_text = get_display_info();
    const auto [name, version] = detail::logged_app_identity();
    const QString separator(63, QLatin1Char('='));
    // The leading newline sets the block apart from whatever the log already holds.
    QString header = QStringLiteral("\n") + separator + QLatin1Char('\n');
    header += QStringLiteral("=== LOG SESSION START: ")
              + local_now().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
              + QStringLiteral(" ===\n");
    header += pad_label("App:") + name + QStringLiteral(" (v. ") + version + QStringLiteral(")\n");
    header += pad_label("Env:") + env_text + QStringLiteral(" | Admin: ") + admin_text
              + QLatin1Char('\n');
    // The three parts are joined by hyphens into one value, in the order system, release, version.
    const platform::OsIdentity os = platform::os_identity();
    header += pad_label("OS:") + os.system + QLatin1Char('-') + os.release + QLatin1Char('-')
              + os.version + QLatin1Char('\n');
    header += pad_label("Processor:") + get_processor_name() + QLatin1Char('\n');
    header += pad_label("RAM:") + memory_text + QLatin1Char('\n');
    header += pad_label("Display:") + display_text + QLatin1Char('\n');
    header += separator + QLatin1Char('\n');
    return header;
}

} // namespace km
