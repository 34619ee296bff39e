// The real program against the local HTTPS fixture standing in for the maker's server, driven
// by mouse and keys: the support button's request reaches the server; the update offer comes
// 2 s after start, Yes runs a signed installer with "/SILENT" and the program ends with 0; a
// tampered installer gives the failure box and the program runs on.

#include "tests/e2e/e2e_support.h"
#include "tests/support/https_fixture.h"
#include "tests/support/required_tools.h"
#include "tests/support/test_env.h"
#include "tests/support/update_signing.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTime>

#include <gtest/gtest.h>

namespace {

using km::e2e::wait_until;
using km::test::FixtureReply;

// Each test programs the replies of a local HTTPS fixture, starts the program against it and works
// its windows with xdotool. Results are read from outside the process: its log, the requests that
// reached the fixture, the file a stand-alone installer script writes, the window titles and the
// exit code. Replies have to be in place before start(), because the program makes its update
// check by itself soon after launch. SetUp() chooses the path of the script's file, installer()
// builds the script around that path, and the tests look there to learn whether the script ran.
const QString WINDOW_TITLE = QStringLiteral("Kemri_ZUD 3.6.0");

// Reads the file again on each call, so it can be polled while the program is still writing.
// Unlike a list of bare messages, the lines keep their time stamps, which logged_at() needs.
QStringList log_lines()
{
    const QString path = km::test::data_file(
        QStringLiteral("log_") + QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"))
        + QStringLiteral(".log"));
    QStringList out;
    for (const QString &line : km::test::read_text(path).split(QStringLiteral("\r\n"))) {
        // In "[12:34:56.789] text" the stamp fills positions 1 to 12, "] " stands at 13 and the
        // message begins at 15. Lines of another shape, such as the further rows of a multi-line
        // block, are dropped.
        if (line.startsWith(QLatin1Char('[')) && line.indexOf(QStringLiteral("] ")) == 13) {
            out << line;
        }
    }
    return out;
}

// The time stamp of the first log line whose message starts with `prefix`.
std::optional<QTime> logged_at(const QString &prefix)
{
    for (const QString &line : log_lines()) {
        if (line.mid(15).startsWith(prefix)) {
            return QTime::fromString(line.mid(1, 12), QStringLiteral("HH:mm:ss.zzz"));
        }
    }
    return std::nullopt;
}

class SupportEndToEnd : public testing::Test
{
protected:
    void SetUp() override
    {
        KM_REQUIRE_PROGRAM("xdotool");
        KM_START_DISPLAY(display_, 1366, 768);
        ASSERT_TRUE(fixture_.ok());
        ASSERT_TRUE(runtime_.isValid() && temp_.isValid());
        QDir().mkpath(km::test::data_folder());
        km::e2e::write_settings(km::test::data_file(QStringLiteral("settings.ini")),
                                {{QStringLiteral("telegram_nick"), QStringLiteral("@pvz_test")}});
        record_ = temp_.filePath(QStringLiteral("installer_ran"));
    }
    void TearDown() override
    {
        if (program_.state() != QProcess::NotRunning) {
            program_.kill();
            program_.waitForFinished(10000);
        }
    }

    void start()
    {
        QProcessEnvironment env = km::e2e::program_environment(
            display_->name(), km::test::programdata_root(), runtime_.path());
        env.insert(QStringLiteral("TMPDIR"), temp_.path());
        env.insert(QStringLiteral("KEMRI_SERVER_BASE"), fixture_.https_base());
        env.insert(QStringLiteral("KEMRI_TEST_CA_FILE"), km::test::HttpsFixture::ca_file());
        program_.setProcessEnvironment(env);
        program_.setProcessChannelMode(QProcess::MergedChannels);
        program_.start(QStringLiteral(KMZD_PATH), {});
    }
    std::optional<QByteArray> xdotool(const QStringList &args) const
    {
        return km::e2e::run_tool(QStringLiteral("xdotool"), args, display_->name());
    }
    // The first visible window named `name`, waited for.
    std::optional<quint64> window(const QString &name, int timeout_ms = 30000) const
    {
        QList<quint64> found;
        if (!wait_until(
                [&] {
                    found = km::e2e::find_windows(display_->name(), name);
                    return !found.isEmpty();
                },
                timeout_ms)) {
            return std::nullopt;
        }
        return found.first();
    }
    bool click(quint64 win, int x, int y) const
    {
        return xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"),
                        QString::number(win), QString::number(x), QString::number(y),
                        QStringLiteral("click"), QStringLiteral("1")})
            .has_value();
    }
    bool key_in(quint64 win, const QString &key) const
    {
        return km::e2e::focus_window(display_->name(), win)
               && xdotool({QStringLiteral("key"), key});
    }
    // A picture of the screen once the window `shown` is mapped and has had time to paint
    // (xdotool waits for it to be visible; the settle is for the first paint only).
    void screenshot(const char *name, const QString &shown) const
    {
        EXPECT_TRUE(xdotool({QStringLiteral("search"), QStringLiteral("--sync"),
                             QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                             QLatin1Char('^') + shown + QLatin1Char('$')}));
        QElapsedTimer settle;
        settle.start();
        wait_until([&] { return settle.elapsed() > 300; }, 1000);
        EXPECT_TRUE(km::e2e::save_screenshot(display_->name(), QStringLiteral(SCREENSHOT_DIR "/")
                                                                   + QLatin1String(name)));
    }
    void offer_update(const QByteArray &installer, const QByteArray &signature)
    {
        FixtureReply file;
        file.body = installer;
        fixture_.program(QStringLiteral("/KM_setup.exe"), file);
        FixtureReply sig;
        sig.body = signature;
        fixture_.program(QStringLiteral("/KM_setup.exe.sig"), sig);
        FixtureReply manifest;
        manifest.body = "{\"zud\": {\"latest_version\": \"3.7.0\", \"release_notes\": "
                        "\"• Быстрее печать\\n• <b>Тише</b> вентилятор\", "
                        "\"download_url\": \""
                        + fixture_.https_base().toUtf8() + "/KM_setup.exe\"}}";
        fixture_.program(QStringLiteral("/update_kemri.json"), manifest);
    }
    QByteArray installer() const
    {
        return "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + QFile::encodeName(record_) + "'\n";
    }

    std::unique_ptr<km::test::VirtualDisplay> display_;
    km::test::HttpsFixture fixture_;
    QTemporaryDir runtime_;
    QTemporaryDir temp_;
    QString record_;
    QProcess program_;
};

TEST_F(SupportEndToEnd, TheSupportButtonsRequestArrives)
{
    fixture_.program(QStringLiteral("/api-lic/report_error"), FixtureReply{});
    start();
    const auto main_window = window(WINDOW_TITLE);
    ASSERT_TRUE(main_window) << program_.readAll().toStdString();
    // No update manifest is programmed in this test, so the check ends with 404. Waiting for that
    // keeps the check from overlapping the clicks below.
    ASSERT_TRUE(wait_until(
        [] { return logged_at(QStringLiteral("UPDATER: HTTP Статус сервера: 404")).has_value(); }));

    // The support button, bottom left in the window.
    const auto size = km::e2e::window_size(display_->name(), *main_window);
    ASSERT_TRUE(size);
    // The button is located from the bottom edge: in a window 600 high the click goes to (25,
    // 580).
    ASSERT_TRUE(click(*main_window, 25, size->height() - 20));
    const auto dialog = window(QStringLiteral("Техподдержка"));
    ASSERT_TRUE(dialog) << "the support dialog did not open";
    // The description box is the second stop of the focus chain, after the instructions button.
    ASSERT_TRUE(key_in(*dialog, QStringLiteral("Tab")));
    ASSERT_TRUE(xdotool({QStringLiteral("type"), QStringLiteral("The printer stays silent")}));
    screenshot("support_dialog.png", QStringLiteral("Техподдержка"));
    const auto dialog_size = km::e2e::window_size(display_->name(), *dialog);
    ASSERT_TRUE(dialog_size);
    // The send button lies in the left half of the bottom row: a 400x300 dialog is clicked at
    // (100, 275).
    ASSERT_TRUE(click(*dialog, dialog_size->width() / 4, dialog_size->height() - 25));

    const auto sent = fixture_.wait_for_request(QStringLiteral("/api-lic/report_error"));
    ASSERT_TRUE(sent) << "the request did not reach the server";
    EXPECT_EQ(sent->method, QByteArray("POST"));
    // The blank line before and the line break after the text pin down the whole form field, so a
    // cut or extended description would not match.
    EXPECT_TRUE(sent->body.contains("\r\n\r\nThe printer stays silent\r\n"));
    EXPECT_TRUE(sent->body.contains("name=\"app_name\"\r\n\r\nZUD\r\n"));
    EXPECT_TRUE(sent->body.contains("filename=\"debug_@pvz_test_"));
    EXPECT_TRUE(sent->body.contains("=== ЗАПУСК ПРОГРАММЫ ===")) << "the day's log went along";

    const auto done = window(QStringLiteral("Готово"));
    ASSERT_TRUE(done);
    screenshot("support_sent.png", QStringLiteral("Готово"));
    ASSERT_TRUE(key_in(*done, QStringLiteral("Return")));
    ASSERT_TRUE(wait_until([&] {
        return km::e2e::find_windows(display_->name(), QStringLiteral("Техподдержка")).isEmpty();
    }));
    ASSERT_TRUE(km::e2e::request_close(display_->name(), *main_window));
    ASSERT_TRUE(program_.waitForFinished(15000));
    EXPECT_EQ(program_.exitCode(), 0);
}

TEST_F(SupportEndToEnd, YesRunsTheSignedInstallerAndTheProgramEnds)
{
    if (!km::test::have_test_update_key()) {
        KM_SKIP_OR_FAIL_UNDER_CI("built with a release key: the tests cannot sign installers");
    }
    // Both calls give the same bytes, because record_ does not change in between; the signature
    // therefore fits what is served.
    offer_update(installer(), km::test::sign_update(installer()));
    start();
    const auto offer = window(QStringLiteral("Доступно обновление"));
    ASSERT_TRUE(offer) << program_.readAll().toStdString();
    const auto started = logged_at(QStringLiteral("=== ЗАПУСК ПРОГРАММЫ ==="));
    const auto checked = logged_at(QStringLiteral("UPDATER: Запуск проверки."));
    ASSERT_TRUE(started && checked);
    // Both times come from the log, so polling delays here do not distort the result: 12:00:00.100
    // and 12:00:02.150 give 2050 ms.
    EXPECT_GE(started->msecsTo(*checked), 2000) << "the check waits 2 s after start";
    screenshot("update_offer.png", QStringLiteral("Доступно обновление"));
    ASSERT_TRUE(key_in(*offer, QStringLiteral("Return"))); // Yes is the default button

    // No close request is sent: the program has to end by itself once the installer is launched.
    ASSERT_TRUE(program_.waitForFinished(60000)) << "the program did not end";
    EXPECT_EQ(program_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program_.exitCode(), 0);
    // The shell makes the file before printf fills it: wait for the content.
    EXPECT_TRUE(wait_until([&] {
        // The comparison is exact, so an extra argument would fail it too. The script is a
        // separate process and may finish after the program has ended.
        return km::test::read_text(record_) == QStringLiteral("/SILENT\n");
    })) << km::test::read_text(record_).toStdString();
}

TEST_F(SupportEndToEnd, ATamperedInstallerGivesTheBoxAndTheProgramRunsOn)
{
    const QByteArray good = installer();
    // The original script comes first and would still write its file, so running the altered one
    // could not go unnoticed.
    const QByteArray tampered = good + "rm -rf \"$HOME\"\n";
    // With the test key the signature is genuine but belongs to other bytes; without it, 64 filler
    // bytes are served. Both must be refused, so this test needs no skip.
    offer_update(tampered, km::test::have_test_update_key() ? km::test::sign_update(good)
                                                            : QByteArray(64, 'x'));
    start();
    const auto offer = window(QStringLiteral("Доступно обновление"));
    ASSERT_TRUE(offer) << program_.readAll().toStdString();
    ASSERT_TRUE(key_in(*offer, QStringLiteral("Return")));
    const auto failure = window(QStringLiteral("Ошибка"));
    ASSERT_TRUE(failure) << "no failure box";
    screenshot("update_tampered.png", QStringLiteral("Ошибка"));
    ASSERT_TRUE(key_in(*failure, QStringLiteral("Return")));

    // The failure box alone does not tell a failed download from a bad signature; the end of this
    // log line does.
    ASSERT_TRUE(wait_until([] {
        return logged_at(QStringLiteral("CRITICAL: Ошибка скачивания или запуска обновления: "
                                        "подпись обновления не сходится"))
            .has_value();
    }));
    EXPECT_EQ(program_.state(), QProcess::Running) << "the program runs on";
    EXPECT_FALSE(QFile::exists(record_)) << "nothing was run";
    // The check and the download went through the network process: neither TLS nor Qt Network
    // was ever loaded into the program. Nor was libdw, which only a crash report's trace needs.
    const QString maps =
        km::test::read_text(QStringLiteral("/proc/%1/maps").arg(program_.processId()));
    // An unreadable map would be empty and let the three checks for absent libraries pass without
    // proving anything. The map has to be read while the process is alive.
    ASSERT_FALSE(maps.isEmpty());
    EXPECT_FALSE(maps.contains(QStringLiteral("libssl.so")));
    EXPECT_FALSE(maps.contains(QStringLiteral("libQt6Network.so")));
    EXPECT_FALSE(maps.contains(QStringLiteral("libdw")));
    const auto main_window = window(WINDOW_TITLE);
    ASSERT_TRUE(main_window);
    ASSERT_TRUE(km::e2e::request_close(display_->name(), *main_window));
    ASSERT_TRUE(program_.waitForFinished(15000));
    EXPECT_EQ(program_.exitCode(), 0);
}

} // namespace
