// The host half of the image downloader: basket guess, candidate hosts, the probe and the
// host memory file.

#include "tests/marketplace/fake_web.h"

#include "tests/support/event_wait.h"
#include "tests/support/test_env.h"
#include "tests/support/test_time.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace km {
namespace {

using test::answer;
using test::dec;
using test::FakeWeb;
using test::TEST_FORM;
using Access = WbImageDownloaderTestAccess;

// Fixture for the host search called directly, without starting the downloader's thread. The
// remembered hosts are shared by all downloaders, not kept per object, so SetUp and TearDown drop
// them; otherwise a host found in one test would head the candidate list of the next.
class BasketHosts : public ::testing::Test
{
protected:
    void SetUp() override { WbImageDownloader::reset_memory_for_testing(); }
    void TearDown() override { WbImageDownloader::reset_memory_for_testing(); }

    static QString memory_path()
    {
        return test::data_file(QStringLiteral("images_cache/baskets.json"));
    }
    static QByteArray memory_bytes()
    {
        QFile f(memory_path());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
    }
    // Replaces the whole file. The folder is made first because opening a file for writing does
    // not create it, and the bytes are on disk on return because QFile closes in its destructor.
    static void write_memory(const QByteArray &bytes)
    {
        QDir().mkpath(test::data_file(QStringLiteral("images_cache")));
        QFile f(memory_path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    // Makes the folder because the tests call find_host directly, and the picture cannot be
    // written into a folder that does not exist.
    static QString picture_file()
    {
        QDir().mkpath(test::data_file(QStringLiteral("images_cache/1")));
        return test::data_file(QStringLiteral("images_cache/1/1.webp"));
    }
    // "basket-NN.a.test" etc. for a list of (basket, domain letter) pairs.
    static QStringList hosts(std::initializer_list<std::pair<const char *, char>> items,
                             bool scheme = true)
    {
        QStringList out;
        for (const auto &[basket, domain] : items) {
            out << (scheme ? QStringLiteral("https://") : QString()) + QStringLiteral("basket-")
                       + QString::fromLatin1(basket) + QLatin1Char('.') + QLatin1Char(domain)
                       + QStringLiteral(".test");
        }
        return out;
    }
    // Puts domain a before b for each basket: {"03", "04"} gives 03.a, 03.b, 04.a, 04.b, the order
    // in which candidate_hosts is expected to list them.
    static QStringList both_domains(std::initializer_list<const char *> baskets)
    {
        QStringList out;
        for (const char *b : baskets) {
            out << hosts({{b, 'a'}, {b, 'b'}});
        }
        return out;
    }

    // The factory returns null because no test here starts this object; find_host gets its session
    // as an argument. The code "1" is the number after "ШК" in the expected log line.
    WbImageDownloader downloader{QStringLiteral("1"), TEST_FORM,
                                 [] { return std::unique_ptr<HttpSession>(); }};
};

TEST_F(BasketHosts, GuessFromTableAndPastIt)
{
    // Volume and expected basket, many of them on either side of a boundary. Past the table each
    // basket takes 768 volumes: 14214 to 14981 is basket 47. For 54917, (54917 - 14214) / 768 is
    // 52 whole, so 47 + 52 = 99; for 54918 it is exactly 53, so 100.
    const std::pair<const char *, const char *> cases[] = {
        {"0", "1"},
        {"143", "1"},
        {"144", "2"},
        {"1061", "6"},
        {"14213", "46"},
        {"14214", "47"},
        {"14981", "47"},
        {"14982", "48"},
        {"54917", "99"},
        {"54918", "100"},
        // A 40-digit vendor code's volume: no integer width limits it.
        {"12345678901234567890123456789012345", "16075102735982510273598251027388"},
    };
    for (const auto &[vol, basket] : cases) {
        EXPECT_EQ(Access::guess_basket(downloader, dec(vol)).text(), QString::fromLatin1(basket))
            << vol;
    }
    // The table: 46 rows that adjoin from 0 to 14213, numbered 01 to 46.
    ASSERT_EQ(WbImageDownloader::BASKET_RANGES.size(), 46u);
    // The volume the coming row must start with, so a gap or an overlap between two rows fails at
    // the second of them.
    int next = 0;
    for (size_t row = 0; row < 46; ++row) {
        const auto &r = WbImageDownloader::BASKET_RANGES[row];
        EXPECT_EQ(r.first_volume, next);
        // Baskets are stored as text padded to two digits: row 0 must read "01" and row 9 "10".
        EXPECT_EQ(QString::fromLatin1(r.basket), QString::number(row + 1).rightJustified(2, u'0'));
        next = r.last_volume + 1;
    }
    EXPECT_EQ(next, 14214);
    // Three digits past basket 99.
    EXPECT_EQ(Access::candidate_hosts(downloader, dec("54918")).first(),
              QStringLiteral("https://basket-100.a.test"));
}

// The list starts at the guess and moves outwards: +1, -1, +2, -2, +3, -3, each basket on both
// domains. Numbers below 1 drop out, so guess 1 leaves 4 baskets, guess 3 leaves 6 and guess 10
// keeps 7.
TEST_F(BasketHosts, CandidateLists)
{
    // Guess 1: baskets 1 to 4 (0 and below skipped).
    EXPECT_EQ(Access::candidate_hosts(downloader, dec("0")),
              both_domains({"01", "02", "03", "04"}));
    // Guess 3.
    EXPECT_EQ(Access::candidate_hosts(downloader, dec("288")),
              both_domains({"03", "04", "02", "05", "01", "06"}));
    // Guess 10.
    const QStringList ten = both_domains({"10", "11", "09", "12", "08", "13", "07"});
    EXPECT_EQ(Access::candidate_hosts(downloader, dec("1314")), ten);

    // A remembered host among them stands first, once.
    Access::remember(downloader, dec("1314"), hosts({{"10", 'b'}}).first());
    // basket-10.b is at index 1 of the plain list, right after basket-10.a, so remembering it
    // moves it to the front and the count stays 7 x 2 = 14.
    QStringList expected = ten;
    expected.move(1, 0);
    EXPECT_EQ(Access::candidate_hosts(downloader, dec("1314")), expected);
    EXPECT_EQ(expected.size(), 14);
    // One outside them makes 15.
    Access::remember(downloader, dec("1314"), hosts({{"77", 'a'}}).first());
    // The second remembered host replaced the first, so basket-10.b is back in its usual place.
    EXPECT_EQ(Access::candidate_hosts(downloader, dec("1314")), hosts({{"77", 'a'}}) + ten);
}

// A time-out rules out the remaining hosts of that domain, so an unreachable domain costs one
// 3-second wait instead of seven.
TEST_F(BasketHosts, TimedOutDomainIsDeadForTheCall)
{
    // basket-10.a is the first candidate for volume 1314, so domain a drops out at the very first
    // request.
    FakeWeb web([](const QString &host, int) {
        return host == QLatin1String("basket-10.a.test") ? test::timed_out() : answer(404);
    });
    auto session = web.factory()();
    const QString file = picture_file();
    EXPECT_FALSE(Access::find_host(downloader, *session, dec("1314"), dec("131400"),
                                   dec("131400000"), 1, file));
    // One request to domain a, seven to b, each with the 3-second time-out.
    const auto requests = web.requests();
    ASSERT_EQ(requests.size(), 8);
    EXPECT_EQ(requests.first().url.toString(),
              QStringLiteral("https://basket-10.a.test/vol1314/part131400/131400000/images/"
                             "c516x688/1.webp"));
    for (const auto &r : requests) {
        EXPECT_EQ(r.timeout_ms, 3000);
    }
    // The log names the hosts that were asked, in the order of asking; the six skipped hosts of
    // domain a are absent.
    EXPECT_TRUE(test::log_has_line(
        test::todays_log(),
        QStringLiteral("Не удалось скачать фото 1 для ШК 1. Проверены корзины: "
                       "basket-10.a.test, basket-10.b.test, basket-11.b.test, basket-09.b.test, "
                       "basket-12.b.test, basket-08.b.test, basket-13.b.test, basket-07.b.test")))
        << test::todays_log().toStdString();
    // A search without a find leaves neither a picture nor a memory file behind.
    EXPECT_FALSE(QFile::exists(file));
    EXPECT_EQ(memory_bytes(), QByteArray("<none>"));
}

TEST_F(BasketHosts, OtherFailuresLeaveTheDomainAlive)
{
    // Refused, 500 and a redirect loop (a failed request) go on with the next host of the
    // same domain.
    FakeWeb web([](const QString &host, int) {
        if (host == QLatin1String("basket-03.a.test")) {
            return test::failed();
        }
        if (host == QLatin1String("basket-03.b.test")) {
            return answer(500);
        }
        return host == QLatin1String("basket-04.a.test") ? answer(200, "pic") : answer(404);
    });
    auto session = web.factory()();
    const QString file = picture_file();
    EXPECT_EQ(
        Access::find_host(downloader, *session, dec("288"), dec("28800"), dec("28800000"), 2, file),
        QStringLiteral("https://basket-04.a.test"));
    // The three are 03.a, 03.b and 04.a. If a refused connection were treated like a time-out,
    // domain a would be dropped and 04.a not asked.
    EXPECT_EQ(web.requests().size(), 3);
    EXPECT_EQ(test::read_text(file), QStringLiteral("pic"));
    // The layout is part of the check: one line, a space after the colon, the volume as key and
    // the host with its scheme as value.
    EXPECT_EQ(memory_bytes(), QByteArray(R"({"288": "https://basket-04.a.test"})"));
}

TEST_F(BasketHosts, MemoryFileByteForByte)
{
    // For volume 5 this is the second candidate, after basket-01.a, which gives 404.
    FakeWeb web([](const QString &host, int) {
        return host.startsWith(QLatin1String("basket-01.b")) ? answer(200) : answer(404);
    });
    auto session = web.factory()();
    const QString file = picture_file();
    // No folder yet: the first find makes it and writes one entry; an empty body is a picture.
    ASSERT_TRUE(
        Access::find_host(downloader, *session, dec("5"), dec("5000"), dec("500000"), 1, file));
    EXPECT_TRUE(QFile::exists(file));
    EXPECT_EQ(QFile(file).size(), 0);
    EXPECT_EQ(memory_bytes(), QByteArray(R"({"5": "https://basket-01.b.test"})"));

    // A find of the host already remembered does not rewrite the file.
    write_memory(R"({"5":"https://basket-01.b.test"} )");
    ASSERT_TRUE(
        Access::find_host(downloader, *session, dec("5"), dec("5000"), dec("500000"), 1, file));
    EXPECT_EQ(memory_bytes(), QByteArray(R"({"5":"https://basket-01.b.test"} )"));

    // Keys keep the file's order (not sorted), new ones follow, a changed one keeps its place.
    WbImageDownloader::reset_memory_for_testing();
    write_memory(R"({"5": "https://basket-01.a.test", "123": "https://basket-01.a.test"})");
    Access::remember(downloader, dec("77"), QStringLiteral("https://basket-01.a.test"));
    Access::remember(downloader, dec("5"), QStringLiteral("https://basket-02.b.test"));
    // Either kind of sorting would show: by text the keys would run 123, 5, 77 and by number 5,
    // 77, 123, while the expected order is 5, 123, 77.
    EXPECT_EQ(memory_bytes(),
              QByteArray(R"({"5": "https://basket-02.b.test", "123": "https://basket-01.a.test", )"
                         R"("77": "https://basket-01.a.test"})"));
}

TEST_F(BasketHosts, BrokenMemoryFilesCountAsEmptyOrAbsent)
{
    struct Case
    {
        const char *what;
        QByteArray file;
        // What the next store for volume 9 leaves in the file.
        QByteArray after;
    };
    const QByteArray nine = R"("9": "https://basket-01.a.test")";
    const Case cases[] = {
        {"not JSON", "{\"5\": ", "{" + nine + "}"},
        {"not UTF-8", "{\"5\": \"\xff\"}", "{" + nine + "}"},
        {"an array", R"(["https://basket-01.a.test"])", "{" + nine + "}"},
        {"a number", "42", "{" + nine + "}"},
    };
    for (const Case &c : cases) {
        WbImageDownloader::reset_memory_for_testing();
        write_memory(c.file);
        EXPECT_FALSE(Access::get_remembered(downloader, dec("5"))) << c.what;
        Access::remember(downloader, dec("9"), QStringLiteral("https://basket-01.a.test"));
        EXPECT_EQ(memory_bytes(), c.after) << c.what;
    }
    EXPECT_EQ(test::todays_log(), QString()) << "a broken memory is not logged";
}

// Entries the look-ups cannot use count as absent, but the rewrite keeps each of them in its
// place: the file may be shared with a build of other settings or edited by hand.
TEST_F(BasketHosts, UnusableEntriesAreAbsentYetKept)
{
    const struct
    {
        const char *what;
        QByteArray entry; // stands before volume 9's entry in the file
    } cases[] = {
        {"number value", R"("5": 7)"},
        {"http value", R"("5": "http://basket-01.a.test")"},
        {"other domain", R"("5": "https://basket-01.evil.test")"},
        {"with a path", R"("5": "https://basket-01.a.test/x")"},
        {"basket 00", R"("5": "https://basket-00.a.test")"},
        {"empty text", R"("5": "")"},
        {"key with leading zero", R"("05": "https://basket-01.a.test")"},
        {"key not decimal", R"("x5": "https://basket-01.a.test")"},
        {"key with a sign", R"("+5": "https://basket-01.a.test")"},
        {"nested values", R"("5": {"a": [1, 2.5, null, true], "b": "\u0436"})"},
    };
    for (const auto &c : cases) {
        WbImageDownloader::reset_memory_for_testing();
        write_memory("{" + c.entry + R"(,"9":"https://basket-03.a.test", "z": null})");
        EXPECT_FALSE(Access::get_remembered(downloader, dec("5"))) << c.what;
        EXPECT_EQ(Access::get_remembered(downloader, dec("9")),
                  QStringLiteral("https://basket-03.a.test"))
            << c.what;
        Access::remember(downloader, dec("9"), QStringLiteral("https://basket-01.a.test"));
        Access::remember(downloader, dec("12"), QStringLiteral("https://basket-01.b.test"));
        EXPECT_EQ(memory_bytes(), "{" + c.entry + R"(, "9": "https://basket-01.a.test", )"
                                      + R"("z": null, "12": "https://basket-01.b.test"})")
            << c.what;
    }

    // A usable host stored under a key that is not plain decimal does not answer the volume,
    // and storing the volume adds its own key beside it.
    WbImageDownloader::reset_memory_for_testing();
    write_memory(R"({"05": "https://basket-02.a.test"})");
    EXPECT_FALSE(Access::get_remembered(downloader, dec("5")));
    Access::remember(downloader, dec("5"), QStringLiteral("https://basket-01.a.test"));
    EXPECT_EQ(memory_bytes(), QByteArray(R"({"05": "https://basket-02.a.test", )"
                                         R"("5": "https://basket-01.a.test"})"));

    // An unusable value under the volume's own key is replaced in its place.
    WbImageDownloader::reset_memory_for_testing();
    write_memory(R"({"1": "a", "5": 7, "2": "b"})");
    Access::remember(downloader, dec("5"), QStringLiteral("https://basket-01.a.test"));
    EXPECT_EQ(memory_bytes(),
              QByteArray(R"({"1": "a", "5": "https://basket-01.a.test", "2": "b"})"));
    EXPECT_EQ(Access::get_remembered(downloader, dec("5")),
              QStringLiteral("https://basket-01.a.test"));
}

TEST_F(BasketHosts, FailedSaveIsLoggedAndTheFindStands)
{
    // A folder where the file should be: the save fails.
    QDir().mkpath(memory_path());
    FakeWeb web([](const QString &, int) { return answer(200, "x"); });
    auto session = web.factory()();
    EXPECT_EQ(Access::find_host(downloader, *session, dec("5"), dec("5000"), dec("500000"), 1,
                                picture_file()),
              QStringLiteral("https://basket-01.a.test"));
    EXPECT_TRUE(
        test::todays_log().contains(QStringLiteral("Не удалось сохранить память корзин WB: ")));
    // The host is held in memory although it could not be written to disk.
    EXPECT_EQ(Access::get_remembered(downloader, dec("5")),
              QStringLiteral("https://basket-01.a.test"));
}

TEST_F(BasketHosts, FailedPictureWriteReachesTheCallerUnremembered)
{
    FakeWeb web([](const QString &, int) { return answer(200, "x"); });
    auto session = web.factory()();
    const QString file = picture_file();
    QDir().mkpath(file); // a folder under the picture's name
    EXPECT_THROW(
        Access::find_host(downloader, *session, dec("5"), dec("5000"), dec("500000"), 1, file),
        std::runtime_error);
    // Holds because a host is remembered after its picture is written; the other order would leave
    // an entry for a failed find.
    EXPECT_FALSE(Access::get_remembered(downloader, dec("5")));
}

TEST_F(BasketHosts, EightDownloadersOnOneVolumeLeaveAValidMemory)
{
    // Each downloader finds a different host for volume 123, so all eight store and save.
    std::vector<std::unique_ptr<FakeWeb>> webs;
    // Declared after `webs` and so destroyed before it: the sessions keep plain pointers to the
    // FakeWeb objects.
    std::vector<std::unique_ptr<WbImageDownloader>> downloaders;
    const QStringList candidates = both_domains({"01", "02", "03", "04"});
    for (int k = 0; k < 8; ++k) {
        const QString winner = candidates.at(k).mid(8);
        // One web per downloader, with a single host that has the pictures. A host remembered by
        // another downloader gives 404 here, so the search still goes on to its own winner.
        webs.push_back(std::make_unique<FakeWeb>([winner](const QString &host, int) {
            return host == winner ? answer(200, "p") : answer(404);
        }));
        // Codes 12300000 to 12300007 have separate picture folders but share volume 123, which is
        // the code without its last five digits.
        downloaders.push_back(std::make_unique<WbImageDownloader>(
            QStringLiteral("1230000") + QString::number(k), TEST_FORM, webs.back()->factory()));
    }
    for (auto &d : downloaders) {
        d->start();
    }
    for (auto &d : downloaders) {
        ASSERT_TRUE(d->wait(QDeadlineTimer(test::scaled_ms(60000))));
    }
    // Saves that overlapped in the file could leave text that does not parse.
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(memory_bytes(), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << memory_bytes().toStdString();
    ASSERT_TRUE(doc.isObject());
    EXPECT_EQ(doc.object().keys(), QStringList{QStringLiteral("123")});
    const QString stored = doc.object().value(QStringLiteral("123")).toString();
    // The order in which the threads save is not fixed, so whichever of the eight hosts was stored
    // last is accepted.
    EXPECT_TRUE(candidates.contains(stored)) << stored.toStdString();
    // The held entry and the file must agree; they could differ if one downloader's store fell
    // between another's store and its save.
    EXPECT_EQ(Access::get_remembered(downloader, dec("123")), stored);
}

} // namespace
} // namespace km
