#include "shell/base_main_window.h"

#include "shell/global_hotkey.h"
#include "shell/reminders.h"

#include "foundation/app_paths.h"
#include "foundation/km_logger.h"
#include "settings/settings_schema.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QScreen>
#include <QSettings>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>

#include <algorithm>

namespace km {

namespace {

const QString BUTTON_STYLE = QStringLiteral("QPushButton { font-size: 14px; padding: 8px 16px; }");
constexpr int BUTTON_HEIGHT = 40;
constexpr int GEOMETRY_SAVE_DELAY_MS = 1000;

QString caption(const QString &word, const QString &key)
{
    if (key == QStringLiteral("Нет")) {
        return word;
    }
    return word + QStringLiteral(" (") + key + QStringLiteral(")");
}

QMessageBox::StandardButton
default_question(QWidget *parent, const QString &title, const QString &text)
{
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No);
}

void default_warning(QWidget *parent, const QString &title, const QString &text)
{
    QMessageBox::warning(parent, title, text);
}

} // namespace

double monotonic_seconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void fit_stack_to_current(QStackedWidget *stacked)
{
    for (int i = 0; i < stacked->count(); ++i) {
        QWidget *page = stacked->widget(i);
        const auto vertical =
            page == stacked->currentWidget() ? QSizePolicy::Preferred : QSizePolicy::Ignored;
        page->setSizePolicy(QSizePolicy::Preferred, vertical);
    }
    stacked->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    stacked->updateGeometry();
}

QSize first_window_size(const QRect &available, int hint_height, int banner_height)
{
    const int width = std::max(420, std::min(600, static_cast<int>(available.width() * 0.3)));
    const int height = hint_height - banner_height + static_cast<int>(width * 0.5);
    const int cap = static_cast<int>(available.height() * 0.9);
    return {width, std::min(height, cap)};
}

CustomButton::CustomButton(const QString &text, QWidget *parent)
    : QPushButton(text, parent)
{
    setFixedHeight(BUTTON_HEIGHT);
    setStyleSheet(BUTTON_STYLE);
}

ToggleButton::ToggleButton(const QString &text, QWidget *parent)
    : QPushButton(text, parent)
{
    setCheckable(true);
    setFixedHeight(BUTTON_HEIGHT);
    setStyleSheet(BUTTON_STYLE
                  + QStringLiteral(" QPushButton:checked { background-color: "
                                   "#4CAF50; color: white; border: 1px solid "
                                   "#4CAF50; }"));
}

BaseMainWindow::BaseMainWindow(QWidget *parent)
    : QMainWindow(parent)
    , ask_question(default_question)
    , show_warning(default_warning)
{
    // Any way the application ends (the tray's exit, the session ending) runs the close
    // steps before the event loop returns, so no worker thread outlives it.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { shutdown(); });
}

// The concrete window runs shutdown() in its own destructor, while its parts still exist.
BaseMainWindow::~BaseMainWindow() = default;

// ---- placement and geometry memory ----

void BaseMainWindow::setup_window_position()
{
    const auto settings = open_settings();
    const QVariant stored = settings->value(settings::window_geometry.key());
    if (stored.isValid() && restoreGeometry(stored.toByteArray())) {
        return;
    }
    // Settle the layout first, so the window's minimum width is known: a window that cannot
    // be as narrow as computed is placed by its real width and stays inside the screen.
    if (layout() != nullptr) {
        layout()->activate();
    }
    const QRect available = QApplication::primaryScreen()->availableGeometry();
    const int banner_height =
        (banner != nullptr && !banner->isHidden()) ? banner->minimumHeight() : 0;
    const QSize size = first_window_size(available, sizeHint().height(), banner_height);
    resize(size);
    move(available.right() - frameGeometry().width(), 0);
}

void BaseMainWindow::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    schedule_geometry_save();
}

void BaseMainWindow::moveEvent(QMoveEvent *event)
{
    QMainWindow::moveEvent(event);
    schedule_geometry_save();
}

void BaseMainWindow::schedule_geometry_save()
{
    if (geometry_timer == nullptr) {
        geometry_timer = new QTimer(this);
        geometry_timer->setSingleShot(true);
        connect(geometry_timer, &QTimer::timeout, this, [this] { save_window_geometry(); });
    }
    geometry_timer->start(GEOMETRY_SAVE_DELAY_MS);
}

void BaseMainWindow::save_window_geometry()
{
    if (!isVisible() || isMinimized()) {
        return;
    }
    try {
        const auto settings = open_settings();
        settings->setValue(settings::window_geometry.key(), saveGeometry());
        settings->sync();
    } catch (...) {
        // The stored place is a convenience; a failed save keeps the old one.
    }
}

// ---- reminders ----

void BaseMainWindow::init_reminders(const PathFunc &get_path_func)
{
    reminder_manager = new ReminderManager(this, get_path_func);
}

// ---- hotkeys ----

void BaseMainWindow::reregister_hotkeys()
{
    if (hotkey_filter) {
        hotkey_filter->unregister_hotkeys();
        hotkey_filter->register_hotkeys();
    }
}

// ---- print errors and manual jobs ----

void BaseMainWindow::show_error_global(const QString &msg)
{
    show_warning(this, QStringLiteral("Ошибка печати"), msg);
}

void BaseMainWindow::on_manual_print(const QString &text, int copies, bool split_mode)
{
    if (shared_print_queue != nullptr) {
        shared_print_queue->put_job(text, copies, split_mode);
    }
}

void BaseMainWindow::on_manual_print_range(int start_num, int end_num)
{
    if (shared_print_queue == nullptr) {
        return;
    }
    for (int n = start_num; n <= end_num; ++n) {
        shared_print_queue->put_job(QString::number(n), 1, false);
    }
}

// ---- counter ----

void BaseMainWindow::on_print_completed_global(int copies)
{
    last_print_time = seconds_clock();
    label_counter += copies;
    update_counter_display();
}

void BaseMainWindow::update_counter_display()
{
    if (counter_label != nullptr) {
        counter_label->setText(QStringLiteral("РАСПЕЧАТАНО: ") + QString::number(label_counter));
    }
    try {
        const auto settings = open_settings();
        if (settings::read(*settings, settings::roll_counter_enabled)) {
            settings->setValue(settings::saved_label_counter.key(), label_counter);
            settings->sync();
        }
    } catch (...) {
        // The shown count is right already; storing it is best effort.
    }
}

void BaseMainWindow::reset_counter()
{
    label_counter = 0;
    update_counter_display();
    try {
        const auto settings = open_settings();
        settings->setValue(settings::saved_label_counter.key(), 0);
        settings->sync();
    } catch (...) {
    }
    log_event(QStringLiteral("Счетчик сброшен."));
}

void BaseMainWindow::confirm_reset_counter()
{
    if (ask_question(this, QStringLiteral("Подтверждение"), QStringLiteral("Сбросить счетчик?"))
        == QMessageBox::Yes) {
        reset_counter();
    }
}

// ---- signals, modes, captions ----

void BaseMainWindow::base_setup_signals()
{
    if (stacked_widget != nullptr) {
        fit_stack_to_current(stacked_widget);
        connect(stacked_widget, &QStackedWidget::currentChanged, this,
                [this](int) { fit_stack_to_current(stacked_widget); });
    }
    if (report_button != nullptr) {
        connect(report_button, &QPushButton::clicked, this, [this] { show_error_report(); });
    }
    if (settings_button != nullptr) {
        connect(settings_button, &QPushButton::clicked, this, [this] { show_settings(); });
    }
    if (reset_counter_button != nullptr) {
        connect(reset_counter_button, &QPushButton::clicked, this,
                [this] { confirm_reset_counter(); });
    }
    if (auto_print_button != nullptr) {
        connect(auto_print_button, &QPushButton::clicked, this,
                [this] { toggle_print_mode(auto_print_button); });
    }
    if (manual_print_button != nullptr) {
        connect(manual_print_button, &QPushButton::clicked, this,
                [this] { toggle_print_mode(manual_print_button); });
    }
    try {
        const auto settings = open_settings();
        if (settings::read(*settings, settings::roll_counter_enabled)) {
            label_counter = settings::read(*settings, settings::saved_label_counter);
            update_counter_display();
        }
    } catch (...) {
        // A failed restore starts the count at 0.
    }
}

void BaseMainWindow::toggle_print_mode(QPushButton *clicked)
{
    if (clicked == nullptr) {
        return;
    }
    if (clicked == auto_print_button) {
        auto_print_button->setChecked(true);
        if (manual_print_button != nullptr) {
            manual_print_button->setChecked(false);
        }
        if (stacked_widget != nullptr && cell_display != nullptr) {
            stacked_widget->setCurrentWidget(cell_display->page());
        }
        log_event(QStringLiteral("Переключение в автоматический режим."));
    } else if (clicked == manual_print_button) {
        if (auto_print_button != nullptr) {
            auto_print_button->setChecked(false);
        }
        manual_print_button->setChecked(true);
        if (stacked_widget != nullptr && manual_display != nullptr) {
            stacked_widget->setCurrentWidget(manual_display);
        }
        log_event(QStringLiteral("Переключение в ручной режим."));
        if (cell_display != nullptr && cell_display->intake_threads_running()) {
            cell_display->stop_listening(false);
        }
    }
}

void BaseMainWindow::update_button_texts()
{
    const auto settings = open_settings();
    const QString start = settings::read(*settings, settings::start_key);
    const QString stop = settings::read(*settings, settings::stop_key);
    const QString reprint = settings::read(*settings, settings::reprint_key);
    if (cell_display != nullptr) {
        cell_display->start_button()->setText(caption(QStringLiteral("Старт"), start));
        cell_display->stop_button()->setText(caption(QStringLiteral("Стоп"), stop));
        cell_display->reprint_button()->setText(caption(QStringLiteral("Последний"), reprint));
    }
}

// ---- tray, minimise, close ----

void BaseMainWindow::init_tray(const QString &icon_path)
{
    tray_icon = new QSystemTrayIcon(this);
    tray_icon->setIcon(QFile::exists(icon_path) ? QIcon(icon_path)
                                                : style()->standardIcon(QStyle::SP_ComputerIcon));
    auto *menu = new QMenu(this);
    auto *restore = new QAction(QStringLiteral("Развернуть"), this);
    connect(restore, &QAction::triggered, this, [this] { showNormal(); });
    auto *quit = new QAction(QStringLiteral("Выход"), this);
    connect(quit, &QAction::triggered, this, [this] { force_quit(); });
    menu->addAction(restore);
    menu->addSeparator();
    menu->addAction(quit);
    tray_icon->setContextMenu(menu);
    connect(tray_icon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) { on_tray_activated(reason); });
    tray_icon->show();
}

void BaseMainWindow::on_tray_activated(QSystemTrayIcon::ActivationReason reason)
{
    if (reason == QSystemTrayIcon::DoubleClick) {
        showNormal();
        activateWindow();
    }
}

bool BaseMainWindow::tray_option(bool enabled) const
{
    return enabled && tray_icon != nullptr && tray_available();
}

void BaseMainWindow::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::WindowStateChange && isMinimized()) {
        const auto settings = open_settings();
        if (tray_option(settings::read(*settings, settings::minimize_to_tray))) {
            QTimer::singleShot(0, this, [this] { hide(); });
        }
    }
    QMainWindow::changeEvent(event);
}

bool BaseMainWindow::check_close_to_tray(QCloseEvent *event)
{
    if (quitting_) {
        return false;
    }
    const auto settings = open_settings();
    if (!tray_option(settings::read(*settings, settings::close_to_tray))) {
        return false;
    }
    event->ignore();
    hide();
    tray_icon->showMessage(QStringLiteral("Kemri"),
                           QStringLiteral("Программа свернута в трей и продолжает работу."),
                           QSystemTrayIcon::Information, 2000);
    return true;
}

void BaseMainWindow::closeEvent(QCloseEvent *event)
{
    if (check_close_to_tray(event)) {
        return;
    }
    shutdown();
    event->accept();
    // The application does not quit on its last window (a message box closed while this
    // window sits in the tray must not end it), so the real close ends the loop itself.
    QCoreApplication::exit(0);
}

void BaseMainWindow::force_quit()
{
    quitting_ = true;
    if (tray_icon != nullptr) {
        tray_icon->hide();
    }
    shutdown();
    QCoreApplication::exit(0);
}

void BaseMainWindow::shutdown()
{
    if (shut_down_) {
        return;
    }
    shut_down_ = true;
    log_event(QStringLiteral("=== ПРОГРАММА ЗАКРЫВАЕТСЯ ==="));
    if (cell_display != nullptr) {
        cell_display->stop_listening(false);
    }
    if (hotkey_filter) {
        hotkey_filter->unregister_hotkeys();
    }
    if (printer_daemon != nullptr) {
        printer_daemon->stop();
    }
    // The labels in the queue are left, as the close has always done, but not silently: each
    // was answered "ok" or asked for by hand.
    const int unprinted = (shared_print_queue != nullptr ? shared_print_queue->jobs_waiting() : 0)
                          + (cell_display != nullptr ? cell_display->numbers_not_taken() : 0);
    if (unprinted > 0) {
        log_event(QStringLiteral("При закрытии остались ненапечатанными этикеток: ")
                  + QString::number(unprinted));
    }
    if (tray_icon != nullptr) {
        tray_icon->hide();
    }
}

} // namespace km
