#include "app/main_window.h"

#include "app/application.h"

#include "banner/banner_widget.h"

#include "foundation/app_paths.h"
#include "foundation/km_logger.h"
#include "foundation/named.h"
#include "foundation/themes.h"
#include "intake/cell_number_display.h"
#include "intake/manual_input.h"
#include "printing/print_queue.h"
#include "printing/printer_thread.h"
#include "schema/settings_schema.h"
#include "settings/settings_window.h"
#include "foundation/km_net.h"
#include "support/error_report.h"
#include "support/km_updater.h"

#include <QApplication>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QSettings>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace km {

namespace {

// The cell display as the window framework drives it.
class CellDisplayPage final : public ListeningPage
{
public:
    explicit CellDisplayPage(CellNumberDisplay &display)
        : display_(display)
    {
    }
    QWidget *page() override { return &display_; }
    QPushButton *start_button() override { return display_.start_button(); }
    QPushButton *stop_button() override { return display_.stop_button(); }
    QPushButton *reprint_button() override { return display_.reprint_button(); }
    void start_listening() override { display_.start_listening(); }
    void stop_listening(bool show_message) override { display_.stop_listening(show_message); }
    bool intake_threads_running() const override { return display_.intake_threads_running(); }
    int numbers_not_taken() const override { return display_.numbers_not_taken(); }

private:
    // Not owned. The stacked widget owns the display and is deleted by the window's base
    // destructor, after the window's members, so the display outlives this adapter.
    CellNumberDisplay &display_;
};

class SharedQueue final : public JobQueue
{
public:
    explicit SharedQueue(PrintQueue &queue)
        : queue_(queue)
    {
    }
    void put_job(const QString &text, int copies, bool split_at_half) override
    {
        queue_.put(PrintJob{text, copies, split_at_half, std::nullopt});
    }
    // The notice goes into the same queue as the jobs, so the worker meets it on its own thread
    // and the GUI thread does not touch the worker's state.
    void put_reload_settings() override { queue_.put(PrintItem(RELOAD_SETTINGS)); }
    int jobs_waiting() const override { return queue_.job_count(); }

private:
    PrintQueue &queue_;
};

class Daemon final : public PrintWorker
{
public:
    explicit Daemon(PrinterThread &thread)
        : thread_(thread)
    {
    }
    void stop() override { thread_.stop(); }

private:
    PrinterThread &thread_;
};

// The default behind run_settings_dialog_. exec() blocks in a nested event loop, so timers and
// signals of the main window still run while the dialog is open.
int default_settings_dialog(QWidget *parent)
{
    SettingsWindow dialog(parent);
    return dialog.exec();
}

} // namespace

MainWindow::MainWindow()
    : BaseMainWindow(nullptr)
    , run_settings_dialog_(default_settings_dialog)
{
    verify_settings_version(QString::fromLatin1(settings::SETTINGS_LAYOUT_VERSION));
    updater_ = std::make_unique<Updater>(this, QString::fromLatin1(CURRENT_VERSION),
                                         QString::fromLatin1(APP_ALIAS), net::UPDATE_JSON_URL);
    // Precise: a coarse timer may fire up to 5 % early.
    QTimer::singleShot(UPDATE_CHECK_DELAY_MS, Qt::PreciseTimer, this,
                       [this] { updater_->start_check(); });
    init_ui();
    load_settings(true);
    update_button_texts();
    setup_window_position();
    init_reminders([](const QString &name) { return get_app_path(name); });
}

// After the body the members are destroyed in reverse order of declaration: the adapters go before
// the objects they refer to, and the printer thread before the queue it reads. Keep that order in
// the header when adding members.
MainWindow::~MainWindow()
{
    // The close steps normally ran already; this covers a window destroyed otherwise, so
    // that the print worker never outlives it running.
    shutdown();
}

void MainWindow::init_ui()
{
    setWindowTitle(QStringLiteral("Kemri_ZUD ") + QString::fromLatin1(CURRENT_VERSION));
    const QString icon_path = resource_path(QStringLiteral("icon.ico"));
    if (QFile::exists(icon_path)) {
        setWindowIcon(QIcon(icon_path));
    }
    init_tray(icon_path);

    Parts parts;
    auto *central_widget = named(new QWidget(this), "central_widget");
    setCentralWidget(central_widget);
    auto *main_layout = named(new QVBoxLayout(central_widget), "main_layout");

    parts.auto_print_button =
        named(new ToggleButton(QStringLiteral("Автоматическая печать"), central_widget),
              "auto_print_button");
    parts.manual_print_button = named(
        new ToggleButton(QStringLiteral("Ручная печать"), central_widget), "manual_print_button");
    parts.auto_print_button->setChecked(true);
    auto *print_mode_layout = named(new QHBoxLayout, "print_mode_layout");
    print_mode_layout->addWidget(parts.auto_print_button);
    print_mode_layout->addWidget(parts.manual_print_button);
    main_layout->addLayout(print_mode_layout);

    parts.counter_label = named(new QLabel(QStringLiteral("РАСПЕЧАТАНО: 0")), "counter_label");

    print_queue_ = std::make_unique<PrintQueue>(PRINT_QUEUE_CAPACITY);
    queue_adapter_ = std::make_unique<SharedQueue>(*print_queue_);
    parts.print_queue = queue_adapter_.get();
    printer_thread_ = std::make_unique<PrinterThread>(*print_queue_);
    printer_thread_->setObjectName(QStringLiteral("printer_thread"));
    connect(printer_thread_.get(), &PrinterThread::print_completed, this,
            [this](int copies) { on_print_completed_global(copies); });
    connect(printer_thread_.get(), &PrinterThread::error_occurred, this,
            [this](const QString &msg) { show_error_global(msg); });
    worker_adapter_ = std::make_unique<Daemon>(*printer_thread_);
    parts.printer_daemon = worker_adapter_.get();
    printer_thread_->start();

    cell_number_display_ =
        named(new CellNumberDisplay(this, parts.counter_label), "cell_number_display");
    cell_number_display_->set_print_queue(print_queue_.get());
    page_adapter_ = std::make_unique<CellDisplayPage>(*cell_number_display_);
    parts.cell_display = page_adapter_.get();

    auto *manual_input = named(new SharedManualInput(this), "manual_input");
    parts.manual_display = manual_input;
    connect(manual_input, &SharedManualInput::print_requested, this,
            [this](const QString &text, int copies, bool split) {
                on_manual_print(text, copies, split);
            });
    connect(manual_input, &SharedManualInput::print_range_requested, this,
            [this](int start_num, int end_num) { on_manual_print_range(start_num, end_num); });

    parts.stacked_widget = named(new QStackedWidget(this), "stacked_widget");
    parts.stacked_widget->addWidget(cell_number_display_);
    parts.stacked_widget->addWidget(manual_input);
    main_layout->addWidget(parts.stacked_widget);

    parts.banner = named(new BannerWidget(QStringLiteral("ZUD"), get_app_path, this), "banner");
    main_layout->addWidget(parts.banner, 1);
    main_layout->addStretch(0);

    parts.report_button =
        named(new CustomButton(QStringLiteral("Техподдержка"), central_widget), "report_button");
    parts.reset_counter_button = named(
        new CustomButton(QStringLiteral("Сброс счетчика"), central_widget), "reset_counter_button");
    parts.settings_button =
        named(new CustomButton(QStringLiteral("Настройки"), central_widget), "settings_button");
    auto *bottom_layout = named(new QHBoxLayout, "bottom_layout");
    bottom_layout->addWidget(parts.report_button);
    bottom_layout->addStretch();
    bottom_layout->addWidget(parts.reset_counter_button);
    bottom_layout->addWidget(parts.settings_button);
    main_layout->addLayout(bottom_layout);
    set_parts(parts);

    listening_restart_timer_ = named(new QTimer(this), "listening_restart_timer");
    listening_restart_timer_->setSingleShot(true);
    listening_restart_timer_->setInterval(LISTENING_RESTART_DELAY_MS);
    connect(listening_restart_timer_, &QTimer::timeout, this,
            [this] { restart_listening_if_off(); });

    setup_signals();
}

void MainWindow::setup_signals()
{
    base_setup_signals();
}

// The dialog lives on the heap because its end is not tied to this scope: once exec() returns,
// delete_when_idle() is left to decide when it goes.
void MainWindow::show_error_report()
{
    auto *dialog = new ErrorReportDialog([](const QString &name) { return get_app_path(name); },
                                         this, QStringLiteral("ZUD"));
    dialog->exec();
    dialog->delete_when_idle();
}

void MainWindow::load_settings(bool at_start)
{
    QSettings settings(private_settings_file(get_app_path(QStringLiteral("settings.ini"))),
                       QSettings::IniFormat);
    if (at_start) {
        settings.setValue(settings::debug_mode.key(), false);
        settings.sync();
        set_debug_mode(false);
    }
    const QString printer = settings::read(settings, settings::printer);
    if (printer.isEmpty()) {
        log_event(QStringLiteral("Принтер не выбран в настройках."));
        return;
    }
    log_printer_info(printer, settings::read(settings, settings::pvz_id),
                     settings::read(settings, settings::pvz_name),
                     settings::read(settings, settings::label_size),
                     settings::read(settings, settings::offset_x),
                     settings::read(settings, settings::offset_y));
}

void MainWindow::restart_listening_if_off()
{
    // A hotkey may have started listening meanwhile; a second start would make a second
    // server on the port.
    if (listening_page() != nullptr && !listening_on()) {
        listening_page()->start_listening();
    }
}

bool MainWindow::listening_on() const
{
    return listening_page() != nullptr && listening_page()->stop_button()->isEnabled();
}

void MainWindow::show_settings()
{
    bool was_listening = listening_on();
    if (was_listening) {
        listening_page()->stop_listening(false);
    }
    // Reopened before the last cycle's delayed restart ran: that restart belongs to this
    // cycle now, so that listening does not start under the open dialog.
    if (listening_restart_timer_->isActive()) {
        listening_restart_timer_->stop();
        was_listening = true;
    }
    if (run_settings_dialog_(this) == QDialog::Accepted) {
        log_event(QStringLiteral("Настройки сохранены. Применяем изменения..."));
        apply_app_theme(*qApp);
        load_settings(false);
        update_button_texts();
        keep_on_screen();
        reregister_hotkeys();
        if (parts().print_queue != nullptr) {
            parts().print_queue->put_reload_settings();
        }
        if (was_listening) {
            listening_restart_timer_->start();
        }
    } else {
        log_event(QStringLiteral("Окно настроек закрыто без сохранения."));
        if (was_listening) {
            restart_listening_if_off();
        }
    }
}

} // namespace km
