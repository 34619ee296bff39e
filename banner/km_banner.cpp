#include "banner/km_banner.h"

#include "foundation/clock.h"
#include "foundation/json_truth.h"

#include <QDateTime>
#include <QJsonArray>

#include <algorithm>
#include <cmath>
#include <limits>

namespace km {

namespace {

const QString KEY_ENABLED = QStringLiteral("enabled");

// Clamps before the cast, because converting an out-of-range double to int is undefined. 2.9 gives
// 2 and 1e12 gives 2147483647. NaN passes through clamp unchanged, so the caller must exclude it.
int saturated(double value)
{
    constexpr double lo = std::numeric_limits<int>::min();
    constexpr double hi = std::numeric_limits<int>::max();
    return static_cast<int>(std::clamp(std::trunc(value), lo, hi));
}

// A decimal integer with an optional sign and white space around it; saturates.
std::optional<int> parse_decimal(const QString &raw)
{
    const QString text = raw.trimmed();
    int pos = 0;
    bool negative = false;
    if (pos < text.size() && (text[pos] == QLatin1Char('+') || text[pos] == QLatin1Char('-'))) {
        negative = text[pos] == QLatin1Char('-');
        ++pos;
    }
    if (pos == text.size()) {
        return std::nullopt;
    }
    qint64 magnitude = 0;
    // One more than the largest int, so that the magnitude of the smallest int, 2147483648, still
    // fits before the sign is applied.
    constexpr qint64 cap = qint64(std::numeric_limits<int>::max()) + 1;
    for (; pos < text.size(); ++pos) {
        const QChar c = text[pos];
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return std::nullopt;
        }
        // Capping at each digit keeps the product far inside qint64 however long the text is. The
        // loop still runs to the end, so a stray character after many digits is refused.
        magnitude = std::min(cap, magnitude * 10 + (c.unicode() - '0'));
    }
    const qint64 value = negative ? -magnitude : magnitude;
    return static_cast<int>(std::clamp<qint64>(value, std::numeric_limits<int>::min(),
                                               std::numeric_limits<int>::max()));
}

// Accepts ASCII digits only, unlike QChar::isDigit. The caller must have checked that from + count
// lies within the text.
bool all_digits(const QString &text, int from, int count)
{
    for (int i = from; i < from + count; ++i) {
        if (text[i] < QLatin1Char('0') || text[i] > QLatin1Char('9')) {
            return false;
        }
    }
    return true;
}

int number_at(const QString &text, int from, int count)
{
    return QStringView(text).mid(from, count).toInt();
}

// Monday of ISO week 1 of `year` is the Monday of the week that holds 4 January.
std::optional<QDate> week_date(int year, int week, int day)
{
    if (day < 1 || day > 7 || week < 1 || week > 53) {
        return std::nullopt;
    }
    const QDate jan4(year, 1, 4);
    // Qt numbers Monday 1 to Sunday 7. For 2026, 4 January is a Sunday, so the shift is 1 - 7 = -6
    // and week 1 begins on 29 December 2025.
    const QDate week1 = jan4.addDays(1 - jan4.dayOfWeek());
    const QDate result = week1.addDays(qint64(week - 1) * 7 + (day - 1));
    // Week 53 exists only in years that have it: its Thursday must still lie in `year`.
    if (week == 53 && result.addDays(4 - result.dayOfWeek()).year() != year) {
        // For example 2025-W53 would begin on 29 December 2025, but its Thursday is 1 January
        // 2026, so that week belongs to 2026.
        return std::nullopt;
    }
    return result;
}

QString item_text(const QJsonValue &item)
{
    if (item.isString()) {
        return item.toString();
    }
    return item.toVariant().toString();
}

// The edition words that a true `apps` value names, upper-cased.
QStringList edition_words(const QJsonValue &apps)
{
    QStringList words;
    if (apps.isArray()) {
        const QJsonArray array = apps.toArray();
        for (const QJsonValue &item : array) {
            words << item_text(item).toUpper();
        }
    } else if (apps.isString()) {
        // A text is gone through character by character, as any sequence would be.
        const QList<uint> code_points = apps.toString().toUcs4();
        // Going by code points rather than QChars keeps a character outside the basic plane whole.
        // The text "AB" yields the words "A" and "B", never "AB".
        for (const uint cp : code_points) {
            const char32_t c = cp;
            words << QString::fromUcs4(&c, 1).toUpper();
        }
    } else if (apps.isObject()) {
        words = apps.toObject().keys();
        for (QString &word : words) {
            word = word.toUpper();
        }
    } else {
        // Reached by true and by non-zero numbers; banner_matches filters out false values before
        // calling.
        throw BannerConfigError("banner entry: apps is not a list");
    }
    return words;
}

enum class Bound { From, To };

// Whether `today` lies on the right side of the entry's bound (true without a bound); nothing
// for an invalid date text.
std::optional<bool> within(const QJsonObject &entry, Bound bound, const QDate &today)
{
    const QJsonValue value =
        entry.value(bound == Bound::From ? QStringLiteral("from") : QStringLiteral("to"));
    if (!json_is_true(value)) {
        return true;
    }
    if (!value.isString()) {
        throw BannerConfigError("banner entry: a date is not text");
    }
    const std::optional<QDate> date = parse_iso_date(value.toString());
    if (!date) {
        return std::nullopt;
    }
    return bound == Bound::From ? today >= *date : today <= *date;
}

} // namespace

int interval_minutes(const QJsonValue &value)
{
    std::optional<int> minutes;
    if (value.isBool()) {
        minutes = value.toBool() ? 1 : 0;
    } else if (value.isDouble()) {
        const double d = value.toDouble();
        if (!std::isnan(d)) {
            minutes = saturated(d);
        }
    } else if (value.isString()) {
        minutes = parse_decimal(value.toString());
    }
    // Values below 1 are raised to 1, so false, 0 and "-5" all give 1, while "abc" or a missing
    // value gives the default.
    return minutes ? std::max(1, *minutes) : DEFAULT_INTERVAL_MIN;
}

std::optional<QDate> parse_iso_date(const QString &text)
{
    const int n = int(text.size());
    const auto digits = [&](int from, int count) { return all_digits(text, from, count); };
    const auto at = [&](int i, char c) { return text[i] == QLatin1Char(c); };
    // Seven characters is the shortest accepted form, YYYYWww. This check also makes the later
    // reads at positions 4 to 6 safe from running past the end.
    if (n < 7 || !digits(0, 4)) {
        return std::nullopt;
    }
    const int year = number_at(text, 0, 4);
    if (year < 1) {
        return std::nullopt;
    }
    std::optional<QDate> date;
    if (n == 10 && at(4, '-') && at(7, '-') && digits(5, 2) && digits(8, 2)) {
        date = QDate(year, number_at(text, 5, 2), number_at(text, 8, 2));
    } else if (n == 8 && digits(4, 4)) {
        date = QDate(year, number_at(text, 4, 2), number_at(text, 6, 2));
    } else {
        // Week dates: the hyphens are all there or all absent.
        const bool hyphens = at(4, '-');
        // Position of the W. 2026-W01-3 has it at 5, so the week is read at 6 and the day at 9,
        // giving Wednesday 31 December 2025.
        const int w = hyphens ? 5 : 4;
        if (n < w + 3 || !at(w, 'W') || !digits(w + 1, 2)) {
            return std::nullopt;
        }
        const int week = number_at(text, w + 1, 2);
        int day = 1; // Monday when the day is left out
        if (hyphens && n == w + 5 && at(w + 3, '-') && digits(w + 4, 1)) {
            day = number_at(text, w + 4, 1);
        } else if (!hyphens && n == w + 4 && digits(w + 3, 1)) {
            day = number_at(text, w + 3, 1);
        } else if (n != w + 3) {
            return std::nullopt;
        }
        return week_date(year, week, day);
    }
    // QDate accepts impossible parts such as 30 February and merely becomes invalid, so the check
    // has to follow construction.
    if (!date->isValid()) {
        return std::nullopt;
    }
    return date;
}

bool banner_matches(const QJsonValue &entry, const QString &app_name, const QDate &today)
{
    if (!entry.isObject()) {
        return false;
    }
    const QJsonObject object = entry.toObject();
    if (object.contains(KEY_ENABLED) && !json_is_true(object.value(KEY_ENABLED))) {
        return false;
    }
    const QJsonValue apps = object.value(QStringLiteral("apps"));
    if (json_is_true(apps) && !edition_words(apps).contains(app_name.toUpper())) {
        return false;
    }
    for (const Bound bound : {Bound::From, Bound::To}) {
        const std::optional<bool> inside = within(object, bound, today);
        if (!inside || !*inside) {
            return false;
        }
    }
    return json_is_true(object.value(QStringLiteral("big")))
           || json_is_true(object.value(QStringLiteral("strip")));
}

BannerConfig
read_config(const QJsonValue &config, const QString &app_name, std::optional<double> now)
{
    if (!config.isObject()) {
        throw BannerConfigError("banner manifest is not a JSON object");
    }
    const QJsonObject object = config.toObject();
    BannerConfig result;
    result.interval = interval_minutes(object.value(QStringLiteral("interval_minutes")));
    const QJsonValue arrows = object.value(QStringLiteral("arrows"));
    if (arrows.isUndefined()) {
        result.arrows = QStringLiteral("always");
    } else if (arrows.isString()) {
        result.arrows = arrows.toString().toLower();
    }
    if (object.contains(KEY_ENABLED) && !json_is_true(object.value(KEY_ENABLED))) {
        return result;
    }

    QJsonArray candidates;
    const QJsonValue banners = object.value(QStringLiteral("banners"));
    if (banners.isArray()) {
        candidates = banners.toArray();
    } else if (json_is_true(object.value(app_name))) {
        candidates.append(object.value(app_name));
    } else if (object.contains(QStringLiteral("default"))) {
        candidates.append(object.value(QStringLiteral("default")));
    }

    const QDate today =
        now ? QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::floor(*now * 1000.0))).date()
            : local_now().date();
    for (const QJsonValue &candidate : std::as_const(candidates)) {
        if (banner_matches(candidate, app_name, today)) {
            result.entries.append(candidate.toObject());
        }
    }
    return result;
}

int index_by_time(int count, int interval, std::optional<double> now)
{
    // Also keeps fmod from dividing by zero, which would give NaN and an undefined cast below.
    if (count <= 0) {
        return 0;
    }
    const double seconds = now ? *now : epoch_seconds_now();
    const double minutes = std::floor(seconds / 60.0);
    // At 7260 s, minute 121 with an interval of 60 falls in slot 2: index 2 of 3 banners, or 0 of
    // 2.
    const double slot = std::floor(minutes / std::max(1, interval));
    double index = std::fmod(slot, count);
    // fmod keeps the sign of the slot, so times before the epoch come out negative: slot -1 with 3
    // banners becomes 2.
    if (index < 0) {
        index += count;
    }
    return static_cast<int>(index);
}

double epoch_seconds_now()
{
    return static_cast<double>(local_now().toMSecsSinceEpoch()) / 1000.0;
}

} // namespace km
