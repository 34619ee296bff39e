// The real program under a private X display, driven as the pickup point's staff drive it:
// a second copy is refused, the Start hotkey starts listening, the browser posts a number, the
// virtual printer writes the label, the window is closed; the scanner reads a service code,
// the reprint hotkey prints the last number again, the Stop hotkey's alert closes itself.

#include "tests/e2e/e2e_support.h"
#include "tests/support/test_env.h"

#include "foundation/clock.h"

#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using km::e2e::wait_until;

const QString WINDOW_TITLE = QStringLiteral("Kemri_ZUD 3.6.0");

QString today_log()
{
    return km::test::data_file(QStringLiteral("log_") +
                               QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")) +
                               QStringLiteral(".log"));
}

QStringList log_messages()
{
    QStringList out;
    const QStringList lines = km::test::read_text(today_log()).split(QStringLiteral("\r\n"));
    for (const QString &line : lines) {
        if (line.startsWith(QLatin1Char('[')) && line.indexOf(QStringLiteral("] ")) == 13) {
            out << line.mid(15);
        }
    }
    return out;
}

bool logged(const QString &prefix)
{
    const QStringList lines = log_messages();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const QString &l) { return l.startsWith(prefix); });
}

// Each prefix found in the log after the line that matched the one before it.
testing::AssertionResult in_order(const QStringList &messages, const QStringList &prefixes)
{
    int from = 0;
    for (const QString &prefix : prefixes) {
        int found = -1;
        for (int i = from; i < messages.size(); ++i) {
            if (messages[i].startsWith(prefix)) {
                found = i;
                break;
            }
        }
        if (found < 0) {
            return testing::AssertionFailure()
                   << "missing after line " << from << ": " << prefix.toStdString() << "\nlog:\n"
                   << messages.join(QLatin1Char('\n')).toStdString();
        }
        from = found + 1;
    }
    return testing::AssertionSuccess();
}

class KmzdEndToEnd : public testing::Test
{
protected:
    // After Start: whether the program's intake got the browser's port. Another program on
    // this machine may hold it, and then the posts would reach that one.
    static bool intake_got_the_port()
    {
        EXPECT_TRUE(wait_until([] {
            return logged(QStringLiteral("WEB_SERVER: Сервер запущен")) ||
                   logged(QStringLiteral("!!! WEB_SERVER: Ошибка запуска сервера"));
        }));
        return logged(QStringLiteral("WEB_SERVER: Сервер запущен"));
    }

    void SetUp() override
    {
        if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()) {
            GTEST_SKIP() << "xdotool is not installed";
        }
        display_ = km::e2e::VirtualDisplay::start(1366, 768);
        if (!display_) {
            GTEST_SKIP() << "Xvfb is not available";
        }
        ASSERT_TRUE(runtime_.isValid());
        QDir().mkpath(km::test::data_folder());
        QSettings settings(km::test::data_file(QStringLiteral("settings.ini")),
                           QSettings::IniFormat);
        settings.setValue(QStringLiteral("app_version"), QStringLiteral("3.5.0"));
        settings.setValue(QStringLiteral("printer"), QStringLiteral("Virtual Label Printer"));
        settings.setValue(QStringLiteral("label_size"), QStringLiteral("58x40"));
        settings.setValue(QStringLiteral("roll_counter_enabled"), true);
        settings.sync();
    }

    QProcessEnvironment program_environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display_->name());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("PROGRAMDATA"), km::test::programdata_root());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_.path());
        env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
        env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        env.remove(QStringLiteral("KEMRI_PRINTERS"));
        return env;
    }

    void start(QProcess &p) const
    {
        p.setProcessEnvironment(program_environment());
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral(KMZD_PATH), {});
    }

    std::optional<QByteArray> xdotool(const QStringList &args) const
    {
        return km::e2e::run_tool(QStringLiteral("xdotool"), args, display_->name());
    }

    std::unique_ptr<km::e2e::VirtualDisplay> display_;
    QTemporaryDir runtime_;
};

TEST_F(KmzdEndToEnd, FromTheBrowserToTheLabelAndClosed)
{
    QProcess program;
    start(program);
    ASSERT_TRUE(wait_until([] {
        return logged(QStringLiteral("Горячие клавиши зарегистрированы"));
    })) << program.readAll().toStdString();
    ASSERT_TRUE(wait_until(
        [&] { return !km::e2e::find_windows(display_->name(), WINDOW_TITLE).isEmpty(); }));

    // A second copy: the warning, closed by the user, then exit code 1.
    QProcess second;
    start(second);
    QList<quint64> warning;
    ASSERT_TRUE(wait_until([&] {
        warning = km::e2e::find_windows(display_->name(), QStringLiteral("Предупреждение"));
        return !warning.isEmpty();
    }));
    ASSERT_TRUE(xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"),
                         QString::number(warning.first())}));
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Return")}));
    ASSERT_TRUE(second.waitForFinished(15000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 1);

    // The Start hotkey, pressed while another window has the focus.
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("F4")}));
    ASSERT_TRUE(wait_until([] { return logged(QStringLiteral("--- СТАРТ ПРОСЛУШКИ")); }));
    if (!intake_got_the_port()) {
        GTEST_SKIP() << "port 5556 is held by another program";
    }

    std::optional<km::e2e::HttpReply> reply;
    ASSERT_TRUE(wait_until(
        [&] {
            reply = km::e2e::http_post(5556, "/print",
                                       R"({"cell_number": "12-3", "barcode": "2041234567890"})");
            return reply.has_value();
        },
        15000));
    EXPECT_EQ(reply->status, 200) << reply->body.toStdString();

    // The label: one page of the virtual printer, with the number drawn on it.
    const QDir pages(km::test::data_file(QStringLiteral("printed/Virtual Label Printer")));
    QStringList manifests;
    ASSERT_TRUE(wait_until([&] {
        manifests = pages.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
        return !manifests.isEmpty();
    })) << pages.path().toStdString();
    ASSERT_EQ(manifests.size(), 1);
    const QJsonObject manifest =
        QJsonDocument::fromJson(km::test::read_text(pages.filePath(manifests.first())).toUtf8())
            .object();
    const QJsonArray page_list = manifest[QStringLiteral("pages")].toArray();
    ASSERT_EQ(page_list.size(), 1);
    const QJsonObject first = page_list.first().toObject();
    const QString texts =
        QString::fromUtf8(QJsonDocument(first[QStringLiteral("texts")].toArray()).toJson());
    EXPECT_TRUE(texts.contains(QStringLiteral("12"))) << texts.toStdString();
    const QImage page(pages.filePath(first[QStringLiteral("file")].toString()));
    ASSERT_FALSE(page.isNull());
    EXPECT_EQ(page.width(), first[QStringLiteral("width")].toInt());
    int dark = 0;
    for (int y = 0; y < page.height(); ++y) {
        for (int x = 0; x < page.width(); ++x) {
            dark += qGray(page.pixel(x, y)) < 128 ? 1 : 0;
        }
    }
    EXPECT_GT(dark, 500) << "the page carries the printed number";

    // The counter is shown and, with the rolling counter on, stored with the same value.
    ASSERT_TRUE(wait_until([] {
        QSettings s(km::test::data_file(QStringLiteral("settings.ini")), QSettings::IniFormat);
        return s.value(QStringLiteral("saved_label_counter")).toInt() == 1;
    }));
    const QString shot = QStringLiteral(SCREENSHOT_PATH);
    EXPECT_TRUE(km::e2e::save_screenshot(display_->name(), shot)) << shot.toStdString();

    const QList<quint64> windows = km::e2e::find_windows(display_->name(), WINDOW_TITLE);
    ASSERT_FALSE(windows.isEmpty());
    ASSERT_TRUE(km::e2e::request_close(display_->name(), windows.first()));
    ASSERT_TRUE(program.waitForFinished(15000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << program.readAll().toStdString();

    EXPECT_TRUE(in_order(
        log_messages(),
        {QStringLiteral("SYSTEM: "), QStringLiteral("=== ЗАПУСК ПРОГРАММЫ ==="),
         QStringLiteral("=== РЕЖИМ ОТЛАДКИ ВЫКЛЮЧЕН ==="), QStringLiteral("=== INIT INFO ==="),
         QStringLiteral("Горячие клавиши зарегистрированы: ['F4', 'F6', 'F10']"),
         QStringLiteral("Нажата горячая клавиша СТАРТ"),
         QStringLiteral("--- СТАРТ ПРОСЛУШКИ (РЕЖИМ БРАУЗЕРА + СКАНЕР СПЕЦСТАТУСОВ) ---"),
         QStringLiteral("WEB_SERVER: Получен номер '12-3', ШК: '2041234567890'"),
         QStringLiteral("Режим браузера: номер '12-3' отправлен в очередь на печать."),
         QStringLiteral("=== PRINTER PASSPORT ==="),
         QStringLiteral("=== ПРОГРАММА ЗАКРЫВАЕТСЯ ==="),
         QStringLiteral("--- 1. ВХОД В stop_listening (Универсальный) ---"),
         QStringLiteral("Освобождаю горячие клавиши..."),
         QStringLiteral("Горячие клавиши освобождены.")}));
    // The day's header is written before the application object exists; it still names the
    // display the program runs on.
    EXPECT_TRUE(km::test::read_text(today_log()).contains(QStringLiteral("Display:   1366x768")))
        << km::test::read_text(today_log()).toStdString();
    EXPECT_EQ(log_messages().count(QStringLiteral("=== ЗАПУСК ПРОГРАММЫ ===")), 1)
        << "the refused copy writes no start line";
}

} // namespace

namespace {

// The texts drawn on every page the virtual printer wrote so far, one list per page.
QList<QStringList> printed_page_texts()
{
    QList<QStringList> out;
    const QDir pages(km::test::data_file(QStringLiteral("printed/Virtual Label Printer")));
    for (const QString &name : pages.entryList({QStringLiteral("*.json")}, QDir::Files)) {
        const QJsonObject manifest =
            QJsonDocument::fromJson(km::test::read_text(pages.filePath(name)).toUtf8()).object();
        for (const QJsonValue &page : manifest[QStringLiteral("pages")].toArray()) {
            QStringList texts;
            for (const QJsonValue &t : page.toObject()[QStringLiteral("texts")].toArray()) {
                texts << t.toObject()[QStringLiteral("text")].toString();
            }
            out << texts;
        }
    }
    return out;
}

int pages_with(const QString &text)
{
    const QList<QStringList> pages = printed_page_texts();
    return int(std::count_if(pages.begin(), pages.end(),
                             [&](const QStringList &texts) { return texts.contains(text); }));
}

} // namespace

TEST_F(KmzdEndToEnd, ScannerStatusLabelReprintAndTheSelfClosingStopAlert)
{
    {
        QSettings settings(km::test::data_file(QStringLiteral("settings.ini")),
                           QSettings::IniFormat);
        settings.setValue(QStringLiteral("auto_close_seconds"), 1);
        settings.sync();
    }
    QProcess program;
    start(program);
    ASSERT_TRUE(wait_until([] {
        return logged(QStringLiteral("Горячие клавиши зарегистрированы"));
    })) << program.readAll().toStdString();
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("F4")}));
    ASSERT_TRUE(wait_until([] { return logged(QStringLiteral("KEYBOARD_HOOK: Запуск")); }));
    if (!intake_got_the_port()) {
        GTEST_SKIP() << "port 5556 is held by another program";
    }

    // The scanner types the defect service code and Enter. The hook's X recording may still be
    // coming up, so the code is read again until the hook has recognised it.
    bool recognised = false;
    for (int attempt = 0; attempt < 10 && !recognised; ++attempt) {
        ASSERT_TRUE(xdotool({QStringLiteral("type"), QStringLiteral("--delay"),
                             QStringLiteral("10"), QStringLiteral("defectGoodsMark")}));
        ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Return")}));
        recognised = wait_until(
            [] { return logged(QStringLiteral("KEYBOARD_HOOK: Распознан код БРАКА.")); }, 2000);
    }
    ASSERT_TRUE(recognised) << km::test::read_text(today_log()).toStdString();
    ASSERT_TRUE(wait_until([] { return pages_with(QStringLiteral("БРАК")) >= 1; }));
    EXPECT_TRUE(logged(QStringLiteral("СКАНЕР: Получен код БРАК. Печать РАЗРЕШЕНА.")));

    // A browser number, then the reprint hotkey: once the cool-down after the print has
    // passed, the same number comes out a second time.
    std::optional<km::e2e::HttpReply> reply;
    ASSERT_TRUE(wait_until([&] {
        reply = km::e2e::http_post(5556, "/print", R"({"cell_number": "77", "barcode": ""})");
        return reply.has_value();
    }));
    EXPECT_EQ(reply->status, 200);
    ASSERT_TRUE(wait_until([] { return pages_with(QStringLiteral("77")) == 1; }));
    ASSERT_TRUE(wait_until([&] {
        xdotool({QStringLiteral("key"), QStringLiteral("F10")});
        return wait_until([] { return pages_with(QStringLiteral("77")) >= 2; }, 500);
    }));
    EXPECT_TRUE(logged(QStringLiteral("Ручная печать последнего: 77")));

    // Stop by hotkey, again once the cool-down has passed: the alert shows and closes itself.
    const QString alert = QStringLiteral("Внимание");
    ASSERT_TRUE(wait_until([&] {
        xdotool({QStringLiteral("key"), QStringLiteral("F6")});
        return wait_until([&] { return !km::e2e::find_windows(display_->name(), alert).isEmpty(); },
                          500);
    }));
    EXPECT_TRUE(wait_until([&] { return km::e2e::find_windows(display_->name(), alert).isEmpty(); },
                           10000));
    EXPECT_TRUE(logged(QStringLiteral("WEB_SERVER: Сервер штатно остановлен.")));

    const QList<quint64> windows = km::e2e::find_windows(display_->name(), WINDOW_TITLE);
    ASSERT_FALSE(windows.isEmpty());
    ASSERT_TRUE(km::e2e::request_close(display_->name(), windows.first()));
    ASSERT_TRUE(program.waitForFinished(15000));
    EXPECT_EQ(program.exitCode(), 0) << program.readAll().toStdString();
}
