// The banner manifest and the schedule: the interval and arrows, the current and the older
// manifest form, the entry rules (editions, dates, pictures) and the slot of the moment.

#include "banner/km_banner.h"

#include "tests/support/test_env.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <limits>

using namespace km;

namespace {

// The word is in upper case on purpose: the older manifest form finds its key by exact case, so
// "zud" is passed over there, while an entry's `apps` match in any case, so "zud" and "Zud" both
// count.
const QString ZUD = QStringLiteral("ZUD");
// The date cases below are built round this day: bounds of 25 and 27 December test the day before
// and after, and "2026W526" is the same day as week 52, weekday 6.
const QDate TODAY(2026, 12, 26); // a Saturday, ISO week 52 of 2026

// A JSON value from its text; scalars too.
QJsonValue json(const char *text)
{
    // The brackets let a bare scalar through, since QJsonDocument takes an array or an object at
    // the top level. Text that does not parse leaves an empty array, so the check on the next line
    // reports it and at(0) then gives an undefined value.
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray("[") + text + QByteArray("]"));
    EXPECT_TRUE(doc.isArray()) << text;
    return doc.array().at(0);
}

// Noon of `date`, local time, as epoch seconds.
double noon(const QDate &date)
{
    // Noon keeps the time twelve hours from either midnight, so the local date that read_config
    // derives from it is plainly `date`. Dividing by 1000.0 keeps fractions of a second.
    return double(QDateTime(date, QTime(12, 0)).toMSecsSinceEpoch()) / 1000.0;
}

// Fixes the edition and the moment, so a test varies the manifest alone. A BannerConfigError is
// not caught here: a manifest of a wrong shape fails the calling test.
BannerConfig read(const char *manifest)
{
    return read_config(json(manifest), ZUD, noon(TODAY));
}

} // namespace

// Numbers are cut towards zero, texts must hold one whole number with optional sign and outer
// blanks, and booleans count as 1 and 0. The result is then held between 1 and the largest int.
// What cannot be converted gives 60. So -2.9 becomes -2 and then 1, while the text "2.5" is no
// whole number and gives 60. The value 4294967356 is 2^32 + 60: a wrap to 32 bits would yield 60
// and pass for the default, so the expected maximum proves saturation.
TEST(BannerConfig, IntervalIsConvertedSaturatedAndAtLeastOne)
{
    const int max = std::numeric_limits<int>::max();
    const struct
    {
        const char *value; // nullptr: the key is absent
        int minutes;
    } cases[] = {
        {nullptr, 60},       {"\"15\"", 15},     {"\" -3 \"", 1},
        {"\"+7\"", 7},       {"\"\\t8\\n\"", 8}, {"0", 1},
        {"-3", 1},           {"2.9", 2},         {"-2.9", 1},
        {"\"2.5\"", 60},     {"null", 60},       {"true", 1},
        {"false", 1},        {"\"word\"", 60},   {"\"\"", 60},
        {"[5]", 60},         {"{}", 60},         {"1e300", max},
        {"-1e300", 1},       {"\"-\"", 60},      {"\"99999999999999999999999\"", max},
        {"4294967356", max}, {"\"1 2\"", 60},
    };
    for (const auto &c : cases) {
        // The array is a named local because `read` takes a bare pointer into it; the bytes must
        // last until the call returns.
        const QByteArray manifest = c.value == nullptr
                                        ? QByteArray("{}")
                                        : QByteArray("{\"interval_minutes\": ") + c.value + "}";
        EXPECT_EQ(read(manifest.constData()).interval, c.minutes)
            << (c.value ? c.value : "(absent)");
    }
}

// An absent key and a key holding null differ: the first gives "always", the second must not.
TEST(BannerConfig, ArrowsModeInLowerCaseAlwaysWhenAbsent)
{
    EXPECT_EQ(read("{}").arrows, QStringLiteral("always"));
    EXPECT_EQ(read("{\"arrows\": \"HOVER\"}").arrows, QStringLiteral("hover"));
    EXPECT_EQ(read("{\"arrows\": \"Never\"}").arrows, QStringLiteral("never"));
    // For a value that is not text the exact mode is left open. What counts is that it is neither
    // of the two modes under which the widget shows arrows.
    for (const char *not_text : {"null", "1", "[\"always\"]", "true"}) {
        const QString mode =
            read((QByteArray("{\"arrows\": ") + not_text + "}").constData()).arrows;
        EXPECT_NE(mode, QStringLiteral("always")) << not_text;
        EXPECT_NE(mode, QStringLiteral("hover")) << not_text;
    }
}

// The interval and arrows must survive a switched-off manifest, because the widget times its next
// load by that interval and could not otherwise notice when banners are switched on again.
TEST(BannerConfig, SwitchedOffGivesNoEntriesButKeepsIntervalAndArrows)
{
    const BannerConfig off = read(R"({"enabled": false, "interval_minutes": 5, "arrows": "HOVER",
                                      "banners": [{"big": "https://h/a.png"}]})");
    EXPECT_TRUE(off.entries.isEmpty());
    EXPECT_EQ(off.interval, 5);
    EXPECT_EQ(off.arrows, QStringLiteral("hover"));

    // The text "false" is a true value.
    EXPECT_EQ(read(R"({"enabled": "false", "banners": [{"big": "b"}]})").entries.size(), 1);
    // `enabled` goes through the same truth rule as the rest, so a numeric zero switches off just
    // as false does.
    EXPECT_TRUE(read(R"({"enabled": 0, "banners": [{"big": "b"}]})").entries.isEmpty());

    const BannerConfig empty = read("{}");
    EXPECT_TRUE(empty.entries.isEmpty());
    EXPECT_EQ(empty.interval, 60);
}

// Seven items go in and two come out. Items that are not objects are skipped without an error, as
// is the entry for another edition, and the unknown key `extra` is carried along.
TEST(BannerConfig, EntriesUnchangedInOrderSkippingWhatDoesNotMatch)
{
    const BannerConfig config = read(R"({"banners": [
        {"big": "https://h/1.png", "url": "https://h/", "tooltip": "one", "extra": [1]},
        "text", 5, null, [],
        {"strip": "https://h/2.png", "apps": ["other"]},
        {"strip": "https://h/3.png"}]})");
    // ASSERT rather than EXPECT, since the lines after it index into the list.
    ASSERT_EQ(config.entries.size(), 2);
    EXPECT_EQ(QJsonValue(config.entries[0]),
              json(R"({"big": "https://h/1.png", "url": "https://h/", "tooltip": "one",
                       "extra": [1]})"));
    EXPECT_EQ(config.entries[1].value(QStringLiteral("strip")).toString(),
              QStringLiteral("https://h/3.png"));
}

// An array under `banners` decides the matter even when it is empty, as the last case shows.
// Otherwise the edition's own value is used if it is true by the truth rule, so null and {} fall
// through to `default`.
TEST(BannerConfig, OlderFormUnderTheEditionWordElseDefault)
{
    const struct
    {
        const char *manifest;
        const char *expected_big; // nullptr: no entry
    } cases[] = {
        {R"({"ZUD": {"big": "zud"}, "default": {"big": "def"}})", "zud"},
        {R"({"ZUD": null, "default": {"big": "def"}})", "def"},
        {R"({"ZUD": {}, "default": {"big": "def"}})", "def"},
        {R"({"zud": {"big": "lower"}, "default": {"big": "def"}})", "def"}, // compared with case
        {R"({"banners": {"x": 1}, "ZUD": {"big": "zud"}})", "zud"},         // banners not an array
        {R"({"other": {"big": "x"}})", nullptr},
        {R"({"ZUD": null, "default": null})", nullptr},
        {R"({"banners": [], "ZUD": {"big": "zud"}})", nullptr},
    };
    for (const auto &c : cases) {
        const BannerConfig config = read(c.manifest);
        if (c.expected_big == nullptr) {
            EXPECT_TRUE(config.entries.isEmpty()) << c.manifest;
        } else {
            ASSERT_EQ(config.entries.size(), 1) << c.manifest;
            EXPECT_EQ(config.entries[0].value(QStringLiteral("big")).toString(),
                      QString::fromLatin1(c.expected_big))
                << c.manifest;
        }
    }
}

// A bad type inside one entry throws for the whole manifest instead of dropping that entry. This
// is stricter than for items that are not objects, which are skipped.
TEST(BannerConfig, WrongShapesFailTheWholeManifest)
{
    for (const char *manifest : {"[]", "[{\"big\": \"b\"}]", "\"text\"", "5", "null",
                                 R"({"banners": [{"big": "b", "apps": 5}]})",
                                 R"({"banners": [{"big": "b", "apps": true}]})",
                                 R"({"banners": [{"big": "b", "from": 20261226}]})",
                                 R"({"banners": [{"big": "b", "to": ["2026-12-26"]}]})",
                                 R"({"banners": [{"big": "b", "from": {"d": 1}}]})"}) {
        EXPECT_THROW(read_config(json(manifest), ZUD, noon(TODAY)), BannerConfigError) << manifest;
    }
    // A false `apps` or date is no restriction, whatever its type.
    EXPECT_EQ(
        read(R"({"banners": [{"big": "b", "apps": 0, "from": 0, "to": null}]})").entries.size(), 1);
}

// An entry needs a true `big` or `strip`, must not be switched off, and must fit the edition and
// both dates. The bounds are inclusive, so from and to on the same day still show it. 30 February
// 2026 lies before today and 30 February 2027 after it, so these two entries are excluded for
// being invalid and not by comparison.
TEST(BannerEntry, EditionsDatesAndPictures)
{
    const struct
    {
        const char *entry;
        bool shown;
    } cases[] = {
        {R"({"big": "b"})", true},
        {R"({"strip": "s"})", true},
        {R"({})", false},
        {R"({"big": "", "strip": ""})", false},
        {R"({"big": null, "strip": 0, "url": "u"})", false},
        {R"("text")", false},
        {R"(null)", false},
        {R"({"big": "b", "enabled": false})", false},
        {R"({"big": "b", "enabled": "false"})", true},
        {R"({"big": "b", "apps": ["zud"]})", true},
        {R"({"big": "b", "apps": ["OTHER", "Zud"]})", true},
        {R"({"big": "b", "apps": ["OTHER"]})", false},
        {R"({"big": "b", "apps": []})", true},
        {R"({"big": "b", "apps": [1, null]})", false},
        {R"({"big": "b", "apps": "ZUD"})", false},     // a text: one letter at a time
        {R"({"big": "b", "apps": {"zud": 0}})", true}, // an object: its keys
        {R"({"big": "b", "from": "2026-12-26", "to": "2026-12-26"})", true},
        {R"({"big": "b", "from": "2026-12-27"})", false},
        {R"({"big": "b", "to": "2026-12-25"})", false},
        {R"({"big": "b", "from": "2026-12-25", "to": "2026-12-27"})", true},
        {R"({"big": "b", "from": "2026-02-30"})", false},
        {R"({"big": "b", "to": "2027-02-30"})", false},
        {R"({"big": "b", "from": "soon"})", false},
        {R"({"big": "b", "from": "2026-12-26T00:00:00"})", false},
        {R"({"big": "b", "from": "20261226", "to": "2026W526"})", true},
        {R"({"big": "b", "from": "2026-W52-6", "to": "2026-W52-6"})", true},
        {R"({"big": "b", "to": "2026-W52"})", false},   // Monday 21 December
        {R"({"big": "b", "from": "2026-W53"})", false}, // 28 December: not yet
        {R"({"big": "b", "from": "2025-W53"})", false}, // 2025 has no week 53
        // An invalid date text excludes before a later bound is even looked at.
        {R"({"big": "b", "from": "2026-13-01", "to": 5})", false},
    };
    for (const auto &c : cases) {
        // Calls the rule directly, without a manifest round it, so values such as "text" and null
        // reach it as they are.
        EXPECT_EQ(banner_matches(json(c.entry), ZUD, TODAY), c.shown) << c.entry;
    }
}

// Calendar and week dates are taken with all their hyphens or with none, so "2026W01-1" and
// "2026-W011" fail as mixtures. A week without a day means its Monday. 1 January 2026 is a
// Thursday, so week 1 begins on 29 December 2025. "2026-360" would be 26 December as a day of the
// year, a form that is refused.
TEST(BannerEntry, IsoDateForms)
{
    const struct
    {
        const char *text;
        QDate date; // invalid: not a date
    } cases[] = {
        {"2026-12-26", QDate(2026, 12, 26)},
        {"20261226", QDate(2026, 12, 26)},
        {"2024-02-29", QDate(2024, 2, 29)},
        {"2026-W01", QDate(2025, 12, 29)},
        {"2026W01", QDate(2025, 12, 29)},
        {"2026-W01-7", QDate(2026, 1, 4)},
        {"2026W017", QDate(2026, 1, 4)},
        {"2020-W53-5", QDate(2021, 1, 1)},
        {"2026-W53-7", QDate(2027, 1, 3)},
        {"2025-W53", QDate()},
        {"2026-W00", QDate()},
        {"2026-W01-8", QDate()},
        {"2026-W01-0", QDate()},
        {"2026W01-1", QDate()},
        {"2026-W011", QDate()},
        {"2026-w01", QDate()},
        {"2023-02-29", QDate()},
        {"2026-00-10", QDate()},
        {"2026-360", QDate()},
        {"2026360", QDate()},
        {"2026-12-26T10:00", QDate()},
        {"2026-12-26 ", QDate()},
        {" 2026-12-26", QDate()},
        {"2026-12", QDate()},
        {"0000-01-01", QDate()},
        {"2026/12/26", QDate()},
        {"", QDate()},
        {"26.12.2026", QDate()},
    };
    for (const auto &c : cases) {
        const std::optional<QDate> parsed = parse_iso_date(QString::fromLatin1(c.text));
        // An invalid QDate in the table stands for an empty optional; a parser that returned an
        // optional holding an invalid date would fail here.
        if (c.date.isValid()) {
            EXPECT_EQ(parsed, std::optional<QDate>(c.date)) << c.text;
        } else {
            EXPECT_FALSE(parsed.has_value()) << c.text;
        }
    }
}

TEST(BannerConfig, TodayIsTheLocalDateOfNowOrOfTheProgramClock)
{
    const char *manifest = R"({"banners": [{"big": "b", "from": "2026-12-26"}]})";
    EXPECT_EQ(read_config(json(manifest), ZUD, noon(TODAY)).entries.size(), 1);
    EXPECT_TRUE(read_config(json(manifest), ZUD, noon(TODAY.addDays(-1))).entries.isEmpty());

    // One second before midnight on the 25th: advancing by 1000 ms lands exactly on the first
    // moment of the entry's start date, and no time is passed in, so the program clock must be
    // what is read.
    test::FakeClock clock(QDateTime(TODAY.addDays(-1), QTime(23, 59, 59)));
    clock.install();
    EXPECT_TRUE(read_config(json(manifest), ZUD).entries.isEmpty());
    clock.advance_ms(1000);
    EXPECT_EQ(read_config(json(manifest), ZUD).entries.size(), 1);
}

// The slot is the time divided by the interval in seconds, rounded down, and the index is the slot
// modulo the count. For 1700000100 and 15 minutes: 1700000100 / 900 = 1888889, which is odd, so
// banner 1 of 2. One second before the epoch is slot -1, which must wrap to 2 of 3 and not go
// negative. No banners gives 0 without a division by zero, and the largest interval overflows an
// int once turned into seconds, so it needs wider arithmetic.
TEST(BannerSchedule, SlotsOfTheIntervalCountedFromTheEpoch)
{
    const struct
    {
        int count;
        int interval;
        double now;
        int index;
    } cases[] = {
        {3, 60, 0, 0},
        {3, 60, 3599.9, 0},
        {3, 60, 3600, 1},
        {3, 60, 7200, 2},
        {3, 60, 10800, 0},
        {0, 60, 12345, 0},
        {0, 1, 0, 0},
        {1, 15, 1.7e9, 0},
        {3, 1, -1, 2}, // before the epoch
        {2, 15, 1700000000.25, 0},
        {2, 15, 1700000100, 1},
        {4, std::numeric_limits<int>::max(), 1.7e9, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(index_by_time(c.count, c.interval, c.now), c.index)
            << c.count << " banners, " << c.interval << " min, at " << c.now;
    }
}

TEST(BannerSchedule, NowDefaultsToTheProgramClock)
{
    // 12600 seconds is three and a half hours, so hourly slots give 3, and with five banners the
    // modulo leaves it unchanged.
    test::FakeClock clock(QDateTime::fromSecsSinceEpoch(3 * 3600 + 1800));
    clock.install();
    EXPECT_EQ(index_by_time(5, 60), 3);
    EXPECT_DOUBLE_EQ(epoch_seconds_now(), 3 * 3600 + 1800);
}
