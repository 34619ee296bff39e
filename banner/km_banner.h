#pragma once

// The banner manifest and the shared schedule. The maker's server publishes one JSON document
// saying which banners exist, for which editions and days, how many minutes each stays on
// screen and how the paging arrows behave; these functions read it. None keeps state, and the
// schedule depends only on the clock, so every machine shows the same banner at the same time.
// Safe on any thread.

#include <QDate>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <optional>
#include <stdexcept>

namespace km {

// Minutes per banner when the manifest gives none or an unusable value.
inline constexpr int DEFAULT_INTERVAL_MIN = 60;
// The widget's minimum height, pixels.
inline constexpr int STRIP_HEIGHT = 70;
// Width of each paging arrow, pixels.
inline constexpr int ARROW_WIDTH = 22;
// Longest wait between two loads, minutes.
inline constexpr int MAX_REFRESH_MIN = 60;

// A manifest of the wrong shape (not an object, `apps` not a list, a date that is not text):
// the whole load fails.
class BannerConfigError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The manifest's interval value as whole minutes, at least 1; DEFAULT_INTERVAL_MIN when it
// cannot be read as an integer. Saturates instead of overflowing.
int interval_minutes(const QJsonValue &value);

// An ISO 8601 calendar date: YYYY-MM-DD or YYYYMMDD, or a week date YYYY-Www[-D] or
// YYYYWww[D] (Monday when the day is left out). Nothing for any other text, a time part, an
// ordinal date or a day that does not exist.
std::optional<QDate> parse_iso_date(const QString &text);

struct BannerConfig
{
    QList<QJsonObject> entries; // the matching entries, unchanged, in manifest order
    int interval = DEFAULT_INTERVAL_MIN;
    QString arrows;
};

// The entries of `config` for the edition `app_name` on the local date at `now` (seconds since
// the epoch; the program's clock when not given), with the interval and the arrows mode.
// Throws BannerConfigError for a manifest of the wrong shape.
BannerConfig read_config(const QJsonValue &config,
                         const QString &app_name,
                         std::optional<double> now = std::nullopt);

// Whether one manifest entry is shown to `app_name` on `today`. Throws BannerConfigError when a
// true `apps` cannot be gone through or a true `from`/`to` is not text.
bool banner_matches(const QJsonValue &entry, const QString &app_name, const QDate &today);

// The banner of the moment: slots of `interval` minutes counted from the epoch (so independent
// of the time zone) step through `count` banners. 0 when `count` is 0; `interval` at least 1.
int index_by_time(int count, int interval, std::optional<double> now = std::nullopt);

// The program clock's time as seconds since the epoch, with its fraction.
double epoch_seconds_now();

} // namespace km
