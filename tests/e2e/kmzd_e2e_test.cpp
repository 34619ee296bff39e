// The real program under a private X display, driven as the pickup point's staff drive it:
// a second copy is refused, the Start hotkey starts listening, the browser posts a number, the
// virtual printer writes the label, the window is closed; the label size is changed in the
// settings dialog and the next number comes out on a label of that size; the scanner reads a
// service code, the reprint hotkey prints the last number again, the Stop hotkey's alert closes
// itself.

#include "tests/e2e/e2e_support.h"
#include "tests/support/required_tools.h"
#include "tests/support/test_env.h"
#include "tests/support/test_time.h"

#include "foundation/clock.h"

#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRect>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using km::e2e::wait_until;

const QString WINDOW_TITLE = QStringLiteral("Kemri_ZUD 3.6.0");

QStringList log_messages()
{
    QStringList out;
    const QStringList lines = km::test::todays_log().split(QStringLiteral("\r\n"));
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

QJsonObject read_manifest(const QDir &folder, const QString &name)
{
    return QJsonDocument::fromJson(km::test::read_text(folder.filePath(name)).toUtf8()).object();
}

// The first page of a document and the box around its dark (printed) pixels.
struct PrintedPage
{
    QJsonObject page;
    QRect ink;
};

PrintedPage first_page(const QDir &folder, const QJsonObject &manifest)
{
    PrintedPage out;
    out.page = manifest[QStringLiteral("pages")].toArray().first().toObject();
    const QImage image(folder.filePath(out.page[QStringLiteral("file")].toString()));
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (qGray(image.pixel(x, y)) < 128) {
                out.ink |= QRect(x, y, 1, 1);
            }
        }
    }
    return out;
}

// The largest font cell height on a page: the cell number's.
int main_text_height(const QJsonObject &page)
{
    int height = 0;
    const QJsonArray texts = page[QStringLiteral("texts")].toArray();
    for (const QJsonValue &op : texts) {
        height = std::max(height, op.toObject()[QStringLiteral("height")].toInt());
    }
    return height;
}

class KmzdEndToEnd : public testing::Test
{
protected:
    // After Start: whether the program's intake got the browser's port. Another program on
    // this machine may hold it, and then the posts would reach that one.
    static bool intake_got_the_port()
    {
        EXPECT_TRUE(wait_until([] {
            return logged(QStringLiteral("WEB_SERVER: Сервер запущен"))
                   || logged(QStringLiteral("!!! WEB_SERVER: Ошибка запуска сервера"));
        }));
        return logged(QStringLiteral("WEB_SERVER: Сервер запущен"));
    }

    void SetUp() override
    {
        KM_REQUIRE_PROGRAM("xdotool");
        KM_START_DISPLAY(display_, 1366, 768);
        port_lock_ = km::e2e::hold_browser_port_lock();
        ASSERT_TRUE(port_lock_);
        ASSERT_TRUE(km::e2e::wait_for_port_free(5556)) << "port 5556 stays taken";
        ASSERT_TRUE(runtime_.isValid());
        QDir().mkpath(km::test::data_folder());
        km::e2e::write_settings(
            km::test::data_file(QStringLiteral("settings.ini")),
            {{QStringLiteral("printer"), QStringLiteral("Virtual Label Printer")},
             {QStringLiteral("label_size"), QStringLiteral("58x40")},
             {QStringLiteral("roll_counter_enabled"), true}});
    }

    QProcessEnvironment program_environment() const
    {
        return km::e2e::program_environment(display_->name(), km::test::programdata_root(),
                                            runtime_.path());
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

    std::shared_ptr<void> port_lock_;
    std::unique_ptr<km::test::VirtualDisplay> display_;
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
    // The box has its title before it is mapped, and an unmapped window takes no focus: the
    // focus is tried until the box is there to take it.
    QList<quint64> warning;
    ASSERT_TRUE(wait_until([&] {
        warning = km::e2e::find_windows(display_->name(), QStringLiteral("Предупреждение"));
        return !warning.isEmpty()
               && xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"),
                           QString::number(warning.first())});
    }));
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Return")}));
    ASSERT_TRUE(second.waitForFinished(km::test::scaled_ms(15000)));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 1);

    // The Start hotkey, pressed while another window has the focus.
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("F4")}));
    ASSERT_TRUE(wait_until([] { return logged(QStringLiteral("--- СТАРТ ПРОСЛУШКИ")); }));
    if (!intake_got_the_port()) {
        KM_SKIP_OR_FAIL_UNDER_CI("port 5556 is held by another program");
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
    })) << pages.path().toStdString()
        << "\n"
        << log_messages().join(QLatin1Char('\n')).toStdString();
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
    ASSERT_TRUE(program.waitForFinished(km::test::scaled_ms(15000)));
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
    EXPECT_TRUE(km::test::todays_log().contains(QStringLiteral("Display:   1366x768")))
        << km::test::todays_log().toStdString();
    EXPECT_EQ(log_messages().count(QStringLiteral("=== ЗАПУСК ПРОГРАММЫ ===")), 1)
        << "the refused copy writes no start line";
}

TEST_F(KmzdEndToEnd, LabelSizeChangedInTheDialogReachesTheNextLabel)
{
    QProcess program;
    start(program);
    ASSERT_TRUE(wait_until([] {
        return logged(QStringLiteral("Горячие клавиши зарегистрированы"));
    })) << program.readAll().toStdString();
    QList<quint64> windows;
    ASSERT_TRUE(wait_until([&] {
        windows = km::e2e::find_windows(display_->name(), WINDOW_TITLE);
        return !windows.isEmpty();
    }));
    const QString main_window = QString::number(windows.first());

    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("F4")}));
    ASSERT_TRUE(wait_until([] { return logged(QStringLiteral("--- СТАРТ ПРОСЛУШКИ")); }));
    const auto post = [](const QByteArray &body) {
        std::optional<km::e2e::HttpReply> reply;
        const bool answered = wait_until(
            [&] {
                reply = km::e2e::http_post(5556, "/print", body);
                return reply.has_value();
            },
            15000);
        return answered && reply->status == 200;
    };
    ASSERT_TRUE(post(R"({"cell_number": "12-3", "barcode": "2041234567890"})"));
    const QDir pages(km::test::data_file(QStringLiteral("printed/Virtual Label Printer")));
    const auto documents = [&] {
        return pages.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
    };
    ASSERT_TRUE(wait_until([&] { return documents().size() == 1; }))
        << log_messages().join(QLatin1Char('\n')).toStdString();

    // The settings button, bottom right in the window; then, in the dialog, the label-size
    // box is the second stop of the focus chain (after the tab bar and the printer box): the
    // user tabs to it, types the size to pick it from the list and confirms with Enter.
    const std::optional<QByteArray> geometry =
        xdotool({QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), main_window});
    ASSERT_TRUE(geometry);
    int width = 0;
    int height = 0;
    for (const QByteArray &line : geometry->split('\n')) {
        if (line.startsWith("WIDTH=")) {
            width = line.mid(6).toInt();
        } else if (line.startsWith("HEIGHT=")) {
            height = line.mid(7).toInt();
        }
    }
    ASSERT_GT(width, 100);
    ASSERT_TRUE(xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), main_window,
                         QString::number(width - 25), QString::number(height - 20),
                         QStringLiteral("click"), QStringLiteral("1")}));
    std::optional<QByteArray> dialog;
    ASSERT_TRUE(wait_until([&] {
        dialog = xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                          QStringLiteral("--name"), QStringLiteral("^Настройки$")});
        return dialog && !dialog->trimmed().isEmpty();
    })) << "the settings dialog did not open";
    EXPECT_TRUE(logged(QStringLiteral("--- 1. ВХОД В stop_listening"))) << "stopped for the dialog";
    const QString dialog_window = QString::fromLatin1(dialog->trimmed().split('\n').first());
    ASSERT_TRUE(km::e2e::focus_window(display_->name(), dialog_window.toULongLong()));
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Tab"), QStringLiteral("Tab")}));
    ASSERT_TRUE(xdotool({QStringLiteral("type"), QStringLiteral("30x20")}));
    ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("Return")}));

    ASSERT_TRUE(wait_until(
        [] { return logged(QStringLiteral("Настройки сохранены. Применяем изменения...")); }));
    {
        QSettings s(km::test::data_file(QStringLiteral("settings.ini")), QSettings::IniFormat);
        EXPECT_EQ(s.value(QStringLiteral("label_size")).toString(), QStringLiteral("30x20"));
        EXPECT_EQ(s.value(QStringLiteral("printer")).toString(),
                  QStringLiteral("Virtual Label Printer"));
    }
    // Listening comes back by itself after the dialog, once.
    ASSERT_TRUE(wait_until(
        [] { return log_messages().filter(QStringLiteral("--- СТАРТ ПРОСЛУШКИ")).size() == 2; }));
    ASSERT_TRUE(post(R"({"cell_number": "45-6", "barcode": "2049876543210"})"));
    ASSERT_TRUE(wait_until([&] { return documents().size() == 2; }))
        << log_messages().join(QLatin1Char('\n')).toStdString();

    const QStringList names = documents();
    const QJsonObject before_manifest = read_manifest(pages, names[0]);
    const QJsonObject after_manifest = read_manifest(pages, names[1]);
    const PrintedPage before = first_page(pages, before_manifest);
    const PrintedPage after = first_page(pages, after_manifest);
    EXPECT_TRUE(
        QJsonDocument(after.page[QStringLiteral("texts")].toArray()).toJson().contains("45"));
    // The device page stays 58x40 mm; what is drawn on it now fits a 30x20 mm label.
    EXPECT_EQ(after.page[QStringLiteral("width")], before.page[QStringLiteral("width")]);
    const int label_w = qRound(30 * after_manifest[QStringLiteral("dpi_x")].toInt() / 25.4);
    const int label_h = qRound(20 * after_manifest[QStringLiteral("dpi_y")].toInt() / 25.4);
    ASSERT_FALSE(after.ink.isEmpty());
    EXPECT_LE(after.ink.right(), label_w)
        << "ink " << after.ink.width() << "x" << after.ink.height();
    EXPECT_LE(after.ink.bottom(), label_h);
    EXPECT_GT(before.ink.right(), label_w) << "the 58x40 label used more of the page";
    EXPECT_LT(main_text_height(after.page), main_text_height(before.page));
    const QString raw = km::test::todays_log();
    EXPECT_TRUE(raw.contains(QStringLiteral("Label:     30x20 | Offset X: 0, Y: 0")));
    EXPECT_TRUE(raw.contains(QStringLiteral("В программе:    30x20 -> ")));

    ASSERT_TRUE(km::e2e::request_close(display_->name(), windows.first()));
    ASSERT_TRUE(program.waitForFinished(km::test::scaled_ms(15000)));
    EXPECT_EQ(program.exitCode(), 0) << program.readAll().toStdString();
    EXPECT_TRUE(in_order(
        log_messages(),
        {QStringLiteral("--- СТАРТ ПРОСЛУШКИ"), QStringLiteral("WEB_SERVER: Получен номер '12-3'"),
         QStringLiteral("Настройки сохранены. Применяем изменения..."),
         QStringLiteral("=== INIT INFO ==="), QStringLiteral("Горячие клавиши зарегистрированы"),
         QStringLiteral("--- СТАРТ ПРОСЛУШКИ"),
         QStringLiteral("WEB_SERVER: Получен номер '45-6'")}));
    EXPECT_EQ(log_messages().filter(QStringLiteral("--- СТАРТ ПРОСЛУШКИ")).size(), 2)
        << "listening was not started twice";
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
        KM_SKIP_OR_FAIL_UNDER_CI("port 5556 is held by another program");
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
    ASSERT_TRUE(recognised) << km::test::todays_log().toStdString();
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
    ASSERT_TRUE(program.waitForFinished(km::test::scaled_ms(15000)));
    EXPECT_EQ(program.exitCode(), 0) << program.readAll().toStdString();
}
