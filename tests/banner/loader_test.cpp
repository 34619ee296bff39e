// The banner loader against the local HTTPS fixture: the exact result maps with their cache
// names, the cache's cleaning, entries whose pictures fail, and every bad manifest and picture
// ending in the failure form or a skipped entry, with exactly one `loaded` per run.

#include "banner/banner_loader.h"

#include "tests/support/https_fixture.h"
#include "tests/support/test_env.h"
#include "tests/support/test_pictures.h"
#include "tests/support/test_time.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace km;
using km::test::FixtureReply;
using km::test::HttpsFixture;

namespace {

const QString MANIFEST = QStringLiteral("/banner/banner.json");
// Compared with the whole result map, so a failure that also carried items, an interval or arrows
// would not match.
const QVariantMap FAILURE{{QStringLiteral("error"), true}};

// Delays, chunking, truncation and a false length stay at their defaults; a test that needs one
// sets the field on the returned value before programming it.
FixtureReply reply(const QByteArray &body, int status = 200)
{
    FixtureReply r;
    r.status = status;
    r.body = body;
    return r;
}

// The location is handed on as written, with any "{http}" or "{https}" still in it: the
// replacement in serve_banners covers only the manifest text.
FixtureReply redirect(const QString &location)
{
    FixtureReply r;
    r.status = 302;
    r.redirect = location;
    return r;
}

QString md5(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

QStringList sorted(QStringList names)
{
    names.sort();
    return names;
}

// Sorted the same way as sorted(), so two lists compare equal whatever order the file system
// gives. Sub-folders are listed too, and a folder that does not exist gives an empty list, just as
// an empty one does.
QStringList names_in(const QString &dir)
{
    QStringList names = QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    names.sort();
    return names;
}

// The defaults mirror what the loader reports for absent fields: url and tooltip become empty
// strings, while a missing picture is an invalid QVariant, which the caller passes explicitly.
QVariantMap item(const QVariant &big,
                 const QVariant &strip,
                 const QVariant &url = QString(),
                 const QVariant &tooltip = QString())
{
    return QVariantMap{{QStringLiteral("big"), big},
                       {QStringLiteral("strip"), strip},
                       {QStringLiteral("url"), url},
                       {QStringLiteral("tooltip"), tooltip}};
}

class BannerLoaderTest : public ::testing::Test
{
protected:
    // A failed ASSERT here keeps the test body from running. Only the cache path is set; the
    // folder itself appears when put_in_cache or a load creates it.
    void SetUp() override
    {
        ASSERT_TRUE(fixture.ok());
        fixture.use_as_server();
        cache = test::data_file(QStringLiteral("banner_cache"));
    }

    QString https(const QString &path) const { return fixture.https_base() + path; }
    // The extension comes with its dot and may hold more than letters: an address ending in
    // "a.png#x" is stored as the digest plus ".png#x".
    QString cached(const QByteArray &bytes, const QString &ext) const
    {
        return cache + QLatin1Char('/') + md5(bytes) + ext;
    }
    void serve_manifest(const QByteArray &json) { fixture.program(MANIFEST, reply(json)); }
    // A manifest of these entries; "{https}" in the text stands for the fixture's base.
    void serve_banners(const QString &entries)
    {
        // The entries are JSON objects separated by commas, without the brackets. "Hover" is
        // capitalised on purpose: the expected result holds "hover", so the loader has to lower
        // the case.
        QString json = QStringLiteral(R"({"interval_minutes": 15, "arrows": "Hover", "banners": [)")
                       + entries + QStringLiteral("]}");
        serve_manifest(json.replace(QStringLiteral("{https}"), fixture.https_base())
                           .replace(QStringLiteral("{http}"), fixture.http_base())
                           .toUtf8());
    }
    void serve_picture(const QString &path, const QByteArray &bytes)
    {
        fixture.program(path, reply(bytes));
    }

    // One whole run; exactly one `loaded`, whose map is returned.
    QVariantMap load()
    {
        // Each call builds a new loader, so whatever carries over between two loads of one test
        // lives outside the object, in the cache folder for instance. The spy is attached before
        // start(), or an early signal could be missed.
        BannerLoader loader(QStringLiteral("ZUD"), cache);
        QSignalSpy spy(&loader, &BannerLoader::loaded);
        loader.start();
        // The spy is read only after the run has ended, so a second `loaded` sent late is counted
        // as well.
        EXPECT_TRUE(loader.wait(test::scaled_ms(120000)));
        EXPECT_EQ(spy.count(), 1);
        // With no signal an empty map is returned. It has no "error" key, so a test looking only
        // for that key would take it for success; the count check above has already marked the
        // test as failed by then.
        return spy.isEmpty() ? QVariantMap() : spy.first().first().toMap();
    }

    // A failed ASSERT in here leaves only this helper; the calling test carries on with the
    // failure recorded.
    void put_in_cache(const QString &name, const QByteArray &bytes = "old")
    {
        QDir().mkpath(cache);
        ASSERT_TRUE(test::write_file(cache + QLatin1Char('/') + name, bytes));
    }

    // GoogleTest builds a new object of this class for each test, so a fixture never meets the
    // requests of the test before it.
    HttpsFixture fixture;
    QString cache;
    // Same size but different colours: the bytes differ, and so do the digests that name the
    // cached files.
    const QByteArray red = test::png_bytes(40, 10, Qt::red);
    const QByteArray green = test::png_bytes(40, 10, Qt::green);
    const QByteArray blue = test::png_bytes(40, 10, Qt::blue);
    const QByteArray gif = test::animated_gif_bytes(4, 2, {Qt::red, Qt::blue});
};

} // namespace

TEST(BannerCacheNames, ExtensionOfTheAddressBeforeItsQuery)
{
    // The address is cut at its first "?", then the last dot of the last path segment starts the
    // extension, in lower case: "a.b.JPEG" gives ".jpeg". Dots in a folder name or at the start of
    // the file name do not count, so "dir.v2/img" and ".hidden" fall back to ".png". A fragment is
    // not cut off, and a lone trailing dot stays as ".".
    const struct
    {
        const char *address;
        const char *ext;
    } cases[] = {
        {"https://h/top.GIF?v=3", ".gif"},
        {"https://h/img", ".png"},
        {"https://h/img?x.png", ".png"},
        {"https://h/a.png#x", ".png#x"},
        {"https://h/a.b.JPEG", ".jpeg"},
        {"https://h/dir.v2/img", ".png"},
        {"https://h/..png", ".png"},
        {"https://h/.hidden", ".png"},
        {"https://h/x\\b.gif", ".gif"},
        {"https://h/a.", "."},
        {"https://h/", ".png"},
        {"https://h/a.webp?x=1?y=.gif", ".webp"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(cache_extension(QString::fromLatin1(c.address)), QString::fromLatin1(c.ext))
            << c.address;
    }
    // The digest of "abc" is written out rather than taken from md5() above, so the naming is
    // checked against a fixed value.
    EXPECT_EQ(cache_file_name("abc", QStringLiteral("https://h/p.GIF")),
              QStringLiteral("900150983cd24fb0d6963f7d28e17f72.gif"));
}

TEST_F(BannerLoaderTest, ResultMapNamesEachPictureByContentAndAddressExtension)
{
    serve_picture(QStringLiteral("/p/top.GIF"), gif);
    serve_picture(QStringLiteral("/p/img"), red);
    serve_picture(QStringLiteral("/p/a.png"), green);
    serve_picture(QStringLiteral("/q/same"), red); // equal bytes share one file
    // Five entries, four expected items: the last is for another app, while "zud" matches the
    // loader's "ZUD" despite its case. The number 5 and the list ["odd"] must come through
    // unconverted, and the empty strip counts as absent without costing its entry.
    serve_banners(QStringLiteral(R"(
        {"big": "{https}/p/top.GIF?v=3", "strip": "{https}/p/img",
         "url": "https://kemri.example/promo", "tooltip": "Акция"},
        {"strip": "{https}/p/img?x.png", "url": 5},
        {"big": "{https}/p/a.png#x", "strip": "", "apps": ["zud"]},
        {"big": "{http}/q/same", "tooltip": ["odd"]},
        {"big": "{https}/p/img", "apps": ["OTHER"]})"));

    const QVariantMap result = load();

    const QVariantMap expected{
        {QStringLiteral("items"),
         QVariantList{
             item(cached(gif, QStringLiteral(".gif")), cached(red, QStringLiteral(".png")),
                  QStringLiteral("https://kemri.example/promo"), QStringLiteral("Акция")),
             item(QVariant(), cached(red, QStringLiteral(".png")), 5.0),
             item(cached(green, QStringLiteral(".png#x")), QVariant()),
             item(cached(red, QStringLiteral(".png")), QVariant(), QString(),
                  QVariantList{QStringLiteral("odd")}),
         }},
        {QStringLiteral("interval"), 15},
        {QStringLiteral("arrows"), QStringLiteral("hover")},
    };
    EXPECT_EQ(result, expected);
    // Four items but three files: the red picture is used by three of them, under two paths, and
    // is stored once.
    EXPECT_EQ(names_in(cache),
              sorted({md5(green) + QStringLiteral(".png#x"), md5(gif) + QStringLiteral(".gif"),
                      md5(red) + QStringLiteral(".png")}));
    QFile stored(cached(gif, QStringLiteral(".gif")));
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), gif);

    // The manifest over https from the server base; the query is sent, the fragment is not.
    EXPECT_EQ(fixture.requests_for(MANIFEST).size(), 1);
    EXPECT_EQ(fixture.requests_for(MANIFEST).first().scheme, QByteArray("https"));
    // The answer is programmed for the bare path, while the recorded target keeps the query, which
    // shows that it was sent.
    EXPECT_EQ(fixture.requests_for(QStringLiteral("/p/top.GIF")).first().target,
              QByteArray("/p/top.GIF?v=3"));
    EXPECT_EQ(fixture.requests_for(QStringLiteral("/q/same")).first().scheme, QByteArray("http"));
}

TEST_F(BannerLoaderTest, SuccessCleansTheCacheFailureLeavesIt)
{
    put_in_cache(QStringLiteral("stray.txt"));
    put_in_cache(QStringLiteral(".hidden"));
    serve_picture(QStringLiteral("/p/one.png"), red);
    serve_banners(QStringLiteral(R"({"big": "{https}/p/one.png"})"));
    ASSERT_FALSE(load().contains(QStringLiteral("error")));
    EXPECT_EQ(names_in(cache), QStringList{md5(red) + QStringLiteral(".png")});

    // A failed manifest touches nothing.
    put_in_cache(QStringLiteral("stray.txt"));
    fixture.program(MANIFEST, reply("oops", 500));
    EXPECT_EQ(load(), FAILURE);
    EXPECT_EQ(names_in(cache),
              sorted({md5(red) + QStringLiteral(".png"), QStringLiteral("stray.txt")}));

    // Switched off: success with no items, the manifest's interval and mode, an empty folder.
    serve_manifest(R"({"enabled": false, "interval_minutes": 7, "arrows": "never",
                       "banners": [{"big": "https://h/x.png"}]})");
    // Switched off is a success with an empty list, unlike a load in which every picture fails,
    // which ends in FAILURE. The listed banner must not show up in the items.
    EXPECT_EQ(load(), (QVariantMap{{QStringLiteral("items"), QVariantList()},
                                   {QStringLiteral("interval"), 7},
                                   {QStringLiteral("arrows"), QStringLiteral("never")}}));
    // This load also removes stray.txt, which the failed load before it had left in place.
    EXPECT_TRUE(names_in(cache).isEmpty());
}

// The cache is the user's alone whatever the umask: the folder 0700, the pictures 0600.
TEST_F(BannerLoaderTest, TheCacheItMakesIsItsUsersAlone)
{
    serve_picture(QStringLiteral("/p/one.png"), red);
    serve_picture(QStringLiteral("/p/two.gif"), gif);
    serve_banners(QStringLiteral(R"({"big": "{https}/p/one.png", "strip": "{https}/p/two.gif"})"));
    const test::ScopedUmask mask(0);
    ASSERT_FALSE(load().contains(QStringLiteral("error")));
    EXPECT_EQ(names_in(cache).size(), 2);
    EXPECT_EQ(test::not_private(cache), QStringList());
}

// The cleaning pass deletes unneeded files in listing order and stops at the first folder, so
// whatever is listed after "sub" survives.
TEST_F(BannerLoaderTest, SubFolderEndsTheCleaningPassInListingOrder)
{
    for (const char *name : {"a1", "b2", "c3", "d4", "e5", "f6"}) {
        put_in_cache(QString::fromLatin1(name));
    }
    QDir().mkpath(cache + QStringLiteral("/sub"));
    serve_picture(QStringLiteral("/p/one.png"), red);
    serve_banners(QStringLiteral(R"({"big": "{https}/p/one.png"})"));
    // The loader's file is written before the pass; the listing order is the system's.
    put_in_cache(md5(red) + QStringLiteral(".png"), red);
    // Taken before the load and unsorted, because the expectation depends on the raw order the
    // pass will meet. Creating the picture's file beforehand keeps the load from adding a new name
    // that could shift that order.
    const QStringList order = QDir(cache).entryList(
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Unsorted);
    QStringList expected_left;
    // With the order a1, sub, b2, c3 the pass removes a1 and leaves sub, b2 and c3.
    for (qsizetype i = order.indexOf(QStringLiteral("sub")); i < order.size(); ++i) {
        expected_left << order[i];
    }
    // The current picture is spared even when it is listed before "sub"; the loop has then not
    // collected it. The check avoids adding it twice when it comes later.
    if (!expected_left.contains(md5(red) + QStringLiteral(".png"))) {
        expected_left << md5(red) + QStringLiteral(".png");
    }
    expected_left.sort();

    // A pass that ends early does not turn the load into a failure.
    EXPECT_FALSE(load().contains(QStringLiteral("error")));
    EXPECT_EQ(names_in(cache), expected_left);
}

TEST_F(BannerLoaderTest, EntriesWhosePicturesFailAreSkippedAndTheirFilesCleaned)
{
    serve_picture(QStringLiteral("/p/a.png"), red);
    serve_picture(QStringLiteral("/p/b.png"), green);
    serve_picture(QStringLiteral("/p/c.png"), blue);
    // b.png is used by the second and the third entry, so its file must stay as long as either of
    // them is shown.
    const QString three = QStringLiteral(R"({"big": "{https}/p/a.png"},
        {"big": "{https}/p/b.png", "strip": "{https}/p/c.png"}, {"strip": "{https}/p/b.png"})");
    serve_banners(three);
    ASSERT_EQ(load().value(QStringLiteral("items")).toList().size(), 3);

    // b's strip now fails: its entry is skipped, c's file goes, b's stays for the third entry.
    // a is replaced under the same address: a new name, the old file removed.
    fixture.program(QStringLiteral("/p/c.png"), reply("gone", 404));
    // a.png now delivers the bytes c.png had, so its new name is the one c's picture was stored
    // under; the red file is the one that leaves the folder.
    serve_picture(QStringLiteral("/p/a.png"), blue);
    serve_banners(three);
    const QVariantMap result = load();
    EXPECT_EQ(result.value(QStringLiteral("items")).toList(),
              (QVariantList{item(cached(blue, QStringLiteral(".png")), QVariant()),
                            item(QVariant(), cached(green, QStringLiteral(".png")))}));
    EXPECT_EQ(names_in(cache),
              sorted({md5(green) + QStringLiteral(".png"), md5(blue) + QStringLiteral(".png")}));

    // Every picture failing: the failure form; the last good load's files stay.
    for (const char *path : {"/p/a.png", "/p/b.png"}) {
        // c.png still answers 404 from the step before, so with these two no entry has a picture
        // left.
        fixture.program(QString::fromLatin1(path), reply("", 500));
    }
    EXPECT_EQ(load(), FAILURE);
    EXPECT_EQ(names_in(cache),
              sorted({md5(green) + QStringLiteral(".png"), md5(blue) + QStringLiteral(".png")}));
}

TEST_F(BannerLoaderTest, BadManifestsEndInTheFailureFormAndLeaveTheCache)
{
    const QByteArray ok_entry = R"({"banners": [{"big": "https://127.0.0.1:1/x.png"}], "pad": ")";
    // The padding fills up to one byte below 1 MiB and the closing quote and brace add two, which
    // makes 1 MiB plus one byte.
    const QByteArray over = ok_entry + QByteArray(1024 * 1024 - ok_entry.size() - 1, 'x') + "\"}";
    ASSERT_EQ(over.size(), 1024 * 1024 + 1);
    const struct
    {
        const char *what;
        FixtureReply answer;
    } cases[] = {
        {"404", reply("{}", 404)},
        {"500", reply("{}", 500)},
        {"not JSON", reply("<html>banners</html>")},
        {"empty body", reply("")},
        {"a top-level array", reply(R"([{"big": "https://h/a.png"}])")},
        {"a top-level text", reply(R"("banners")")},
        {"apps a number", reply(R"({"banners": [{"big": "https://h/a.png", "apps": 5}]})")},
        {"from a number", reply(R"({"banners": [{"big": "https://h/a.png", "from": 20260101}]})")},
        {"over 1 MiB", reply(over)},
        {"truncated",
         [] {
             FixtureReply r = reply(R"({"banners": []})");
             r.truncate_at = 5;
             return r;
         }()},
        {"a redirect to http", redirect(QStringLiteral("{http}/banner/banner.json"))},
        {"a redirect loop", redirect(QStringLiteral("{https}/banner/banner.json"))},
    };
    // No entry names this file, so a cleaning pass in any of the loads below would remove it.
    put_in_cache(QStringLiteral("kept.png"));
    for (const auto &c : cases) {
        fixture.program(MANIFEST, c.answer);
        EXPECT_EQ(load(), FAILURE) << c.what;
    }
    // Checked before the next load, because that one succeeds with no items and empties the
    // folder.
    EXPECT_EQ(names_in(cache), QStringList{QStringLiteral("kept.png")});

    // Exactly at the bound is still read.
    const QByteArray off = R"({"enabled": false, "pad": ")";
    // One padding byte fewer than in the case above: the two closing characters end exactly at 1
    // MiB.
    const QByteArray at_bound = off + QByteArray(1024 * 1024 - off.size() - 2, 'x') + "\"}";
    ASSERT_EQ(at_bound.size(), 1024 * 1024);
    serve_manifest(at_bound);
    EXPECT_FALSE(load().contains(QStringLiteral("error")));

    // Nothing listening at the server base.
    qputenv("KEMRI_SERVER_BASE", "https://127.0.0.1:1");
    // Kept last, since loads no longer reach the fixture once the server base points elsewhere.
    EXPECT_EQ(load(), FAILURE);
}

TEST_F(BannerLoaderTest, BadPicturesSkipTheirEntryAndRefusedAddressesAreLoggedOnce)
{
    serve_picture(QStringLiteral("/p/good.png"), red);
    serve_picture(QStringLiteral("/p/last.png"), green);
    FixtureReply truncated = reply(blue);
    truncated.truncate_at = blue.size() / 2;
    fixture.program(QStringLiteral("/p/truncated.png"), truncated);
    FixtureReply oversized = reply("x");
    // Only the announced length is one byte over 20 MiB; the body is a single byte, so nothing
    // large has to be sent.
    oversized.content_length = QByteArray::number(20 * 1024 * 1024 + 1);
    fixture.program(QStringLiteral("/p/huge.png"), oversized);
    // The target is a good picture, and plain http is accepted when a manifest names it directly;
    // what is refused is the step down from https.
    fixture.program(QStringLiteral("/p/down.png"), redirect(QStringLiteral("{http}/p/good.png")));
    fixture.program(QStringLiteral("/p/loop.png"), redirect(QStringLiteral("{https}/p/loop.png")));
    // The good entries stand first and last, so the loader has to go on past every bad one. A good
    // big picture does not save an entry whose strip is refused.
    serve_banners(QStringLiteral(R"(
        {"big": "{https}/p/good.png"},
        {"big": "{https}/p/missing.png"},
        {"big": "{https}/p/truncated.png"},
        {"big": "{https}/p/huge.png"},
        {"big": "file:///etc/passwd"},
        {"big": "{https}/p/good.png", "strip": "ftp://h/x.png"},
        {"strip": "/p/relative.png"},
        {"big": 7},
        {"big": "{https}/p/down.png"},
        {"big": "{https}/p/loop.png"},
        {"strip": "{https}/p/last.png"})"));

    // The second run uses a new loader, so a refused address has to be remembered beyond the
    // loader's life to be logged once.
    for (int run = 0; run < 2; ++run) {
        const QVariantMap result = load();
        EXPECT_EQ(result.value(QStringLiteral("items")).toList(),
                  (QVariantList{item(cached(red, QStringLiteral(".png")), QVariant()),
                                item(QVariant(), cached(green, QStringLiteral(".png")))}));
    }
    EXPECT_EQ(names_in(cache),
              sorted({md5(green) + QStringLiteral(".png"), md5(red) + QStringLiteral(".png")}));
    // Refused addresses were never requested.
    for (const QString &none : {QStringLiteral("/etc/passwd"), QStringLiteral("/p/relative.png")}) {
        EXPECT_TRUE(fixture.requests_for(none).isEmpty());
    }

    const QString log = test::read_text(test::data_file(
        QStringLiteral("log_") + QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"))
        + QStringLiteral(".log")));
    const QString refused = QStringLiteral("BANNER: Адрес картинки отклонён");
    EXPECT_EQ(log.count(refused
                        + QStringLiteral(" (допускаются только http и https): file:///etc/passwd")),
              1)
        << log.toStdString();
    EXPECT_EQ(log.count(QStringLiteral("ftp://h/x.png")), 1);
    EXPECT_EQ(log.count(QStringLiteral("/p/relative.png")), 1);
    EXPECT_EQ(log.count(QStringLiteral("BANNER: Картинка не загружена: ")), 2) << log.toStdString();
    // Counting the bare prefix bounds the output of both runs together, so an extra banner line of
    // any wording fails here.
    EXPECT_EQ(log.count(QStringLiteral("BANNER: ")), 6) << log.toStdString();
}

TEST_F(BannerLoaderTest, AbsentOrEmptyPictureAddressesRequestNothing)
{
    // Never started: fetch_image is called directly on the test's own thread.
    BannerLoader loader(QStringLiteral("ZUD"), cache);
    for (const QJsonValue &none : {QJsonValue(QJsonValue::Undefined), QJsonValue(QString()),
                                   QJsonValue(QJsonValue::Null), QJsonValue(false)}) {
        EXPECT_EQ(loader.fetch_image(none), std::nullopt);
    }
    EXPECT_TRUE(fixture.requests().isEmpty());
}

// The Part's waits: the manifest gives up after 10 s without data, a picture after 15 s; a
// slow transfer that keeps delivering is not cut off. Run as a CTest entry of its own.
TEST_F(BannerLoaderTest, SilentServerTimesOutAfterTheWait)
{
    serve_picture(QStringLiteral("/p/good.png"), red);
    FixtureReply silent = reply(green);
    silent.body_delay_ms = 16500;
    fixture.program(QStringLiteral("/p/silent.png"), silent);
    FixtureReply slow = reply(blue);
    // The added byte keeps the division remainder from making a fifth chunk: 101 bytes go out as
    // 26, 26, 26 and 23. Four chunks have three pauses of 4 s between them, the 12000 in the bound
    // below.
    slow.chunk_size = blue.size() / 4 + 1;
    slow.chunk_delay_ms = 4000; // each wait shorter than 15 s, the whole longer
    fixture.program(QStringLiteral("/p/slow.png"), slow);
    serve_banners(QStringLiteral(R"({"big": "{https}/p/silent.png"},
        {"big": "{https}/p/good.png"}, {"big": "{https}/p/slow.png"})"));
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(load().value(QStringLiteral("items")).toList(),
              (QVariantList{item(cached(red, QStringLiteral(".png")), QVariant()),
                            item(cached(blue, QStringLiteral(".png")), QVariant())}));
    // The client's waits run on Qt's coarse timers, which may end up to 5 % early.
    EXPECT_GE(clock.elapsed(), 15000 * 95 / 100 + 12000);

    // The server would answer only after 20 s: a load that did not give up after its 10 s wait
    // would see that answer and not fail.
    FixtureReply silent_manifest = reply(R"({"banners": []})");
    silent_manifest.delay_ms = 20000;
    fixture.program(MANIFEST, silent_manifest);
    clock.restart();
    EXPECT_EQ(load(), FAILURE);
    // The 10 s wait less the same 5 % for the coarse timer.
    EXPECT_GE(clock.elapsed(), 9500);
    EXPECT_LT(clock.elapsed(), 20000);
}

TEST_F(BannerLoaderTest, AbortEndsAWaitingLoadWithTheFailureForm)
{
    FixtureReply silent = reply(R"({"banners": []})");
    // Longer than the 3 s bound below and shorter than the loader's own 10 s wait, so neither the
    // answer nor the timeout can explain an end in time.
    silent.delay_ms = 9000;
    fixture.program(MANIFEST, silent);
    // load() cannot be used here, as it blocks until the run is over and the abort has to come in
    // the middle.
    BannerLoader loader(QStringLiteral("ZUD"), cache);
    QSignalSpy spy(&loader, &BannerLoader::loaded);
    loader.start();
    // Makes sure the request has reached the server, so the abort meets a load that is really
    // waiting and not one still starting.
    ASSERT_TRUE(fixture.wait_for_request(MANIFEST).has_value());
    QElapsedTimer clock;
    clock.start();
    loader.abort();
    ASSERT_TRUE(loader.wait(test::scaled_ms(5000)));
    EXPECT_LT(clock.elapsed(), 3000);
    // An aborted run still reports, and exactly once, so a receiver waiting for `loaded` is not
    // left hanging.
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.first().first().toMap(), FAILURE);
}
