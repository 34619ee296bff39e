#pragma once

// Fakes of the parts the window framework drives, and a concrete window over them.

#include "shell/base_main_window.h"
#include "tests/support/test_env.h"

#include "foundation/clock.h"

#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>

#include <memory>
#include <tuple>
#include <vector>

namespace km::test {

// The day's log messages (time stamps cut off), header lines excluded.
inline QStringList logged_messages()
{
    const QString name = QStringLiteral("log_")
                         + km::local_now().date().toString(QStringLiteral("yyyy-MM-dd"))
                         + QStringLiteral(".log");
    QStringList out;
    const QStringList lines = read_text(data_file(name)).split(QStringLiteral("\r\n"));
    for (const QString &line : lines) {
        // A message line looks like "[12:34:56.789] text": the bracket at 0, twelve characters of
        // time, "] " at 13 and the text from 15. Lines of another shape, such as headers or the
        // further lines of a multi-line message, are left out.
        if (line.startsWith(QLatin1Char('[')) && line.indexOf(QStringLiteral("] ")) == 13) {
            out << line.mid(15);
        }
    }
    return out;
}

// An invalid `QVariant` removes the key, which lets a test restore the state of a setting that was
// never stored. `sync` writes the file at once, so code that opens it next sees the change.
inline void write_setting(const QString &key, const QVariant &value)
{
    QSettings s(data_file(QStringLiteral("settings.ini")), QSettings::IniFormat);
    if (!value.isValid()) {
        s.remove(key);
    } else {
        s.setValue(key, value);
    }
    s.sync();
}

// A missing key gives an invalid `QVariant`, which converts to an empty string or false.
inline QVariant stored_setting(const QString &key)
{
    QSettings s(data_file(QStringLiteral("settings.ini")), QSettings::IniFormat);
    return s.value(key);
}

// Clicks on Start and Stop go through the same methods the window calls, so both routes change the
// same counters, flag and button states. No intake thread is run; `threads_running` just says so.
class FakePage final : public ListeningPage
{
public:
    FakePage()
    {
        start.setText(QStringLiteral("Старт (F4)"));
        stop.setText(QStringLiteral("Стоп (F6)"));
        reprint.setText(QStringLiteral("Последний (F8)"));
        stop.setEnabled(false);
        reprint.setEnabled(false);
        QObject::connect(&start, &QPushButton::clicked, &widget, [this] { start_listening(); });
        QObject::connect(&stop, &QPushButton::clicked, &widget, [this] { stop_listening(true); });
        QObject::connect(&reprint, &QPushButton::clicked, &widget, [this] { ++reprints; });
    }
    QWidget *page() override { return &widget; }
    QPushButton *start_button() override { return &start; }
    QPushButton *stop_button() override { return &stop; }
    QPushButton *reprint_button() override { return &reprint; }
    // A call while already running is counted too, which is how tests detect an unwanted second
    // start.
    void start_listening() override
    {
        ++starts;
        threads_running = true;
        start.setEnabled(false);
        stop.setEnabled(true);
    }
    // The recorded flag tells a stop with the user's alert (true, as from the Stop button) from a
    // silent one (false).
    void stop_listening(bool show_message) override
    {
        stops.push_back(show_message);
        threads_running = false;
        start.setEnabled(true);
        stop.setEnabled(false);
    }
    bool intake_threads_running() const override { return threads_running; }
    int numbers_not_taken() const override { return not_taken; }

    // The widget must stay above the buttons. Members are destroyed in reverse order, so the
    // buttons detach from their parent first; otherwise the widget would try to delete children
    // that are not on the heap.
    QWidget widget;
    QPushButton start{&widget};
    QPushButton stop{&widget};
    QPushButton reprint{&widget};
    int starts = 0;
    int reprints = 0;
    std::vector<bool> stops;
    bool threads_running = false;
    int not_taken = 0;
};

// One recorded print request. Equality covers all three fields, so tests can compare whole jobs.
struct Job
{
    QString text;
    int copies;
    bool split;
    bool operator==(const Job &o) const
    {
        return std::tie(text, copies, split) == std::tie(o.text, o.copies, o.split);
    }
};

class FakeQueue final : public JobQueue
{
public:
    void put_job(const QString &text, int copies, bool split) override
    {
        jobs.push_back({text, copies, split});
    }
    void put_reload_settings() override { ++reloads; }
    // `waiting` is set by the test and does not follow the size of `jobs`: recording a job does
    // not make it count as waiting.
    int jobs_waiting() const override { return waiting; }
    std::vector<Job> jobs;
    int reloads = 0;
    int waiting = 0;
};

// Counts stop requests, so a test can tell whether and how often the window ended its worker.
class FakeWorker final : public PrintWorker
{
public:
    void stop() override { ++stops; }
    int stops = 0;
};

// A concrete window of fakes; `now` drives its seconds clock. It builds the widgets the
// concrete window would, keeps them at hand and opens the base's operations to the tests.
class TestWindow final : public BaseMainWindow
{
public:
    TestWindow()
    {
        // The functions capture `this` and read the members when called, so changing `now`,
        // `has_tray` or `answer` later takes effect without installing them again.
        set_seconds_clock([this] { return now; });
        set_tray_available([this] { return has_tray; });
        // The first function answers questions with `answer`; the second records a warning's title
        // and text. Neither opens a box that would block the test.
        set_message_boxes([this](QWidget *, const QString &, const QString &) { return answer; },
                          [this](QWidget *, const QString &title, const QString &text) {
                              warnings.emplace_back(title, text);
                          });
        auto *central = new QWidget(this);
        setCentralWidget(central);
        auto_print_button = new ToggleButton(QStringLiteral("Автоматическая печать"), central);
        manual_print_button = new ToggleButton(QStringLiteral("Ручная печать"), central);
        auto_print_button->setChecked(true);
        counter_label = new QLabel(QStringLiteral("РАСПЕЧАТАНО: 0"), central);
        stacked_widget = new QStackedWidget(central);
        // Adding the page to the stack makes the stack its Qt parent, although the widget is a
        // member of the fake. The destructor has to undo this.
        stacked_widget->addWidget(page.page());
        manual_page = new QWidget;
        stacked_widget->addWidget(manual_page);
        Parts parts;
        parts.auto_print_button = auto_print_button;
        parts.manual_print_button = manual_print_button;
        parts.counter_label = counter_label;
        parts.stacked_widget = stacked_widget;
        parts.manual_display = manual_page;
        parts.cell_display = &page;
        parts.print_queue = &queue;
        parts.printer_daemon = &worker;
        // The parts are handed over last, when the widgets they point to exist.
        set_parts(parts);
    }
    ~TestWindow() override
    {
        // Shutdown has to run here, while the fakes are still alive. They are members of this
        // class and are gone by the time the base destructor runs.
        shutdown();
        // The page is owned by the fake, not by the stack.
        stacked_widget->removeWidget(page.page());
        // `removeWidget` takes the page out of the stack's layout but leaves its parent set, so
        // the parent is cleared separately.
        page.page()->setParent(nullptr);
    }
    void show_error_report() override { ++reports; }
    void show_settings() override { ++settings_opened; }

    // Requests made without a print queue.
    void drop_queue()
    {
        // The current parts are copied and set again with the queue alone cleared, so the other
        // pointers stay as they were.
        Parts parts = BaseMainWindow::parts();
        parts.print_queue = nullptr;
        set_parts(parts);
    }

    using BaseMainWindow::base_setup_signals;
    using BaseMainWindow::confirm_reset_counter;
    using BaseMainWindow::init_tray;
    using BaseMainWindow::keep_on_screen;
    using BaseMainWindow::label_counter;
    using BaseMainWindow::on_manual_print;
    using BaseMainWindow::on_manual_print_range;
    using BaseMainWindow::on_print_completed_global;
    using BaseMainWindow::on_tray_activated;
    using BaseMainWindow::reregister_hotkeys;
    using BaseMainWindow::save_window_geometry;
    using BaseMainWindow::setup_window_position;
    using BaseMainWindow::show_error_global;
    using BaseMainWindow::update_button_texts;

    FakePage page;
    FakeQueue queue;
    FakeWorker worker;
    QPushButton *auto_print_button = nullptr;
    QPushButton *manual_print_button = nullptr;
    QLabel *counter_label = nullptr;
    QStackedWidget *stacked_widget = nullptr;
    QWidget *manual_page = nullptr;
    // Seconds, as read by the window's clock. Time stands still until a test changes it.
    double now = 1000.0;
    bool has_tray = true;
    // Questions are declined by default, so a test that wants an action confirmed has to set Yes.
    QMessageBox::StandardButton answer = QMessageBox::No;
    std::vector<std::pair<QString, QString>> warnings;
    int reports = 0;
    int settings_opened = 0;
};

} // namespace km::test
