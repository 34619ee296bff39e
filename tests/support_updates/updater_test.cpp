// The updater against the local HTTPS fixture: the version comparison, every log line of the
// check, the offer, the download with its progress, a signed fake installer started with
// "/SILENT", and each bad input ending in the failure box with nothing run.

#include "support/km_updater.h"

#include "support/crypto_library.h"

#include "tests/support/event_wait.h"
#include "tests/support/https_fixture.h"
#include "tests/support/update_signing.h"
#include "tests/support_updates/support_test_helpers.h"

#include <QFont>
#include <QProgressBar>
#include <QProgressDialog>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextDocument>
#include <QWidget>

#include <gtest/gtest.h>

#include <initializer_list>

#include <sys/stat.h>

using km::Updater;
using km::test::BoxAnswerer;
using km::test::FixtureReply;
using km::test::HttpsFixture;

namespace {

struct VersionCase
{
    const char *current;
    const char *remote;
    bool newer; // whether `remote` is newer than `current`
};

void expect_newer(std::initializer_list<VersionCase> cases)
{
    for (const VersionCase &c : cases) {
        EXPECT_EQ(Updater::is_newer_version(QString::fromLatin1(c.current),
                                            QString::fromLatin1(c.remote)),
                  c.newer)
            << c.current << " -> " << c.remote;
    }
}

} // namespace

TEST(UpdaterVersions, IsNewerVersion)
{
    expect_newer({
        {"3.6.0", "3.6.1", true},
        {"3.6.0", "3.6.0", false},
        {"3.6.1", "3.6.0", false},
        {"3.9.9", "3.10.0", true},
        {"3.6.0", "3.6.0.1", true},
        {"3.6", "3.6.0", true},
        {"3.6.0", "3.6", false},
        {"3.6.0", "4", true},
        {"3.6.0", "3.7.0-beta", false},
        {"3.6.0", " 3 . 07 .0", true},
        {"3.6.0", "+3.6.1", true},
        {"3.6.0", "3..7", false},
        {"3.6.0", "", false},
        {"x", "3.7.0", false},
        {"3.6.0", "-1.0", false},
    });
}

// A part has any number of digits: beyond 64 bits it is still a number, compared exactly.
TEST(UpdaterVersions, PartsOfAnyLengthCompareByTheirDigits)
{
    expect_newer({
        {"3.6.0", "3.6.99999999999999999999", true},
        {"3.6.99999999999999999999", "3.6.0", false},
        {"3.6.99999999999999999998", "3.6.99999999999999999999", true},
        {"3.6.99999999999999999999", "3.6.99999999999999999999", false},
        {"3.6.99999999999999999999", "3.6.100000000000000000000", true},
        {"3.6.000000000000000000000000007", "3.6.8", true},
        {"3.6.8", "3.6.000000000000000000000000007", false},
        {"3.6.0", " 3.6. +000000000000000000000000001 ", true},
        {"3.6.-99999999999999999999", "3.6.-1", true},
        {"3.6.-1", "3.6.-99999999999999999999", false},
        {"3.6.-1", "3.6.0", true},
        {"3.6.-0", "3.6.0", false},
        {"3.6.0", "3.6.-0", false},
        {"3.6.0", "3.6.99999999999999999999x", false},
        {"3.6.0", "3.6.+-1", false},
        {"3.6.0", "3.6.-", false},
    });
}

// libcrypto is opened only for the signature check; when it cannot be, the check throws (the
// update is refused with this text in the box) rather than crashing or passing.
TEST(UpdaterCryptoLibrary, AMissingLibraryOrFunctionIsAnError)
{
    const struct
    {
        const char *soname;
        const char *message; // the start of the error's text
    } cases[] = {
        {"libcrypto-absent.so.0", "библиотека OpenSSL (libcrypto-absent.so.0) не загружена: "
                                  "libcrypto-absent.so.0"},
        {"libc.so.6", "в библиотеке OpenSSL (libc.so.6) нет функции BIO_free"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.soname);
        try {
            km::crypto::open_library(c.soname);
            ADD_FAILURE() << "loaded";
        } catch (const std::runtime_error &e) {
            EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith(QString::fromUtf8(c.message)))
                << e.what();
        }
    }
}

namespace {

class UpdaterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fixture.ok());
        fixture.use_as_server();
        updater.set_exit_for_testing([this] { ++exits; });
        record = temp.filePath(QStringLiteral("installer_ran"));
    }
    QString url(const QString &path) const { return fixture.https_base() + path; }
    // The log lines written from now on.
    QStringList lines_since(int count) const { return km::test::today_log_messages().mid(count); }
    void manifest(const QByteArray &body, int status = 200)
    {
        FixtureReply r;
        r.status = status;
        r.body = body;
        fixture.program(QStringLiteral("/update_kemri.json"), r);
    }
    // A fake installer of exactly 10,000 bytes that notes its arguments, and its signature.
    QByteArray installer() const
    {
        QByteArray script =
            "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + QFile::encodeName(record) + "'\n#";
        script += QByteArray(10000 - script.size() - 1, 'x') + '\n';
        return script;
    }
    void serve_installer(const QByteArray &body, const QByteArray &signature)
    {
        FixtureReply file;
        file.body = body;
        file.body_delay_ms = 300; // the test hooks onto the progress dialog meanwhile
        fixture.program(QStringLiteral("/KM_setup.exe"), file);
        FixtureReply sig;
        sig.body = signature;
        fixture.program(QStringLiteral("/KM_setup.exe.sig"), sig);
    }

    QTemporaryDir temp;
    km::test::ScopedEnv tmpdir{"TMPDIR", temp.path()};
    HttpsFixture fixture;
    QWidget window;
    Updater updater{&window, QStringLiteral("3.6.0"), QStringLiteral("zud"),
                    fixture.https_base() + QStringLiteral("/update_kemri.json")};
    int exits = 0;
    QString record;
};

} // namespace

TEST_F(UpdaterTest, EachLogLineOfTheCheck)
{
    FixtureReply to_http;
    to_http.status = 302;
    to_http.redirect = QStringLiteral("{http}/update_kemri.json");
    fixture.program(QStringLiteral("/to_http.json"), to_http);
    FixtureReply loop;
    loop.status = 302;
    loop.redirect = QStringLiteral("/loop.json");
    fixture.program(QStringLiteral("/loop.json"), loop);
    FixtureReply silent;
    silent.delay_ms = 20000;
    fixture.program(QStringLiteral("/silent.json"), silent);

    const QString status200 = QStringLiteral("UPDATER: HTTP Статус сервера: 200");
    const QString error = QStringLiteral("Ошибка проверки обновлений: ");
    struct Case
    {
        const char *name;
        QByteArray body;
        int status;
        QString path;
        QStringList lines; // after the start line; a line ending in "…" is a prefix
        bool offer;
    };
    const QString no_key = QStringLiteral("UPDATER: ОШИБКА - В JSON нет ключа 'zud'");
    const QString server = QStringLiteral("UPDATER: Версия на сервере: ");
    const QString not_needed = QStringLiteral("UPDATER: Обновление не требуется.");
    const Case cases[] = {
        {"404", "gone", 404, {}, {QStringLiteral("UPDATER: HTTP Статус сервера: 404")}, false},
        {"500", "oops", 500, {}, {QStringLiteral("UPDATER: HTTP Статус сервера: 500")}, false},
        {"not JSON",
         "{oops",
         200,
         {},
         {status200, error + QStringLiteral("ответ сервера не JSON: …")},
         false},
        {"array",
         "[1, 2]",
         200,
         {},
         {status200, error + QStringLiteral("ответ сервера не JSON-объект")},
         false},
        {"no entry", R"({"pvz": {"latest_version": "9.0"}})", 200, {}, {status200, no_key}, false},
        {"empty entry", R"({"zud": {}})", 200, {}, {status200, no_key}, false},
        {"false entry", R"({"zud": false})", 200, {}, {status200, no_key}, false},
        {"entry not an object",
         R"({"zud": "3.7.0"})",
         200,
         {},
         {status200, error + QStringLiteral("…")},
         false},
        {"same",
         R"({"zud": {"latest_version": "3.6.0"}})",
         200,
         {},
         {status200, server + QStringLiteral("3.6.0"), not_needed},
         false},
        {"beta",
         R"({"zud": {"latest_version": "3.7.0-beta"}})",
         200,
         {},
         {status200, server + QStringLiteral("3.7.0-beta"), not_needed},
         false},
        {"newer",
         R"({"zud": {"latest_version": "3.6.1"}})",
         200,
         {},
         {status200, server + QStringLiteral("3.6.1"),
          QStringLiteral("UPDATER: Найдена новая версия, вызываю окно.")},
         true},
        {"version absent",
         R"({"zud": {"download_url": "https://x/y"}})",
         200,
         {},
         {status200, server + QStringLiteral("(нет)"),
          error + QStringLiteral("latest_version отсутствует или не текст")},
         false},
        {"version a number",
         R"({"zud": {"latest_version": 3.7}})",
         200,
         {},
         {status200, server + QStringLiteral("3.7"),
          error + QStringLiteral("latest_version отсутствует или не текст")},
         false},
        {"over 1 MiB",
         "{\"zud\": \"" + QByteArray(1024 * 1024, 'a') + "\"}",
         200,
         {},
         {error + QStringLiteral("ответ сервера больше допустимого (1048576 байт)")},
         false},
        {"redirect to http",
         {},
         0,
         QStringLiteral("/to_http.json"),
         {error + QStringLiteral("перенаправление на небезопасный адрес: …")},
         false},
        {"redirect loop",
         {},
         0,
         QStringLiteral("/loop.json"),
         {error + QStringLiteral("слишком много перенаправлений (больше 5)")},
         false},
        {"silent",
         {},
         0,
         QStringLiteral("/silent.json"),
         {error + QStringLiteral("сервер не отвечает дольше 5 с")},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.path.isEmpty()) {
            manifest(c.body, c.status);
        }
        fixture.clear();
        Updater u(&window, QStringLiteral("3.6.0"), QStringLiteral("zud"),
                  url(c.path.isEmpty() ? QStringLiteral("/update_kemri.json") : c.path));
        const int before = int(km::test::today_log_messages().size());
        BoxAnswerer boxes(QMessageBox::No);
        u.check_for_updates();
        const QStringList got = lines_since(before);
        ASSERT_EQ(got.size(), c.lines.size() + 1) << got.join(QLatin1Char('\n')).toStdString();
        EXPECT_EQ(got[0],
                  QStringLiteral("UPDATER: Запуск проверки. Текущая версия: 3.6.0, Алиас: zud"));
        for (int i = 0; i < c.lines.size(); ++i) {
            const QString &want = c.lines[i];
            if (want.endsWith(QChar(0x2026))) {
                EXPECT_TRUE(got[i + 1].startsWith(want.chopped(1))) << got[i + 1].toStdString();
            } else {
                EXPECT_EQ(got[i + 1], want);
            }
        }
        EXPECT_EQ(boxes.seen.size(), c.offer ? 1u : 0u) << "only the offer is ever shown";
    }

    // The request: the manifest's address with the time, and the browser's User-Agent.
    manifest(R"({"zud": {"latest_version": "3.6.0"}})");
    fixture.clear();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    updater.check_for_updates();
    const auto sent = fixture.requests_for(QStringLiteral("/update_kemri.json"));
    ASSERT_EQ(sent.size(), 1);
    EXPECT_NEAR(sent[0].target.mid(sent[0].target.indexOf("?t=") + 3).toLongLong(), now, 5);
    EXPECT_EQ(sent[0].header("User-Agent"),
              QByteArray("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36"));
}

// The program's check: the GUI thread is free while the request runs (its answer is handled
// only when the event loop takes it up), and an updater that goes (the program closing) ends a
// request still waiting, without a line and without a process left behind.
TEST_F(UpdaterTest, TheProgramsCheckWaitsOffTheGuiThreadAndEndsWithTheUpdater)
{
    manifest(R"({"zud": {"latest_version": "3.6.0"}})");
    const int before = int(km::test::today_log_messages().size());
    updater.start_check();
    EXPECT_EQ(
        lines_since(before),
        QStringList{QStringLiteral("UPDATER: Запуск проверки. Текущая версия: 3.6.0, Алиас: zud")});
    EXPECT_TRUE(km::test::wait_until([&] {
        return lines_since(before).contains(QStringLiteral("UPDATER: Обновление не требуется."));
    }));
    EXPECT_EQ(lines_since(before).size(), 4);

    auto waiting =
        std::make_unique<Updater>(&window, QStringLiteral("3.6.0"), QStringLiteral("zud"),
                                  url(QStringLiteral("/silent.json")));
    const int started = int(km::test::today_log_messages().size());
    waiting->start_check();
    ASSERT_TRUE(km::test::wait_until(
        [&] { return !fixture.requests_for(QStringLiteral("/silent.json")).isEmpty(); }));
    waiting.reset();
    QCoreApplication::processEvents();
    EXPECT_EQ(lines_since(started).size(), 1)
        << lines_since(started).join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(km::test::child_processes(QStringLiteral("kmzd-net")).isEmpty());
}

TEST_F(UpdaterTest, TheOffer)
{
    manifest(R"({"zud": {"latest_version": "3.7.0", "download_url": "https://x/y"}})");
    BoxAnswerer no(QMessageBox::No);
    updater.check_for_updates();
    ASSERT_EQ(no.seen.size(), 1u);
    EXPECT_EQ(no.seen[0].title, QStringLiteral("Доступно обновление"));
    EXPECT_EQ(no.seen[0].text, QStringLiteral("Доступна новая версия: <b>3.7.0</b><br>Ваша "
                                              "версия: 3.6.0<br><br>Что нового:<br>"));
    // The antivirus hint of the Windows edition has no place here.
    EXPECT_EQ(no.seen[0].informative, QStringLiteral("Скачать и установить обновление сейчас?"));
    EXPECT_EQ(fixture.requests_for(QStringLiteral("/y")).size(), 0) << "No: nothing downloaded";
    EXPECT_EQ(exits, 0);
}

// The offer is rich text (the version in bold) that keeps the lines of the notes; what the
// server sends shows as written and adds no markup.
TEST_F(UpdaterTest, TheOfferKeepsItsLinesAndShowsTheServersTextAsWritten)
{
    struct Case
    {
        QString version;
        QString notes;
        QString shown; // the offer as the reader sees it
    };
    const QString head = QStringLiteral("\nВаша версия: 3.6.0\n\nЧто нового:\n");
    const Case cases[] = {
        {QStringLiteral("3.7.0"), QStringLiteral("• Быстрее\n• Тише"),
         QStringLiteral("Доступна новая версия: 3.7.0") + head
             + QStringLiteral("• Быстрее\n• Тише")},
        {QStringLiteral("3.7.0"),
         QStringLiteral("<b>жирно</b> & <a href='x'>ссылка</a>\r\nконец\rещё\n\n"),
         QStringLiteral("Доступна новая версия: 3.7.0") + head
             + QStringLiteral("<b>жирно</b> & <a href='x'>ссылка</a>\nконец\nещё\n\n")},
        {QStringLiteral("3.7.1</b><i>"), QString(),
         QStringLiteral("Доступна новая версия: 3.7.1</b><i>") + head},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.notes.toStdString());
        BoxAnswerer no(QMessageBox::No);
        updater.prompt_update(c.version, std::nullopt, c.notes);
        ASSERT_EQ(no.seen.size(), 1u);
        const QString &text = no.seen[0].text;
        EXPECT_TRUE(Qt::mightBeRichText(text)) << "shown as rich text";
        QTextDocument shown;
        shown.setHtml(text);
        EXPECT_EQ(shown.toPlainText(), c.shown);
        // Only the version is bold, and nothing is a link.
        int bold = 0;
        for (QTextBlock block = shown.begin(); block.isValid(); block = block.next()) {
            for (auto it = block.begin(); !it.atEnd(); ++it) {
                const QTextFragment fragment = it.fragment();
                EXPECT_FALSE(fragment.charFormat().isAnchor()) << fragment.text().toStdString();
                if (fragment.charFormat().fontWeight() == QFont::Bold) {
                    EXPECT_EQ(fragment.text(), c.version);
                    ++bold;
                }
            }
        }
        EXPECT_EQ(bold, 1);
    }
}

TEST_F(UpdaterTest, YesDownloadsWithProgressChecksTheSignatureAndStartsTheInstaller)
{
    if (!km::test::have_test_update_key()) {
        GTEST_SKIP() << "built with a release key: the tests cannot sign installers";
    }
    const QByteArray body = installer();
    ASSERT_EQ(body.size(), 10000);
    serve_installer(body, km::test::sign_update(body));
    manifest("{\"zud\": {\"latest_version\": \"3.7.0\", \"download_url\": \""
             + url(QStringLiteral("/KM_setup.exe")).toUtf8() + "\"}}");

    QList<int> values;
    QTimer hook;
    QObject::connect(&hook, &QTimer::timeout, [&] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (auto *dialog = qobject_cast<QProgressDialog *>(w)) {
                auto *bar = dialog->findChild<QProgressBar *>();
                if (bar != nullptr && !bar->property("km_hooked").toBool()) {
                    bar->setProperty("km_hooked", true);
                    QObject::connect(bar, &QProgressBar::valueChanged, [&](int v) { values << v; });
                    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Обновление Kemri"));
                    EXPECT_EQ(dialog->labelText(), QStringLiteral("Скачивание обновления..."));
                    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
                }
            }
        }
    });
    hook.start(5);
    BoxAnswerer yes(QMessageBox::Yes);
    const int before = int(km::test::today_log_messages().size());
    updater.check_for_updates();

    // One value per piece of 4096 bytes, then the full bar before the check (the dialog's own
    // resets in between left out).
    values.removeIf([](int v) { return v <= 0; });
    EXPECT_EQ(values, (QList<int>{40, 81, 100, 100}));
    EXPECT_EQ(exits, 1);
    // The shell makes the file before printf fills it: wait for the content.
    EXPECT_TRUE(km::test::wait_until(
        [&] { return km::test::read_text(record) == QStringLiteral("/SILENT\n"); }, 30000))
        << km::test::read_text(record).toStdString();
    const auto sent = fixture.requests_for(QStringLiteral("/KM_setup.exe"));
    ASSERT_EQ(sent.size(), 1);
    EXPECT_EQ(sent[0].header("Accept-Encoding"), QByteArray("identity"));

    // The installer lies in this user's private folder, replaced at each download.
    const QString path = updater.installer_path();
    EXPECT_EQ(QFileInfo(path).fileName(), QStringLiteral("KM_update_zud.exe"));
    EXPECT_EQ(km::test::read_text(path).toUtf8(), body);
    struct stat st
    {
    };
    ASSERT_EQ(stat(QFile::encodeName(updater.download_folder()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(lines_since(before).filter(QStringLiteral("CRITICAL")).isEmpty());
}

TEST_F(UpdaterTest, EachBadDownloadGivesTheBoxAndRunsNothing)
{
    const QByteArray body = installer();
    const QByteArray good_sig =
        !km::test::have_test_update_key() ? QByteArray(64, 'x') : km::test::sign_update(body);
    const auto serve = [&](const QString &path, FixtureReply reply, const QByteArray &sig,
                           int sig_status = 200) {
        fixture.program(path, reply);
        FixtureReply s;
        s.status = sig_status;
        s.body = sig;
        fixture.program(path + QStringLiteral(".sig"), s);
    };
    FixtureReply whole;
    whole.body = body;
    FixtureReply truncated = whole;
    truncated.truncate_at = 6000;
    serve(QStringLiteral("/truncated"), truncated, good_sig);
    FixtureReply oversized = whole;
    oversized.content_length = QByteArray("300000000");
    oversized.truncate_at = 100;
    serve(QStringLiteral("/oversized"), oversized, good_sig);
    serve(QStringLiteral("/bad_sig"), whole, km::test::sign_update(body + "tampered"));
    serve(QStringLiteral("/short_sig"), whole, good_sig.left(63));
    serve(QStringLiteral("/no_sig"), whole, "not found", 404);
    FixtureReply page;
    page.status = 404;
    page.body = "<html>Not Found</html>";
    serve(QStringLiteral("/page404"), page, "not found", 404);
    FixtureReply to_http;
    to_http.status = 302;
    to_http.redirect = QStringLiteral("{http}/good");
    serve(QStringLiteral("/to_http"), to_http, good_sig);
    FixtureReply loop;
    loop.status = 301;
    loop.redirect = QStringLiteral("/loop");
    fixture.program(QStringLiteral("/loop"), loop);
    FixtureReply bad_length = whole;
    bad_length.content_length = QByteArray("lots");
    bad_length.no_content_length = false;
    serve(QStringLiteral("/bad_length"), bad_length, good_sig);
    serve(QStringLiteral("/good"), whole, good_sig);

    struct Case
    {
        const char *name;
        std::optional<QString> url;
        QString description; // the start of the error's description
        bool requested;
        bool file_made;
    };
    const QString sig_fails = QStringLiteral("подпись обновления не сходится");
    const Case cases[] = {
        {"truncated", url(QStringLiteral("/truncated")), QString(), true, true},
        {"oversized", url(QStringLiteral("/oversized")),
         QStringLiteral("ответ сервера больше допустимого (268435456 байт)"), true, false},
        {"bad signature", url(QStringLiteral("/bad_sig")), sig_fails, true, true},
        {"short signature", url(QStringLiteral("/short_sig")),
         QStringLiteral("подпись обновления неверной длины"), true, true},
        {"missing signature", url(QStringLiteral("/no_sig")),
         QStringLiteral("подпись обновления не получена (HTTP 404)"), true, true},
        {"404 page", url(QStringLiteral("/page404")), QStringLiteral("подпись обновления не"), true,
         true},
        {"redirect to http", url(QStringLiteral("/to_http")),
         QStringLiteral("перенаправление на небезопасный адрес"), true, false},
        {"redirect loop", url(QStringLiteral("/loop")),
         QStringLiteral("слишком много перенаправлений"), true, false},
        {"not https", fixture.http_base() + QStringLiteral("/good"),
         QStringLiteral("адрес обновления не https: "), false, false},
        {"no address", std::nullopt, QStringLiteral("адрес обновления не https: (нет)"), false,
         false},
        {"length not a number", url(QStringLiteral("/bad_length")), QString(), true, false},
    };
    const QString path = updater.installer_path();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fixture.clear();
        QFile::remove(path);
        const int before = int(km::test::today_log_messages().size());
        BoxAnswerer boxes;
        updater.download_and_install(c.url);
        ASSERT_EQ(boxes.seen.size(), 1u);
        EXPECT_EQ(boxes.seen[0].title, QStringLiteral("Ошибка"));
        const QString prefix = QStringLiteral("Не удалось скачать обновление:\n");
        EXPECT_TRUE(boxes.seen[0].text.startsWith(prefix + c.description))
            << boxes.seen[0].text.toStdString();
        const QStringList lines = lines_since(before);
        ASSERT_EQ(lines.size(), 1);
        EXPECT_EQ(lines[0], QStringLiteral("CRITICAL: Ошибка скачивания или запуска обновления: ")
                                + boxes.seen[0].text.mid(prefix.size()));
        EXPECT_EQ(!fixture.requests().isEmpty(), c.requested);
        EXPECT_EQ(QFile::exists(path), c.file_made);
        for (QWidget *w : QApplication::topLevelWidgets()) {
            EXPECT_FALSE(qobject_cast<QProgressDialog *>(w) && w->isVisible())
                << "the progress dialog closes on a failure";
        }
    }
    EXPECT_FALSE(QFile::exists(record)) << "nothing was run";
    EXPECT_EQ(exits, 0);

    // A build without a release key refuses before any download.
    fixture.clear();
    updater.set_public_key_for_testing(QByteArray());
    BoxAnswerer boxes;
    updater.download_and_install(url(QStringLiteral("/good")));
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].text,
              QStringLiteral("Не удалось скачать обновление:\nв этой сборке нет "
                             "ключа подписи обновлений, установка невозможна"));
    EXPECT_TRUE(fixture.requests().isEmpty());
}

TEST_F(UpdaterTest, ADownloadFolderOthersCouldTouchIsRefused)
{
    const QString folder = updater.download_folder();
    FixtureReply file;
    file.body = "data";
    fixture.program(QStringLiteral("/f"), file);
    const QString target = temp.filePath(QStringLiteral("elsewhere"));
    QDir().mkpath(target);
    const struct
    {
        const char *name;
        std::function<void()> plant;
    } cases[] = {
        {"open to others",
         [&] {
             QDir().mkpath(folder);
             QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                               | QFileDevice::ExeOwner | QFileDevice::ReadOther
                                               | QFileDevice::ExeOther);
         }},
        {"a link", [&] { QFile::link(target, folder); }},
        {"a file",
         [&] {
             QFile f(folder);
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QDir(folder).removeRecursively();
        QFile::remove(folder);
        c.plant();
        BoxAnswerer boxes;
        updater.download_and_install(url(QStringLiteral("/f")));
        ASSERT_EQ(boxes.seen.size(), 1u);
        EXPECT_TRUE(boxes.seen[0].text.contains(QStringLiteral("папка загрузки небезопасна")))
            << boxes.seen[0].text.toStdString();
        EXPECT_TRUE(QDir(target).isEmpty());
    }
}

TEST_F(UpdaterTest, ACancelKeepsThePartialFileAndSaysNothing)
{
    FixtureReply slow;
    slow.body = installer();
    slow.chunk_size = 4096;
    slow.chunk_delay_ms = 400;
    fixture.program(QStringLiteral("/KM_setup.exe"), slow);
    QTimer press_cancel;
    QObject::connect(&press_cancel, &QTimer::timeout, [&] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            auto *dialog = qobject_cast<QProgressDialog *>(w);
            if (dialog != nullptr && dialog->value() > 0 && !dialog->wasCanceled()) {
                dialog->cancel(); // as its Отмена button does
            }
        }
    });
    press_cancel.start(5);
    const int before = int(km::test::today_log_messages().size());
    BoxAnswerer boxes;
    updater.download_and_install(url(QStringLiteral("/KM_setup.exe")));
    EXPECT_TRUE(boxes.seen.empty());
    EXPECT_TRUE(lines_since(before).isEmpty());
    const qint64 kept = QFileInfo(updater.installer_path()).size();
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, 10000);
    EXPECT_TRUE(fixture.requests_for(QStringLiteral("/KM_setup.exe.sig")).isEmpty());
    EXPECT_EQ(exits, 0);
    EXPECT_FALSE(QFile::exists(record));
}
