// The support-request dialog: its first look, the four remote-help states with the ID thread,
// the instructions button, the choice of the log file, and the upload against the local HTTPS
// fixture: the form byte for byte, the success texts, and each box with the typed text kept.

#include "support/error_report.h"

#include "foundation/app_paths.h"
#include "foundation/km_net.h"
#include "foundation/themes.h"
#include "schema/settings_schema.h"
#include "tests/support/contrast.h"
#include "tests/support/event_wait.h"
#include "tests/support/https_fixture.h"
#include "tests/support_updates/support_test_helpers.h"

#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QPalette>
#include <QStyle>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimeEdit>
#include <QTimer>

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

using namespace km;
using km::platform::CapturedRun;
using km::platform::ElevatedRun;
using km::test::BoxAnswerer;
using km::test::FixtureReply;
using km::test::HttpsFixture;

namespace {

// A client whose ID query waits until the test lets it answer, one answer per release.
class GatedProcesses final : public platform::Processes
{
public:
    // Blocks the calling thread until answer() has queued an output or the cancel flag is set. The
    // query is counted on entry, so one that is still waiting, or that ends cancelled, counts too.
    CapturedRun run_captured(const QString &,
                             const QStringList &,
                             int,
                             const std::atomic<bool> *cancel) override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ++queries_;
        // The queue is looked at before the flag, so an output that is already waiting is handed
        // out even to a query that has been cancelled.
        while (answers_.empty()) {
            if (cancel != nullptr && cancel->load()) {
                return {true, true, {}};
            }
            // Setting an atomic flag does not wake a condition variable. The 20 ms limit makes the
            // loop come round and look at cancel again, and without it a cancelled query without
            // an answer could wait for ever.
            ready_.wait_for(lock, std::chrono::milliseconds(20));
        }
        const QByteArray out = answers_.front();
        answers_.pop_front();
        return {true, false, out};
    }
    // Never waits: it records the arguments and returns the preset elevated_answer, so a test can
    // count the calls and read back the password that was passed.
    ElevatedRun run_elevated(const QString &, const QStringList &arguments, int) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        elevated_args_.append(arguments);
        return elevated_answer;
    }
    // May be called before the query has started, since the output stays queued until a query
    // takes it. With several queries waiting, all wake, one takes the output, and the others find
    // the queue empty and wait on.
    void answer(const QByteArray &output)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        answers_.push_back(output);
        ready_.notify_all();
    }
    int queries() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return queries_;
    }
    // Returns a copy made under the lock, so the caller can index into it while other threads go
    // on using this object.
    QList<QStringList> elevated_args() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return elevated_args_;
    }
    // What run_elevated() returns. The default is an exit with code 0; a test that wants another
    // outcome sets it before the click that leads to the call.
    ElevatedRun elevated_answer{ElevatedRun::Outcome::Exited, 0, QString()};

private:
    // Guards the queue, the counter and the recorded arguments, which the test thread and the
    // query threads share. It is mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<QByteArray> answers_;
    int queries_ = 0;
    QList<QStringList> elevated_args_;
};

// Holds one dialog at a time together with what it depends on. The dialog gets a raw pointer to
// client, and client is built on places and processes, so these are declared before it and outlive
// it.
class SupportDialog : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The clock is installed before a dialog exists, so the time and date a dialog takes from
        // the program's clock are those of the fixture.
        clock.install();
        places.extra_exes = {
            test::write_script(bin.filePath(QStringLiteral("rustdesk")), QStringLiteral("exit 0"))};
        client = std::make_unique<rustdesk::RustDeskClient>(places, processes);
    }
    // Destroys the dialog while the other members still exist. Left to the member destructors,
    // opened would go first, although the dialog's URL opener still refers to it.
    void TearDown() override { dialog.reset(); }

    // Builds a new dialog and then destroys the previous one, so widget pointers taken from the
    // earlier dialog dangle after a second call. The clock, the client and processes carry over,
    // including the query count and recorded arguments.
    ErrorReportDialog &make()
    {
        dialog = std::make_unique<ErrorReportDialog>(
            [](const QString &name) { return test::data_file(name); }, nullptr,
            QStringLiteral("ZUD"), client.get());
        // Links are collected in opened instead of being handed to a browser, which lets the tests
        // compare the addresses.
        dialog->set_url_opener([this](const QUrl &url) { opened << url; });
        return *dialog;
    }
    // Finds a widget by its object name in the current dialog. A missing one is a non-fatal
    // failure and yields null, so a caller that dereferences the result at once would crash right
    // after the message.
    template<typename T> T *child(const char *name) const
    {
        T *w = dialog->findChild<T *>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    QString info() const { return child<QLabel>("remote_info")->text(); }

    test::FakeClock clock{QDateTime(QDate(2026, 3, 5), QTime(10, 11, 12))};
    QTemporaryDir bin;
    rustdesk::ClientPlaces places;
    GatedProcesses processes;
    std::unique_ptr<rustdesk::RustDeskClient> client;
    std::unique_ptr<ErrorReportDialog> dialog;
    QList<QUrl> opened;
};

} // namespace

TEST_F(SupportDialog, AFreshDialog)
{
    make();
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Техподдержка"));
    EXPECT_EQ(child<QPushButton>("help_btn")->text(), QString::fromUtf8(HELP_BTN_TEXT));
    EXPECT_TRUE(child<QTextEdit>("desc_input")->toPlainText().isEmpty());
    EXPECT_EQ(child<QTimeEdit>("time_input")->text(), QStringLiteral("10:11:12"));
    EXPECT_TRUE(child<QLineEdit>("barcode_input")->text().isEmpty());
    EXPECT_EQ(child<QLineEdit>("barcode_input")->placeholderText(),
              QStringLiteral("Например: 123456789"));
    EXPECT_FALSE(child<QCheckBox>("remote_check")->isChecked());
    EXPECT_TRUE(child<QLabel>("remote_info")->isHidden());
    EXPECT_TRUE(child<QCheckBox>("password_check")->isHidden());
    EXPECT_EQ(child<QLabel>("warning")->text(),
              QStringLiteral("Мы поможем бесплатно, если проблема связана с работой программы "
                             "Kemri. Если помощь не касается программы (например, повторная "
                             "настройка принтера, системы, драйверов или другого оборудования), "
                             "она платная: от 500 руб. за подключение. Точную стоимость мы "
                             "сообщим заранее, до начала работы."))
        << "this system is named as the autostart box names it, not Windows";
    EXPECT_EQ(child<QPushButton>("send_btn")->text(), QStringLiteral("Понятно, отправить"));
    EXPECT_EQ(child<QPushButton>("cancel_btn")->text(), QStringLiteral("Отмена"));
    EXPECT_EQ(dialog->id_thread(), nullptr);
}

TEST_F(SupportDialog, RemoteHelpStatesWithTheIdThread)
{
    make();
    auto *remote = child<QCheckBox>("remote_check");
    auto *password = child<QCheckBox>("password_check");

    // Querying, then ID shown.
    remote->setChecked(true);
    // No events are processed between the tick and this check, so the text must be set within the
    // toggle itself. The query cannot overtake it, because no answer has been queued yet.
    EXPECT_EQ(info(), QStringLiteral("Определяю номер рабочего места..."));
    EXPECT_FALSE(child<QLabel>("remote_info")->isHidden());
    EXPECT_TRUE(password->isHidden());
    ASSERT_NE(dialog->id_thread(), nullptr);
    processes.answer("123456789");
    ASSERT_TRUE(test::wait_until([&] { return !password->isHidden(); }, 30000));
    // The client's plain 123456789 is shown in groups of three digits.
    EXPECT_EQ(info(),
              QStringLiteral("Номер рабочего места: <b>123 456 789</b> (определён автоматически)"));

    // Off: both hidden, the password box unticked; ticking again shows the stored ID at once.
    password->setChecked(true);
    remote->setChecked(false);
    EXPECT_TRUE(child<QLabel>("remote_info")->isHidden());
    EXPECT_TRUE(password->isHidden());
    EXPECT_FALSE(password->isChecked());
    RustDeskIdThread *first = dialog->id_thread();
    remote->setChecked(true);
    // The same thread pointer and a count still at 1 together show that the stored ID was reused
    // and no second query was started.
    EXPECT_EQ(dialog->id_thread(), first);
    EXPECT_EQ(processes.queries(), 1);
    EXPECT_FALSE(password->isHidden());
}

TEST_F(SupportDialog, NotFoundShowsTheDownloadLinkAndAskingAgainQueriesAgain)
{
    make();
    auto *remote = child<QCheckBox>("remote_check");
    remote->setChecked(true);
    // An output without an ID in it leads to the same notice as a client that is not there.
    processes.answer("no id");
    ASSERT_TRUE(
        test::wait_until([&] { return info().contains(QStringLiteral("не найдена")); }, 30000));
    const QString link = net::SUPPORT_DOWNLOAD_URL.text();
    EXPECT_EQ(link, QStringLiteral("https://127.0.0.1:1/")) << "the tests' closed port";
    EXPECT_EQ(info(), QStringLiteral("Программа «Техподдержка Kemri» не найдена. Скачайте и "
                                     "установите её с <a href='")
                          + link
                          + QStringLiteral("'>нашего сайта</a>, затем откройте это окно снова. "
                                           "Запрос можно отправить и без неё."));
    EXPECT_TRUE(child<QCheckBox>("password_check")->isHidden());
    // Emitting the signal by hand stands in for a click on the link in the label, which would need
    // a shown window and the link's position.
    emit child<QLabel>("remote_info")->linkActivated(link);
    EXPECT_EQ(opened, QList<QUrl>{QUrl(link)});

    // No ID was stored, so ticking the box again starts a new query, which brings the count to 2.
    // After a successful query the count would have stayed at 1.
    remote->setChecked(false);
    remote->setChecked(true);
    EXPECT_EQ(info(), QStringLiteral("Определяю номер рабочего места..."));
    processes.answer("555 666 777");
    ASSERT_TRUE(
        test::wait_until([&] { return info().contains(QStringLiteral("555 666 777")); }, 30000));
    EXPECT_EQ(processes.queries(), 2);
}

// The download link reads on the dialog in every theme: the link's own pixels, found as those
// that change when links take the dialog's background colour, against what lies behind them.
TEST_F(SupportDialog, TheDownloadLinkReadsInEveryTheme)
{
    struct ThemeCase
    {
        const char *theme;
    };
    const ThemeCase themes[] = {{THEME_DARK}, {THEME_LIGHT}, {THEME_WILDBERRIES}, {THEME_OZON}};
    for (const ThemeCase &c : themes) {
        SCOPED_TRACE(c.theme);
        {
            auto s = open_settings();
            s->setValue(settings::current_theme.key(), QString::fromUtf8(c.theme));
            s->sync();
        }
        apply_app_theme(*qApp);
        make();
        dialog->show();
        child<QCheckBox>("remote_check")->setChecked(true);
        processes.answer("no id");
        ASSERT_TRUE(
            test::wait_until([&] { return info().contains(QStringLiteral("<a href")); }, 30000));
        auto *label = child<QLabel>("remote_info");
        const QImage drawn = dialog->grab().toImage();
        // A rich text takes the application's link colour when it is set.
        QPalette hidden = QApplication::palette();
        hidden.setColor(QPalette::Link, dialog->palette().color(QPalette::Window));
        QApplication::setPalette(hidden);
        const QString text = label->text();
        label->setText(QString());
        label->setText(text);
        const QImage without = dialog->grab().toImage();
        EXPECT_NE(drawn, without) << "the link is drawn in the palette's link colour";
        EXPECT_GE(test::drawn_text_contrast(drawn, without), 4.5);
        dialog.reset();
    }
    qApp->setStyleSheet(QString());
    QApplication::setPalette(QApplication::style()->standardPalette());
}

TEST_F(SupportDialog, ResultsArrivingLateOrOutOfTurn)
{
    make();
    auto *remote = child<QCheckBox>("remote_check");
    // A result that comes while the box is off is kept and changes nothing on screen.
    remote->setChecked(true);
    // Unticked while the query still waits, so its result is bound to arrive with the box off.
    remote->setChecked(false);
    processes.answer("111222333");
    ASSERT_TRUE(test::wait_until(
        [&] { return dialog->rustdesk_id() == QStringLiteral("111222333"); }, 30000));
    EXPECT_TRUE(child<QLabel>("remote_info")->isHidden());
    // The hidden label keeps its querying text. The stored ID is put into it by the next tick,
    // which is checked below without waiting.
    EXPECT_EQ(info(), QStringLiteral("Определяю номер рабочего места..."));
    remote->setChecked(true);
    EXPECT_TRUE(info().contains(QStringLiteral("111 222 333")));
    EXPECT_EQ(processes.queries(), 1);

    // Tick, untick and tick before the first query reports: two threads, the last result wins.
    make();
    // The new dialog has its own widgets, so the box must be looked up again; the pointer in
    // remote belongs to the dialog that make() just destroyed.
    auto *again = child<QCheckBox>("remote_check");
    again->setChecked(true);
    RustDeskIdThread *first = dialog->id_thread();
    again->setChecked(false);
    again->setChecked(true);
    // Since nothing has been stored yet, the second tick cannot reuse a result and starts another
    // thread beside the first.
    ASSERT_NE(dialog->id_thread(), first);
    // Either thread may take either output, as it depends on which one gets the lock first. That
    // is why the checks below accept both IDs and ask only that the shown one matches the stored
    // one.
    processes.answer("100000001");
    processes.answer("200000002");
    ASSERT_TRUE(test::wait_until(
        [&] { return first->isFinished() && dialog->id_thread()->isFinished(); }, 30000));
    // A finished thread does not mean that its result has reached the dialog, as that is delivered
    // through the event loop. This waits for an ID to appear, and the processEvents() after it
    // delivers what is still queued.
    ASSERT_TRUE(test::wait_until([&] { return info().contains(QStringLiteral("<b>")); }, 30000));
    QCoreApplication::processEvents();
    EXPECT_TRUE(dialog->rustdesk_id() == QStringLiteral("100000001")
                || dialog->rustdesk_id() == QStringLiteral("200000002"));
    EXPECT_TRUE(info().contains(rustdesk::format_id(dialog->rustdesk_id())));
}

TEST_F(SupportDialog, ClosingNeverWaitsAndTheDialogEndsItsQueries)
{
    make();
    child<QCheckBox>("remote_check")->setChecked(true);
    // A QPointer turns null when its object is deleted, so it can be asked about a thread or
    // dialog that may be gone, where a raw pointer would dangle.
    QPointer<RustDeskIdThread> thread = dialog->id_thread();
    dialog->reject();
    // Rejecting the dialog returns at once and leaves the unanswered query running.
    EXPECT_TRUE(thread->isRunning());
    // Handed back to the caller: deleted only once its query has ended, which the
    // destruction of the dialog brings about itself.
    ErrorReportDialog *raw = dialog.release();
    QPointer<ErrorReportDialog> alive(raw);
    raw->delete_when_idle();
    QCoreApplication::processEvents();
    // The query has no answer yet, so the dialog must have survived the round of events before
    // this check.
    EXPECT_FALSE(alive.isNull());
    processes.answer("123456");
    ASSERT_TRUE(test::wait_until(
        [&] {
            // Outside a running event loop, processEvents() leaves deferred deletions pending, so
            // they are sent explicitly. Otherwise alive might never turn null and the wait would
            // run to its limit.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return alive.isNull();
        },
        30000));

    make();
    child<QCheckBox>("remote_check")->setChecked(true);
    thread = dialog->id_thread();
    dialog.reset(); // never answered: the destructor cancels the query and waits
    EXPECT_TRUE(thread.isNull());
}

TEST_F(SupportDialog, TheInstructionsButtonComesBackAfterFiveSeconds)
{
    make();
    auto *help = child<QPushButton>("help_btn");
    // The timer is found by its object name like a widget, so renaming it in the dialog breaks
    // this test.
    auto *timer = child<QTimer>("help_reset_timer");
    help->click();
    EXPECT_EQ(opened, QList<QUrl>{net::INSTRUCTIONS_URL.url()});
    EXPECT_EQ(opened.value(0).path(), QStringLiteral("/instructions/"));
    EXPECT_FALSE(help->isEnabled());
    EXPECT_EQ(help->text(), QStringLiteral("Инструкции открыты в браузере"));
    EXPECT_TRUE(timer->isActive());
    EXPECT_TRUE(timer->isSingleShot());
    EXPECT_EQ(timer->interval(), 5000);
    dialog->reject(); // also when the dialog was closed meanwhile
    // A QTimer runs on the system's time and not on the FakeClock, so this wait takes the full
    // five seconds. The 20000 is only the upper limit.
    ASSERT_TRUE(test::wait_until([&] { return help->isEnabled(); }, 20000));
    EXPECT_EQ(help->text(), QString::fromUtf8(HELP_BTN_TEXT));
}

TEST_F(SupportDialog, TheLogFileIsLookedForUnderItsThreeNames)
{
    make();
    const QString day = QStringLiteral("2026-03-05");
    EXPECT_EQ(dialog->find_log_file(day), std::nullopt);
    // Listed from the weakest name to the strongest. The files pile up as the loop goes on: the
    // second round finds two of them and the third finds three, and each time the newest must be
    // chosen.
    const QStringList names = {QStringLiteral("debug_2026-03-05.log"),
                               QStringLiteral("2026-03-05.log"),
                               QStringLiteral("log_2026-03-05.log")};
    QDir().mkpath(test::data_folder());
    for (const QString &name : names) { // each later one wins over those before
        QFile f(test::data_file(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // An empty file is enough, because the search goes by name alone here.
        f.close();
        EXPECT_EQ(dialog->find_log_file(day), test::data_file(name));
    }
    // All three files of the 5th exist by now, so this shows that the search does not fall back to
    // another day's log.
    EXPECT_EQ(dialog->find_log_file(QStringLiteral("2026-03-04")), std::nullopt);
}

namespace {

// One part of a form. filename is nullopt when the part's header has none, which differs from an
// empty file name.
struct Field
{
    QByteArray name;
    std::optional<QByteArray> filename;
    QByteArray data;
};

// The parts of a multipart body (the test's reading, independent of the writer).
QList<Field> parse_form(const QByteArray &body, const QByteArray &content_type)
{
    // The 9 is the length of "boundary=". In the body, each delimiter is the boundary with two
    // dashes before it.
    const QByteArray boundary = "--" + content_type.mid(content_type.indexOf("boundary=") + 9);
    QList<Field> out;
    QList<QByteArray> chunks;
    int at = body.indexOf(boundary);
    while (at >= 0) {
        const int start = at + boundary.size();
        const int next = body.indexOf("\r\n" + boundary, start);
        // The closing delimiter has no other one after it, so the search fails there and the loop
        // ends without adding a part.
        if (next < 0) {
            break;
        }
        // Skips the line break after the delimiter. With boundary X, the body
        // "--X\r\nA\r\n\r\nB\r\n--X--" gives start 3 and next 11, so the six bytes from 5 on are
        // taken: A, the blank line and B.
        chunks << body.mid(start + 2, next - start - 2);
        at = next + 2;
    }
    for (const QByteArray &chunk : chunks) {
        // The first blank line ends the part's header, so blank lines within the data stay in the
        // data.
        const int split = chunk.indexOf("\r\n\r\n");
        const QByteArray head = chunk.left(split);
        Field f;
        // Finds the first name=" in the header. The text filename=" contains the same characters,
        // so this relies on the name standing before the file name.
        f.name = head.mid(head.indexOf("name=\"") + 6);
        f.name = f.name.left(f.name.indexOf('"'));
        const int fn = head.indexOf("filename=\"");
        if (fn >= 0) {
            f.filename = head.mid(fn + 10);
            f.filename = f.filename->left(f.filename->indexOf('"'));
        }
        f.data = chunk.mid(split + 4);
        out << f;
    }
    return out;
}

// Returns the data of the first part with this name. A missing part is recorded as a failure and
// read as empty, so the comparisons after it still run.
QByteArray field(const QList<Field> &fields, const char *name)
{
    for (const Field &f : fields) {
        if (f.name == name) {
            return f.data;
        }
    }
    ADD_FAILURE() << "no part " << name;
    return {};
}

// Adds the local HTTPS server to the dialog's fixture. The server is a member of this derived
// class and so is destroyed before the base's members, but TearDown() has already ended the dialog
// by then.
class SupportUpload : public SupportDialog
{
protected:
    void SetUp() override
    {
        SupportDialog::SetUp();
        // A fatal failure in SetUp() makes GoogleTest skip the test body, so no upload is tried
        // without a server.
        ASSERT_TRUE(fixture.ok());
        fixture.use_as_server();
        fixture.program(QStringLiteral("/api-lic/report_error"), FixtureReply{});
    }
    void describe(const QString &text) { child<QTextEdit>("desc_input")->setPlainText(text); }
    // Ticks remote help and waits for the ID (or the notice).
    void remote_help(const QByteArray &client_output)
    {
        child<QCheckBox>("remote_check")->setChecked(true);
        processes.answer(client_output);
        // In a helper, ASSERT_TRUE returns from the helper and not from the test. The
        // processEvents() after it delivers the result that the finished thread has posted to the
        // dialog.
        ASSERT_TRUE(test::wait_until([&] { return dialog->id_thread()->isFinished(); }, 30000));
        QCoreApplication::processEvents();
    }
    // Expects exactly one upload. value(0) gives an empty request when there is none, so the test
    // reports wrong contents instead of reading past the list.
    test::RecordedRequest the_request()
    {
        const auto sent = fixture.requests_for(QStringLiteral("/api-lic/report_error"));
        EXPECT_EQ(sent.size(), 1);
        return sent.value(0);
    }
    HttpsFixture fixture;
};

} // namespace

TEST_F(SupportUpload, TheFormByteForByte)
{
    {
        // The inner scope matters: QSettings writes its file when it is destroyed, so the nick is
        // on disk before the dialog is made. The quote in the nick tests the escaping of the file
        // name.
        QSettings s(test::data_file(QStringLiteral("settings.ini")), QSettings::IniFormat);
        s.setValue(QStringLiteral("telegram_nick"), QStringLiteral("@опер\"атор"));
    }
    // The length is given because the text contains a zero byte, at which a constructor without a
    // length would stop. The invalid UTF-8 byte would be altered if the log were sent as text
    // instead of raw bytes.
    const QByteArray log_bytes("[10:00:00.000] строка\r\n\xff\x00 binary\r\n", 38);
    {
        QFile f(test::data_file(QStringLiteral("2026-03-05.log"))); // the date-only name
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(log_bytes);
    }
    make();
    // The blanks around the description are expected to be trimmed in the form, with the inner
    // line break kept, while the leading blank of the barcode below is expected to be sent as
    // typed.
    describe(QStringLiteral("  Принтер молчит\nсовсем  \n"));
    child<QLineEdit>("barcode_input")->setText(QStringLiteral(" 2041234567890"));
    remote_help("123456789");
    child<QCheckBox>("password_check")->setChecked(true);
    // Must exist before the click, because the message box opens and is answered within click().
    BoxAnswerer boxes;
    child<QPushButton>("send_btn")->click();

    ASSERT_EQ(processes.elevated_args().size(), 1);
    const QStringList args = processes.elevated_args()[0];
    ASSERT_EQ(args.size(), 2);
    EXPECT_EQ(args[0], QStringLiteral("--password"));
    // The test cannot know the generated password beforehand. It takes it from the recorded call
    // and expects the same text in the form, which ties the password that was set to the one that
    // was sent.
    EXPECT_EQ(args[1].size(), 8);

    const test::RecordedRequest sent = the_request();
    EXPECT_EQ(sent.method, QByteArray("POST"));
    const QByteArray type = sent.header("Content-Type").value_or(QByteArray());
    ASSERT_TRUE(type.startsWith("multipart/form-data; boundary=")) << type.constData();
    const auto text = [](const char *name, const QString &value) {
        return net::FormPart{QString::fromLatin1(name), value.toUtf8(), std::nullopt};
    };
    const QList<net::FormPart> expected = {
        text("tg_nick", QStringLiteral("@опер\"атор")),
        text("time_str", QStringLiteral("10:11:12")),
        text("barcode", QStringLiteral(" 2041234567890")),
        text("description", QStringLiteral("Принтер молчит\nсовсем")),
        text("app_name", QStringLiteral("ZUD")),
        text("need_remote", QStringLiteral("1")),
        text("rustdesk_id", QStringLiteral("123456789")),
        text("rd_password", args[1]),
        text("password_note", QString()),
        {QStringLiteral("log_file"), log_bytes, QStringLiteral("debug_@опер\"атор_2026-03-05.log")},
    };
    // The boundary is taken from the request's own header, so both bodies use the same one. The
    // expected body comes from the program's own writer, and the next check therefore looks at the
    // escaped quote, %22, on its own.
    EXPECT_EQ(sent.body, net::multipart_body(expected, type.mid(type.indexOf('=') + 1)));
    EXPECT_TRUE(sent.body.contains("filename=\"debug_@опер%22атор_2026-03-05.log\""));

    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].title, QStringLiteral("Готово"));
    EXPECT_EQ(boxes.seen[0].text,
              QStringLiteral("Запрос отправлен в техподдержку.\n\nМы напишем вам в Telegram-бот "
                             "@kemri_support, когда сможем подключиться."));
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    EXPECT_TRUE(child<QPushButton>("send_btn")->isEnabled());
}

TEST_F(SupportUpload, WhatTheRemoteHelpChoicesSend)
{
    // One row of choices and what they lead to. need_remote, rustdesk_id and note are the expected
    // field texts, and rd_password tells whether an eight-character password is sent. box names
    // the paragraphs after the first: none, the bot's, or the bot's and the note's.
    struct Case
    {
        const char *name;
        bool remote;
        QByteArray client_output; // "" : no ID
        bool password;
        ElevatedRun elevated;
        const char *need_remote;
        const char *rustdesk_id;
        bool rd_password;
        const char *note;
        const char *box;
    };
    const QString first = QStringLiteral("Запрос отправлен в техподдержку.");
    const QString bot = QStringLiteral("\n\nМы напишем вам в Telegram-бот @kemri_support, когда "
                                       "сможем подключиться.");
    const ElevatedRun ok{ElevatedRun::Outcome::Exited, 0, QString()};
    const ElevatedRun exit2{ElevatedRun::Outcome::Exited, 2, QString()};
    const Case cases[] = {
        {"no remote help", false, "987654321", true, ok, "0", "", false, "", ""},
        {"remote, no ID", true, "nothing", true, ok, "1", "", false, "", "bot"},
        {"remote, ID, no password asked", true, "987654321", false, ok, "1", "987654321", false, "",
         "bot"},
        {"password set", true, "987654321", true, ok, "1", "987654321", true, "", "bot"},
        {"password failed", true, "987654321", true, exit2, "1", "987654321", false,
         "Пароль не задан: программа вернула код 2", "bot+note"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the requests of the earlier rows, since the_request() expects exactly one.
        fixture.clear();
        processes.elevated_answer = c.elevated;
        make();
        describe(QStringLiteral("проблема"));
        remote_help(c.client_output); // the ID is known, even when the box is unticked below
        // The password box is set twice because unticking remote help clears it. In the first row
        // this leaves the password box ticked with remote help off, and still no password may be
        // set or sent.
        child<QCheckBox>("password_check")->setChecked(c.password);
        child<QCheckBox>("remote_check")->setChecked(c.remote);
        child<QCheckBox>("password_check")->setChecked(c.password);
        // The recorded calls pile up over the rows, so each row counts from where it starts.
        const int set_calls = int(processes.elevated_args().size());
        BoxAnswerer boxes;
        child<QPushButton>("send_btn")->click();

        const test::RecordedRequest sent = the_request();
        const auto fields = parse_form(sent.body, sent.header("Content-Type").value_or(""));
        ASSERT_EQ(fields.size(), 10);
        EXPECT_EQ(field(fields, "tg_nick"), QStringLiteral("Неизвестный").toUtf8());
        EXPECT_EQ(field(fields, "need_remote"), QByteArray(c.need_remote));
        EXPECT_EQ(field(fields, "rustdesk_id"), QByteArray(c.rustdesk_id));
        EXPECT_EQ(field(fields, "rd_password").size(), c.rd_password ? 8 : 0);
        EXPECT_EQ(field(fields, "password_note"), QByteArray(c.note));
        // No log exists in this test's folder. A notice is sent as the file's contents instead,
        // still under the usual file name.
        EXPECT_EQ(field(fields, "log_file"),
                  QStringLiteral("Лог-файл за сегодня не найден.").toUtf8());
        EXPECT_EQ(fields.last().filename,
                  QStringLiteral("debug_Неизвестный_2026-03-05.log").toUtf8());
        // A password is set only with remote help on, an ID known and the box ticked. "password
        // failed" meets all three and adds one call, although its form carries no password;
        // "remote, no ID" adds none.
        const bool tried = c.remote && QByteArray(c.rustdesk_id).size() > 0 && c.password;
        EXPECT_EQ(int(processes.elevated_args().size()), set_calls + (tried ? 1 : 0));

        QString expected = first;
        if (QByteArray(c.box).startsWith("bot")) {
            expected += bot;
        }
        if (QByteArray(c.box) == "bot+note") {
            expected += QStringLiteral("\n\n") + QString::fromUtf8(c.note)
                        + QStringLiteral(". Мы попросим вас подтвердить подключение на экране.");
        }
        ASSERT_EQ(boxes.seen.size(), 1u);
        EXPECT_EQ(boxes.seen[0].text, expected);
    }
}

TEST_F(SupportUpload, EachBoxKeepsTheDialogOpenWithItsText)
{
    FixtureReply status500;
    status500.status = 500;
    fixture.program(QStringLiteral("/500"), status500);
    FixtureReply status204;
    status204.status = 204;
    fixture.program(QStringLiteral("/204"), status204);
    FixtureReply to_http;
    to_http.status = 307;
    to_http.redirect = QStringLiteral("{http}/api-lic/report_error");
    fixture.program(QStringLiteral("/redirect"), to_http);
    FixtureReply slow;
    // The reply comes after 25 s, well past the 15 s named in the expected message, so the dialog
    // must give up first.
    slow.delay_ms = 25000;
    fixture.program(QStringLiteral("/slow"), slow);
    const QString base = fixture.https_base();

    struct Case
    {
        const char *name;
        QString description;
        QString server; // the endpoint's base and path stand-in
        const char *title;
        QString text_start;
        bool sent;
    };
    // This letter takes two bytes in UTF-8, so the text is 500 characters but 1000 bytes, and its
    // passing shows that the limit does not count bytes.
    const QString text_500(500, QChar(0x0436));
    QString emoji_500;
    // Each of these characters takes two UTF-16 units, so the QString has size 1000. It must still
    // pass, so the limit counts whole characters and not QString::size().
    for (int i = 0; i < 500; ++i) {
        emoji_500 += QString::fromUcs4(U"\U0001F600", 1);
    }
    const Case cases[] = {
        {"blanks only", QStringLiteral(" \n\t "), base, "Ошибка",
         QStringLiteral("Пожалуйста, опишите проблему."), false},
        {"501 characters", text_500 + QStringLiteral("ж"), base, "Ошибка",
         QStringLiteral("Описание не должно превышать 500 символов."), false},
        {"500 and blanks pass", QStringLiteral("  ") + text_500 + QStringLiteral(" "), base,
         "Готово", QStringLiteral("Запрос отправлен"), true},
        {"500 outside the BMP pass", emoji_500, base, "Готово", QStringLiteral("Запрос отправлен"),
         true},
        {"status 500", QStringLiteral("x"), base + QStringLiteral("/500#"), "Ошибка",
         QStringLiteral("Ошибка сервера: 500"), true},
        {"status 204", QStringLiteral("x"), base + QStringLiteral("/204#"), "Ошибка",
         QStringLiteral("Ошибка сервера: 204"), true},
        {"redirect to http", QStringLiteral("x"), base + QStringLiteral("/redirect#"),
         "Ошибка связи", QStringLiteral("Не удалось отправить запрос:\nперенаправление на "), true},
        {"closed port", QStringLiteral("x"), QStringLiteral("https://127.0.0.1:1"), "Ошибка связи",
         QStringLiteral("Не удалось отправить запрос:\n"), false},
        {"slow server", QStringLiteral("x"), base + QStringLiteral("/slow#"), "Ошибка связи",
         QStringLiteral("Не удалось отправить запрос:\nсервер не отвечает дольше 15 с"), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The endpoint's path is fixed; a fragment in the base swallows it for the stand-ins.
        test::ScopedEnv server("KEMRI_SERVER_BASE", c.server);
        fixture.clear();
        make();
        describe(c.description);
        BoxAnswerer boxes;
        child<QPushButton>("send_btn")->click();
        ASSERT_EQ(boxes.seen.size(), 1u);
        EXPECT_EQ(boxes.seen[0].title, QString::fromUtf8(c.title));
        EXPECT_TRUE(boxes.seen[0].text.startsWith(c.text_start))
            << boxes.seen[0].text.toStdString();
        // sent tells whether a request reached the fixture, not whether it succeeded: status 500
        // is an error with a request, while blanks only and the closed port leave the fixture
        // without one.
        EXPECT_EQ(fixture.requests().isEmpty(), !c.sent);
        const bool accepted = QByteArray(c.title) == "Готово";
        // A QDialog's result starts at 0, which equals Rejected, so for the error rows this shows
        // that the dialog was not accepted.
        EXPECT_EQ(dialog->result(), accepted ? QDialog::Accepted : QDialog::Rejected);
        // Compares with the text as typed, blanks included: the trimming applies to what is sent
        // and not to the input field.
        EXPECT_EQ(child<QTextEdit>("desc_input")->toPlainText(), c.description) << "nothing lost";
        EXPECT_TRUE(child<QPushButton>("send_btn")->isEnabled());
        EXPECT_EQ(child<QPushButton>("send_btn")->text(), QStringLiteral("Понятно, отправить"));
    }
}
