// The downloader half: run() against a fake image host, and the cache cleanup.

#include "tests/marketplace/fake_web.h"

#include "tests/support/event_wait.h"
#include "tests/support/test_env.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

namespace km {
namespace {

using test::answer;
using test::FakeWeb;
using test::TEST_FORM;
using Access = WbImageDownloaderTestAccess;

// What one run emitted. `emits` is counted so that run() can require exactly one signal, whether
// the run succeeds, stops early or fails.
struct Outcome
{
    QStringList paths;
    QString vendor_code;
    int emits = 0;
};

// Fixture for whole runs of the downloader on its own thread. The remembered hosts outlive a
// single downloader, so they are dropped around each test; within a test they stay, and several
// tests rely on that.
class ImageDownloader : public ::testing::Test
{
protected:
    void SetUp() override { WbImageDownloader::reset_memory_for_testing(); }
    void TearDown() override { WbImageDownloader::reset_memory_for_testing(); }

    // Starts a downloader for `code`, waits for its end and returns what it emitted.
    Outcome run(const QString &code)
    {
        WbImageDownloader d(code, TEST_FORM, web.factory());
        Outcome out;
        // `d` as the context object ties the slot to the test's thread: a signal from the worker
        // is queued and delivered by the event loop there, so `out` needs no lock.
        QObject::connect(&d, &WbImageDownloader::images_ready, &d,
                         [&out](const QStringList &paths, const QString &vc) {
                             out.paths = paths;
                             out.vendor_code = vc;
                             ++out.emits;
                         });
        d.start();
        // Both conditions are needed, because the thread can be finished while its queued signal
        // still waits for delivery.
        EXPECT_TRUE(test::wait_until([&] { return d.isFinished() && out.emits > 0; }, 60000));
        // Delivers whatever is still queued, so a second signal would be counted by the check
        // below.
        QCoreApplication::processEvents();
        EXPECT_EQ(out.emits, 1);
        return out;
    }

    static QString folder(const QString &code)
    {
        return test::data_file(QStringLiteral("images_cache/") + code);
    }
    static QString picture(const QString &code, int i)
    {
        return folder(code) + QLatin1Char('/') + QString::number(i) + QStringLiteral(".webp");
    }
    // Pictures are numbered from 1: count 2 gives 1.webp and 2.webp, in that order.
    static QStringList pictures(const QString &code, int count)
    {
        QStringList out;
        for (int i = 1; i <= count; ++i) {
            out << picture(code, i);
        }
        return out;
    }
    // Puts a picture in place before a run. The default bytes differ from what the handlers send,
    // so a test can tell a kept file from a downloaded one.
    static void put_picture(const QString &code, int i, const QByteArray &bytes = "cached")
    {
        QDir().mkpath(folder(code));
        QFile f(picture(code, i));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // The downloader here is not started; it just carries the host form. The entry goes to the
    // shared memory, where the downloader made by run() finds it.
    void remember(const char *vol, const QString &host)
    {
        WbImageDownloader d(QStringLiteral("1"), TEST_FORM, web.factory());
        Access::remember(d, test::dec(vol), host);
    }

    // Answers 404 to everything until a test sets a handler. As a member it outlives the
    // downloaders that run() makes.
    FakeWeb web;
};

const QString CODE = QStringLiteral("12345678"); // volume 123: baskets 01.. on a, b
const QString HOST_A1 = QStringLiteral("https://basket-01.a.test");
const QString HOST_B2 = QStringLiteral("https://basket-02.b.test");

TEST_F(ImageDownloader, VendorCodesThatAreNotDigits)
{
    // Covers empty and blank text, signs, an inner space and a letter. The last one consists of
    // characters that Unicode classes as digits, so a check by that class alone would let it
    // through.
    const QString codes[] = {QString(),
                             QStringLiteral("   "),
                             QStringLiteral("12a4"),
                             QStringLiteral("-1"),
                             QStringLiteral("12 34"),
                             QStringLiteral("+5"),
                             QStringLiteral("١٢٣")};
    for (const QString &code : codes) {
        const Outcome out = run(code);
        EXPECT_TRUE(out.paths.isEmpty()) << code.toStdString();
        // The signal still comes for a refused code and carries it trimmed, so the receiver can
        // match the result to its request.
        EXPECT_EQ(out.vendor_code, code.trimmed());
    }
    EXPECT_TRUE(web.requests().isEmpty());
    // A refused code must stop before the cache folder is created.
    EXPECT_FALSE(QFile::exists(test::data_file(QStringLiteral("images_cache"))));
    EXPECT_EQ(test::todays_log(), QString());
}

TEST_F(ImageDownloader, PictureAddressesFromTheVendorCode)
{
    struct Case
    {
        QString code;
        QString folder_name;
        QString path;
    };
    const QString forty = QStringLiteral("1234567890123456789012345678901234567890");
    // The volume is the number without its last five digits, the part without its last three:
    // 12345678 gives 123 and 12345. Too few digits give 0, as 123 does for both. Leading zeros
    // stay in the folder name but leave the address. The 40-digit code shows that no integer type
    // limits the number: its volume has 35 digits, its part 37.
    const Case cases[] = {
        {QStringLiteral(" 012345678 "), QStringLiteral("012345678"),
         QStringLiteral("/vol123/part12345/12345678/images/c516x688/1.webp")},
        {QStringLiteral("12345"), QStringLiteral("12345"),
         QStringLiteral("/vol0/part12/12345/images/c516x688/1.webp")},
        {QStringLiteral("123"), QStringLiteral("123"),
         QStringLiteral("/vol0/part0/123/images/c516x688/1.webp")},
        {QStringLiteral("0000"), QStringLiteral("0000"),
         QStringLiteral("/vol0/part0/0/images/c516x688/1.webp")},
        {forty, forty,
         QStringLiteral("/vol") + forty.left(35) + QStringLiteral("/part") + forty.left(37)
             + QLatin1Char('/') + forty + QStringLiteral("/images/c516x688/1.webp")},
    };
    for (const Case &c : cases) {
        // The requests pile up over the cases, so this index marks the first one of the coming
        // run.
        const int before = static_cast<int>(web.requests().size());
        const Outcome out = run(c.code);
        EXPECT_EQ(out.vendor_code, c.folder_name);
        EXPECT_TRUE(out.paths.isEmpty());
        // The folder is made even though each request was answered with 404.
        EXPECT_TRUE(QFileInfo(folder(c.folder_name)).isDir()) << c.folder_name.toStdString();
        ASSERT_GT(web.requests().size(), before);
        EXPECT_EQ(web.requests().at(before).url.path(), c.path);
    }
}

TEST_F(ImageDownloader, AllFiveCachedMakeNoRequest)
{
    for (int i = 1; i <= 5; ++i) {
        // An empty file and files that are no pictures count as cached: the presence of the file
        // decides, not its content.
        put_picture(CODE, i, i == 2 ? QByteArray() : QByteArray("not a picture"));
    }
    const Outcome out = run(QLatin1Char(' ') + CODE);
    EXPECT_EQ(out.paths, pictures(CODE, 5));
    EXPECT_EQ(out.vendor_code, CODE);
    EXPECT_TRUE(web.requests().isEmpty());
}

TEST_F(ImageDownloader, RememberedHostServesLaterPicturesDirectly)
{
    put_picture(CODE, 1);
    put_picture(CODE, 2);
    remember("123", HOST_B2);
    // The other hosts give 404, so a search among the candidates would show up as extra requests.
    web.reset([](const QString &host, int) {
        return host == QLatin1String("basket-02.b.test") ? answer(200, "new") : answer(404);
    });
    const Outcome out = run(CODE);
    EXPECT_EQ(out.paths, pictures(CODE, 5));
    EXPECT_EQ(web.request_urls(),
              (QStringList{
                  HOST_B2 + QStringLiteral("/vol123/part12345/12345678/images/c516x688/3.webp"),
                  HOST_B2 + QStringLiteral("/vol123/part12345/12345678/images/c516x688/4.webp"),
                  HOST_B2 + QStringLiteral("/vol123/part12345/12345678/images/c516x688/5.webp")}));
    EXPECT_EQ(test::read_text(picture(CODE, 3)), QStringLiteral("new"));
    // The cached file was not fetched again or overwritten.
    EXPECT_EQ(test::read_text(picture(CODE, 1)), QStringLiteral("cached"));
}

TEST_F(ImageDownloader, WithoutRememberedHostTheFirstMissingPictureIsSearched)
{
    put_picture(CODE, 1);
    put_picture(CODE, 2);
    web.reset([](const QString &host, int) {
        return host == QLatin1String("basket-02.b.test") ? answer(200, "p") : answer(404);
    });
    const Outcome out = run(CODE);
    EXPECT_EQ(out.paths, pictures(CODE, 5));
    // Picture 3 through the probe (01a, 01b, 02a, 02b), then straight from the found host.
    const QStringList urls = web.request_urls();
    // Four requests for picture 3 and one each for pictures 4 and 5. Index 3 is the probe's hit,
    // and index 5 is picture 5 from the same host.
    ASSERT_EQ(urls.size(), 6);
    EXPECT_TRUE(urls.at(0).startsWith(HOST_A1 + QStringLiteral("/vol123")));
    EXPECT_TRUE(urls.at(3).startsWith(HOST_B2) && urls.at(3).endsWith(QLatin1String("/3.webp")));
    EXPECT_TRUE(urls.at(5).startsWith(HOST_B2) && urls.at(5).endsWith(QLatin1String("/5.webp")));
}

// The cache and the host memory are the user's alone whatever the umask: folders 0700,
// pictures and baskets.json 0600.
TEST_F(ImageDownloader, TheCacheItMakesIsItsUsersAlone)
{
    web.reset([](const QString &host, int) {
        return host == QLatin1String("basket-01.a.test") ? answer(200, "p") : answer(404);
    });
    const test::ScopedUmask mask(0);
    const Outcome out = run(CODE);
    EXPECT_EQ(out.paths, pictures(CODE, 5));
    ASSERT_TRUE(QFile::exists(test::data_file(QStringLiteral("images_cache/baskets.json"))));
    EXPECT_EQ(test::not_private(test::data_file(QStringLiteral("images_cache"))), QStringList());
}

TEST_F(ImageDownloader, PictureOneIsSearchedEvenWithARememberedHost)
{
    // The remembered host lost the article: the probe goes on and finds the new one.
    remember("123", HOST_B2);
    web.reset([](const QString &host, int) {
        return host == QLatin1String("basket-01.a.test") ? answer(200, "p") : answer(404);
    });
    const Outcome out = run(CODE);
    EXPECT_EQ(out.paths, pictures(CODE, 5));
    const QStringList urls = web.request_urls();
    // One miss on the remembered host, one hit on basket-01.a, then pictures 2 to 5 straight from
    // the new host: 1 + 1 + 4.
    ASSERT_EQ(urls.size(), 6);
    EXPECT_TRUE(urls.at(0).startsWith(HOST_B2));
    EXPECT_TRUE(urls.at(1).startsWith(HOST_A1));
    WbImageDownloader d(QStringLiteral("1"), TEST_FORM, web.factory());
    // The find replaced the old entry, so the next run starts from the new host.
    EXPECT_EQ(Access::get_remembered(d, test::dec("123")), HOST_A1);
}

// Once picture 1 is found, the first picture that cannot be had ends the run, whatever the reason,
// and those before it are still reported. This is a normal end: nothing is logged.
TEST_F(ImageDownloader, EarlyStops)
{
    struct Case
    {
        const char *what;
        HttpResponse later; // the answer for the named picture
        int picture;
        int listed;
    };
    const Case cases[] = {
        {"picture 4 answers 404", answer(404), 4, 3},
        {"picture 2 times out", test::timed_out(), 2, 1},
        {"picture 3 fails (cut short, too large, a bad redirect)", test::failed(), 3, 2},
        {"picture 5 answers 500", answer(500), 5, 4},
    };
    for (const Case &c : cases) {
        // Each case gets its own code and so its own empty folder; otherwise pictures from an
        // earlier case would count as cached. With seven digits before the picture number the
        // volume is 100, whose first candidate is basket-01.a.
        const QString code = QStringLiteral("1000000") + QString::number(c.picture);
        // The reset also forgets earlier requests, which lets the count below stand for this case
        // alone.
        web.reset([&c](const QString &host, int picture) {
            if (host != QLatin1String("basket-01.a.test")) {
                return answer(404);
            }
            return picture == c.picture ? c.later : answer(200, "p");
        });
        const Outcome out = run(code);
        EXPECT_EQ(out.paths, pictures(code, c.listed)) << c.what;
        // No new host search after the stop: one request per picture up to the failing one.
        EXPECT_EQ(web.requests().size(), c.picture) << c.what;
    }
    EXPECT_EQ(test::todays_log(), QString());
}

TEST_F(ImageDownloader, NoHostForPictureOne)
{
    const Outcome out = run(CODE);
    EXPECT_TRUE(out.paths.isEmpty());
    // Volume 123 gives guess 1, so baskets 1 to 4 on two domains are asked, each host once.
    EXPECT_EQ(web.requests().size(), 8);
    const QString log = test::todays_log();
    EXPECT_TRUE(log.contains(QStringLiteral("Не удалось скачать фото 1 для ШК 12345678.")));
    // A search that finds no host is reported by its own message, not as an error of the
    // downloader.
    EXPECT_FALSE(log.contains(QStringLiteral("Ошибка загрузчика")));
    EXPECT_TRUE(QFileInfo(folder(CODE)).isDir()) << "the empty folder stays for the cleanup";
}

TEST_F(ImageDownloader, FailedWriteEndsTheRunAndKeepsEarlierPictures)
{
    web.reset([](const QString &, int number) {
        // The folder must appear during the request: the write is meant to fail, and picture 3 has
        // to be missing when the run looks for it in the cache.
        if (number == 3) {
            // Something takes the picture's name while it is being fetched.
            QDir().mkpath(picture(CODE, 3));
        }
        return answer(200, "p");
    });
    const Outcome out = run(CODE);
    // The failure empties the reported list although pictures 1 and 2 are on disk.
    EXPECT_TRUE(out.paths.isEmpty());
    const QString log = test::todays_log();
    EXPECT_EQ(log.count(QStringLiteral("Ошибка загрузчика фото WB: ")), 1) << log.toStdString();
    EXPECT_TRUE(QFile::exists(picture(CODE, 1)));
    EXPECT_TRUE(QFile::exists(picture(CODE, 2)));

    // A later run reports them from the cache.
    web.reset();
    // Clears the name so that picture 3 is missing again. With the web back to 404 it cannot be
    // fetched, which leaves the two cached pictures.
    QDir(picture(CODE, 3)).removeRecursively();
    EXPECT_EQ(run(CODE).paths, pictures(CODE, 2));
}

// Destroying a QThread that is still running is fatal in Qt, so the downloader's destructor has to
// wait for run() to end.
TEST_F(ImageDownloader, OwnerDestroyingARunningDownloaderWaits)
{
    std::atomic<bool> release{false};
    web.reset([&release](const QString &, int) {
        while (!release.load()) {
            QThread::msleep(1);
        }
        return answer(404);
    });
    auto d = std::make_unique<WbImageDownloader>(CODE, TEST_FORM, web.factory());
    d->start();
    // The web notes a request before calling the handler, so from here on the worker cannot finish
    // until `release` is set.
    ASSERT_TRUE(test::wait_until([&] { return !web.requests().isEmpty(); }));
    // The release must come from another thread, as this one is blocked in d.reset(). The pause
    // gives the destructor time to start waiting while the request still hangs.
    std::thread releaser([&release] {
        QThread::msleep(50);
        release.store(true);
    });
    d.reset(); // must block until run() has returned, not abort the process
    releaser.join();
    EXPECT_TRUE(release.load());
}

// The cleanup, with the clock set so that the cut-off is known to the millisecond.
class CacheCleanup : public ::testing::Test
{
protected:
    void SetUp() override
    {
        clock.install();
        cache = test::data_file(QStringLiteral("images_cache"));
    }
    QString make_folder(const QString &name, qint64 age_ms)
    {
        // mkpath also makes the cache folder itself when it is missing.
        const QString path = cache + QLatin1Char('/') + name;
        EXPECT_TRUE(QDir().mkpath(path));
        stamp(path, age_ms);
        return path;
    }
    // Sets the entry's own modification time (Qt opens no folder to set it).
    void stamp(const QString &path, qint64 age_ms)
    {
        // Ages count back from the fake clock, the same one the cut-off is taken from.
        const qint64 ms = clock.now().toMSecsSinceEpoch() - age_ms;
        timespec times[2];
        times[0].tv_sec = 0;
        // Leaves the access time as it is.
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = static_cast<time_t>(ms / 1000);
        // The milliseconds left after the whole seconds, as nanoseconds: 1500 ms becomes 1 s and
        // 500000000 ns.
        times[1].tv_nsec = static_cast<long>((ms % 1000) * 1000000);
        // With AT_SYMLINK_NOFOLLOW a link would get the time itself, not its target.
        EXPECT_EQ(
            utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW),
            0);
    }
    static void write(const QString &path)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
    }
    // Returns what the cleanup prints, since it reports to standard output and not to the log.
    QString run_cleanup()
    {
        ::testing::internal::CaptureStdout();
        cleanup_image_cache();
        return QString::fromStdString(::testing::internal::GetCapturedStdout());
    }

    // The half second makes a comparison in whole seconds fail: the folders at the cut-off and 1
    // ms before it fall within the same second.
    test::FakeClock clock{QDateTime(QDate(2026, 12, 26), QTime(12, 0, 0, 500))};
    QString cache;
    // 14 days in milliseconds: 14 x 86400 = 1209600 seconds, times 1000.
    static constexpr qint64 DAYS_14 = 1209600LL * 1000;
};

TEST_F(CacheCleanup, KeepsTheCutOffFilesAndLinksAndRemovesOlderFolders)
{
    QTemporaryDir outside;
    const QString keep_me = outside.path() + QStringLiteral("/keep_me");
    QDir().mkpath(keep_me);
    write(keep_me + QStringLiteral("/precious.webp"));
    // Well past the cut-off, so a cleanup that judged the link by its target would take this
    // folder for an old one.
    stamp(keep_me, DAYS_14 * 3);

    // Exactly at the cut-off is kept; the folder "old", 1 ms older, goes. Together they fix the
    // comparison as strictly older.
    make_folder(QStringLiteral("at_cutoff"), DAYS_14);
    make_folder(QStringLiteral("fresh"), 1000);
    const QString old = make_folder(QStringLiteral("old"), DAYS_14 + 1);
    write(old + QStringLiteral("/1.webp"));
    // Links inside an old folder go with it; their targets stay.
    std::filesystem::create_directory_symlink(keep_me.toStdString(),
                                              (old + QStringLiteral("/link")).toStdString());
    // Stamped again because the picture and the link just added made the folder look new.
    stamp(old, DAYS_14 + 1);
    // A link in the cache to an old folder outside is not a folder of the cache.
    std::filesystem::create_directory_symlink(keep_me.toStdString(),
                                              (cache + QStringLiteral("/outside")).toStdString());
    write(cache + QStringLiteral("/baskets.json"));
    write(cache + QStringLiteral("/notes.txt"));
    // Far older than the cut-off, to show that age does not remove plain files such as the host
    // memory.
    stamp(cache + QStringLiteral("/baskets.json"), DAYS_14 * 2);

    const QString out = run_cleanup();
    EXPECT_EQ(out, QStringLiteral("SYSTEM: Удален старый кэш картинок для артикула: old\n"));
    // QDir::System also lists links whose target is gone, so the entry "outside" would be seen
    // even if its target had been deleted.
    QStringList left =
        QDir(cache).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System, QDir::Name);
    EXPECT_EQ(left, (QStringList{QStringLiteral("at_cutoff"), QStringLiteral("baskets.json"),
                                 QStringLiteral("fresh"), QStringLiteral("notes.txt"),
                                 QStringLiteral("outside")}));
    // Proves that removing "old" deleted the link inside it without following it to the target.
    EXPECT_TRUE(QFile::exists(keep_me + QStringLiteral("/precious.webp")));
    EXPECT_EQ(test::todays_log(), QString()) << "the cleanup writes nothing to the log";
}

TEST_F(CacheCleanup, NoCacheAndAnUnlistableCache)
{
    // A missing cache folder is no error: nothing is printed.
    EXPECT_EQ(run_cleanup(), QString());
    // A file where the folder should be cannot be listed: one error line, nothing raised.
    write(cache);
    const QString out = run_cleanup();
    EXPECT_TRUE(out.startsWith(QStringLiteral("Ошибка очистки кэша картинок: ")))
        << out.toStdString();
    EXPECT_EQ(out.count(QLatin1Char('\n')), 1);
    // The file in the folder's place is left alone.
    EXPECT_TRUE(QFileInfo(cache).isFile());
}

} // namespace
} // namespace km
