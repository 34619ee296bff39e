/*
 * Builds the table of settings rows on the first call to schema() and reads typed values out of a
 * QSettings store. Table and reads both draw on the key constants, so a default changed there
 * reaches both. The reads keep no state of their own and fall back to the key's default when the
 * store lacks the key.
 */
#include "schema/settings_schema.h"

namespace km::settings {

QString reminder_key(int slot, const char *field)
{
    return QStringLiteral("reminder_%1_%2").arg(slot).arg(QString::fromLatin1(field));
}

namespace {

// The three overloads take the KeyType from the key's C++ type, so a row cannot disagree with its
// constant.
KeyInfo row(const TextKey &k, bool in_dialog = true)
{
    return {k.key(), KeyType::Text, k.fallback(), in_dialog};
}
KeyInfo row(const IntKey &k, bool in_dialog = true)
{
    return {k.key(), KeyType::Integer, k.default_value, in_dialog};
}
KeyInfo row(const BoolKey &k, bool in_dialog = true)
{
    return {k.key(), KeyType::Boolean, k.default_value, in_dialog};
}

std::vector<KeyInfo> build_schema()
{
    std::vector<KeyInfo> rows = {
        row(printer),
        row(label_size),
        row(print_template),
        row(font_family),
        row(main_font_weight),
        row(footer_font_weight),
        row(footer_line_thickness),
        row(offset_x),
        row(offset_y),
        row(footer_line_enabled),
        row(footer_text_enabled),
        row(footer_datetime_enabled),
        row(footer_custom_text),
        row(print_defect),
        row(print_surplus),
        row(print_pvz),
        row(print_supplier),
        row(allow_reprints),
        row(autostop_on_error),
        row(start_print_number),
        row(auto_close_enabled),
        row(auto_close_seconds),
        row(idle_autostop_enabled),
        row(idle_autostop_minutes),
        row(start_key),
        row(stop_key),
        row(reprint_key),
        row(current_theme),
        row(minimize_to_tray),
        row(close_to_tray),
        row(autostart_windows),
        row(debug_mode),
        row(roll_counter_enabled),
    };
    // Slots count from 1. With REMINDER_SLOTS at 3 this adds 3 * 4 = 12 rows to the 33 above,
    // which makes the 45 dialog rows.
    for (int slot = 1; slot <= REMINDER_SLOTS; ++slot) {
        rows.push_back({reminder_key(slot, reminder_enabled.name), KeyType::Boolean,
                        reminder_enabled.default_value, true});
        rows.push_back({reminder_key(slot, reminder_time.name), KeyType::Text,
                        reminder_time.fallback(), true});
        rows.push_back({reminder_key(slot, reminder_days.name), KeyType::Text,
                        reminder_days.fallback(), true});
        rows.push_back({reminder_key(slot, reminder_text.name), KeyType::Text,
                        reminder_text.fallback(), true});
    }
    rows.push_back(row(saved_label_counter, false));
    rows.push_back({window_geometry.key(), KeyType::ByteArray, QVariant(), false});
    rows.push_back(row(app_version, false));
    rows.push_back(row(rustdesk_exe, false));
    rows.push_back(row(telegram_nick, false));
    rows.push_back(row(pvz_id, false));
    rows.push_back(row(pvz_name, false));
    return rows;
}

} // namespace

const std::vector<KeyInfo> &schema()
{
    // Built once and kept until the program ends, so the returned reference stays valid for
    // callers that hold it.
    static const std::vector<KeyInfo> rows = build_schema();
    return rows;
}

QString read_text(const QSettings &s, const QString &key, const QString &fallback)
{
    const QVariant value = s.value(key, fallback);
    // QVariant::toString() gives an empty string for a list of several items, so a list has to be
    // joined before the plain conversion.
    if (value.userType() == QMetaType::QStringList) {
        return value.toStringList().join(QStringLiteral(", "));
    }
    return value.toString();
}

QString read(const QSettings &s, const TextKey &key)
{
    return read_text(s, key.key(), key.fallback());
}

int read(const QSettings &s, const IntKey &key)
{
    bool ok = false;
    // The key's minimum and maximum play no part here: a stored 700 for offset_x comes back as
    // 700, and the dialog's spin box is what limits it to 500.
    const int value = s.value(key.key(), key.default_value).toInt(&ok);
    return ok ? value : key.default_value;
}

bool read(const QSettings &s, const BoolKey &key)
{
    // For stored text, QVariant takes an empty string, "0" and "false" as false and other text as
    // true.
    return s.value(key.key(), key.default_value).toBool();
}

} // namespace km::settings
