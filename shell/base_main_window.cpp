#include "shell/base_main_window.h"

#include "shell/global_hotkey.h"
#include "shell/reminders.h"

#include "foundation/app_paths.h"
#include "foundation/km_logger.h"
#include "foundation/window_placement.h"
#include "schema/settings_schema.h"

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
#include <QWindow>

#include <algorithm>

namespace km {

namespace {

const QString BUTTON_STYLE = QStringLiteral("QPushButton { font-size: 14px; padding: 8px 16px; }");
constexpr int BUTTON_HEIGHT = 40;
constexpr int GEOMETRY_SAVE_DELAY_MS = 1000;

// "Нет" is the stored choice for no key, so the word then stands alone; otherwise "Старт" with
// "F5" gives "Старт (F5)".
QString caption(const QString &word, const QString &key)
{
    if (key == QStringLiteral("Нет")) {
        return word;
    }
    return word + QStringLiteral(" (") + key + QStringLiteral(")");
}

// Stands behind ask_question_ until that is replaced. No is the default button, so pressing Enter
// by habit declines.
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

// Reads the steady clock, which changes to the system time do not move. The value has no calendar
// meaning; it is useful for the difference between two readings.
double monotonic_seconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Makes the stack as tall as its current page instead of its tallest one. It has to run again
// whenever the current page changes, because the policies are set for one particular page.
void fit_stack_to_current(QStackedWidget *stacked)
{
    for (int i = 0; i < stacked->count(); ++i) {
        QWidget *page = stacked->widget(i);
        // A page with an Ignored vertical policy adds no height to the stack's size hint, so a
        // tall hidden page cannot stretch the window.
        const auto vertical =
            page == stacked->currentWidget() ? QSizePolicy::Preferred : QSizePolicy::Ignored;
        page->setSizePolicy(QSizePolicy::Preferred, vertical);
    }
    // Maximum makes the size hint the upper limit, so spare height in the window goes to other
    // widgets.
    stacked->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    stacked->updateGeometry();
}

// Width is 30% of the available width, held between 420 and 600; the banner's minimum height is
// exchanged for half that width, and the total is capped at 90% of the available height. With
// 1920x1040 available, a hint of 500 and a banner of 100, the width is 576 and the height 500 -
// 100 + 288 = 688, under the cap of 936. A width of 1366 gives 409, raised to 420.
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
    , ask_question_(default_question)
    , show_warning_(default_warning)
{
    // Any way the application ends (the tray's exit, the session ending) runs the close
    // steps before the event loop returns, so no worker thread outlives it.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { shutdown(); });
}

// The concrete window runs shutdown() in its own destructor, while its parts still exist.
BaseMainWindow::~BaseMainWindow() = default;

// Takes ownership and destroys the filter held before. Nothing is registered here;
// reregister_hotkeys() does that for the filter held at the time.
void BaseMainWindow::set_hotkey_filter(std::unique_ptr<GlobalHotKey> filter)
{
    hotkey_filter_ = std::move(filter);
}

// The button's checked state is itself the record of the mode, with no separate flag to keep in
// step. Without the button the answer is false.
bool BaseMainWindow::automatic_mode() const
{
    return parts_.auto_print_button != nullptr && parts_.auto_print_button->isChecked();
}

// ---- placement and geometry memory ----

void BaseMainWindow::setup_window_position()
{
    const auto settings = open_settings();
    const QVariant stored = settings->value(settings::window_geometry.key());
    // An absent key or bytes that Qt cannot restore both fall through to the computed first
    // placement.
    if (stored.isValid() && restoreGeometry(stored.toByteArray())) {
        return;
    }
    // Settle the layout first, so the window's minimum width is known: a window that cannot
    // be as narrow as computed is placed by its real width and stays inside the screen.
    if (layout() != nullptr) {
        layout()->activate();
    }
    const QRect available = QApplication::primaryScreen()->availableGeometry();
    const int banner_height = (parts_.banner != nullptr && !parts_.banner->isHidden())
                                  ? parts_.banner->minimumHeight()
                                  : 0;
    const QSize size = first_window_size(available, sizeHint().height(), banner_height);
    // The resize comes before the move because the move reads the frame width, which may exceed
    // the computed width when the layout's minimum is larger.
    resize(size);
    move(available.right() - frameGeometry().width(), 0);
}

void BaseMainWindow::keep_on_screen()
{
    // A changed look re-lays out the widgets one level per pass of the event loop, from the
    // innermost up; activating every layout from the innermost widget up gives the window its
    // new size now.
    const QList<QWidget *> widgets = findChildren<QWidget *>();
    for (auto it = widgets.crbegin(); it != widgets.crend(); ++it) {
        if ((*it)->layout() != nullptr) {
            (*it)->layout()->activate();
        }
    }
    if (layout() != nullptr) {
        layout()->activate();
    }
    keep_window_on_screen(this);
}

void BaseMainWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    // The frame the window manager puts around the window is known only once the window
    // appears on the screen; the restored geometry and the first placement leave it out.
    if (!placed_on_screen_ && windowHandle() != nullptr) {
        windowHandle()->installEventFilter(this);
    }
}

bool BaseMainWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == windowHandle() && event->type() == QEvent::Expose && !placed_on_screen_
        && windowHandle()->isExposed()) {
        placed_on_screen_ = true;
        windowHandle()->removeEventFilter(this);
        keep_on_screen();
    }
    return QMainWindow::eventFilter(watched, event);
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

// Called for each move and resize event. Starting a running timer restarts it, so a long drag ends
// in one save, a second after its last event, rather than a file write per step.
void BaseMainWindow::schedule_geometry_save()
{
    if (geometry_timer_ == nullptr) {
        geometry_timer_ = new QTimer(this);
        geometry_timer_->setObjectName(QStringLiteral("geometry_timer"));
        geometry_timer_->setSingleShot(true);
        connect(geometry_timer_, &QTimer::timeout, this, [this] { save_window_geometry(); });
    }
    geometry_timer_->start(GEOMETRY_SAVE_DELAY_MS);
}

void BaseMainWindow::save_window_geometry()
{
    if (!isVisible() || isMinimized()) {
        return;
    }
    try {
        const auto settings = open_settings_to_write();
        settings->setValue(settings::window_geometry.key(), saveGeometry());
        settings->sync();
    } catch (...) {
        // The stored place is a convenience; a failed save keeps the old one.
    }
}

// ---- reminders ----

void BaseMainWindow::init_reminders(const PathFunc &get_path_func)
{
    reminder_manager_ = new ReminderManager(this, get_path_func);
    reminder_manager_->setObjectName(QStringLiteral("reminder_manager"));
}

// ---- hotkeys ----

void BaseMainWindow::reregister_hotkeys()
{
    if (hotkey_filter_) {
        // The old registrations go first, so a key that is no longer chosen does not stay taken.
        hotkey_filter_->unregister_hotkeys();
        hotkey_filter_->register_hotkeys();
    }
}

// ---- print errors and manual jobs ----

void BaseMainWindow::show_error_global(const QString &msg)
{
    show_warning_(this, QStringLiteral("Ошибка печати"), msg);
}

void BaseMainWindow::on_manual_print(const QString &text, int copies, bool split_mode)
{
    if (parts_.print_queue != nullptr) {
        parts_.print_queue->put_job(text, copies, split_mode);
    }
}

// Both ends are included: 3 to 5 queues "3", "4" and "5" as separate jobs of one copy each, with
// split mode off. A start above the end queues nothing.
void BaseMainWindow::on_manual_print_range(int start_num, int end_num)
{
    if (parts_.print_queue == nullptr) {
        return;
    }
    for (int n = start_num; n <= end_num; ++n) {
        parts_.print_queue->put_job(QString::number(n), 1, false);
    }
}

// ---- counter ----

void BaseMainWindow::on_print_completed_global(int copies)
{
    last_print_time_ = seconds_clock_();
    label_counter_ += copies;
    update_counter_display();
}

void BaseMainWindow::update_counter_display()
{
    if (parts_.counter_label != nullptr) {
        parts_.counter_label->setText(QStringLiteral("РАСПЕЧАТАНО: ")
                                      + QString::number(label_counter_));
    }
    try {
        const auto settings = open_settings_to_write();
        if (settings::read(*settings, settings::roll_counter_enabled)) {
            settings->setValue(settings::saved_label_counter.key(), label_counter_);
            settings->sync();
        }
    } catch (...) {
        // The shown count is right already; storing it is best effort.
    }
}

void BaseMainWindow::reset_counter()
{
    label_counter_ = 0;
    update_counter_display();
    try {
        const auto settings = open_settings_to_write();
        settings->setValue(settings::saved_label_counter.key(), 0);
        settings->sync();
    } catch (...) {
    }
    log_event(QStringLiteral("Счетчик сброшен."));
}

void BaseMainWindow::confirm_reset_counter()
{
    if (ask_question_(this, QStringLiteral("Подтверждение"), QStringLiteral("Сбросить счетчик?"))
        == QMessageBox::Yes) {
        reset_counter();
    }
}

// ---- signals, modes, captions ----

void BaseMainWindow::base_setup_signals()
{
    if (parts_.stacked_widget != nullptr) {
        // currentChanged reports changes only, so the page already showing is fitted by hand.
        fit_stack_to_current(parts_.stacked_widget);
        connect(parts_.stacked_widget, &QStackedWidget::currentChanged, this,
                [this](int) { fit_stack_to_current(parts_.stacked_widget); });
    }
    if (parts_.report_button != nullptr) {
        connect(parts_.report_button, &QPushButton::clicked, this, [this] { show_error_report(); });
    }
    if (parts_.settings_button != nullptr) {
        connect(parts_.settings_button, &QPushButton::clicked, this, [this] { show_settings(); });
    }
    if (parts_.reset_counter_button != nullptr) {
        connect(parts_.reset_counter_button, &QPushButton::clicked, this,
                [this] { confirm_reset_counter(); });
    }
    if (parts_.auto_print_button != nullptr) {
        connect(parts_.auto_print_button, &QPushButton::clicked, this,
                [this] { toggle_print_mode(parts_.auto_print_button); });
    }
    if (parts_.manual_print_button != nullptr) {
        connect(parts_.manual_print_button, &QPushButton::clicked, this,
                [this] { toggle_print_mode(parts_.manual_print_button); });
    }
    try {
        const auto settings = open_settings();
        // The count continues from the stored number under the same setting that lets it be
        // stored: 120 saved before the last exit shows as 120 again. With the setting off,
        // counting begins at 0.
        if (settings::read(*settings, settings::roll_counter_enabled)) {
            label_counter_ = settings::read(*settings, settings::saved_label_counter);
            update_counter_display();
        }
    } catch (...) {
        // A failed restore starts the count at 0.
    }
}

// Sets both buttons explicitly, because a click on a checkable button has already flipped it:
// clicking the active mode would otherwise leave neither checked. setChecked() does not emit
// clicked, so this does not call itself. Switching to automatic shows its page but does not start
// listening; switching to manual stops a running intake.
void BaseMainWindow::toggle_print_mode(QPushButton *clicked)
{
    if (clicked == nullptr) {
        return;
    }
    if (clicked == parts_.auto_print_button) {
        parts_.auto_print_button->setChecked(true);
        if (parts_.manual_print_button != nullptr) {
            parts_.manual_print_button->setChecked(false);
        }
        if (parts_.stacked_widget != nullptr && parts_.cell_display != nullptr) {
            parts_.stacked_widget->setCurrentWidget(parts_.cell_display->page());
        }
        log_event(QStringLiteral("Переключение в автоматический режим."));
    } else if (clicked == parts_.manual_print_button) {
        if (parts_.auto_print_button != nullptr) {
            parts_.auto_print_button->setChecked(false);
        }
        parts_.manual_print_button->setChecked(true);
        if (parts_.stacked_widget != nullptr && parts_.manual_display != nullptr) {
            parts_.stacked_widget->setCurrentWidget(parts_.manual_display);
        }
        log_event(QStringLiteral("Переключение в ручной режим."));
        if (parts_.cell_display != nullptr && parts_.cell_display->intake_threads_running()) {
            parts_.cell_display->stop_listening(false);
        }
    }
}

void BaseMainWindow::update_button_texts()
{
    const auto settings = open_settings();
    const QString start = settings::read(*settings, settings::start_key);
    const QString stop = settings::read(*settings, settings::stop_key);
    const QString reprint = settings::read(*settings, settings::reprint_key);
    if (parts_.cell_display != nullptr) {
        parts_.cell_display->start_button()->setText(caption(QStringLiteral("Старт"), start));
        parts_.cell_display->stop_button()->setText(caption(QStringLiteral("Стоп"), stop));
        parts_.cell_display->reprint_button()->setText(
            caption(QStringLiteral("Последний"), reprint));
    }
}

// ---- tray, minimise, close ----

void BaseMainWindow::init_tray(const QString &icon_path)
{
    // tray_option() answers false until this icon exists, so before this call minimising and
    // closing behave as in an ordinary window.
    tray_icon_ = new QSystemTrayIcon(this);
    tray_icon_->setObjectName(QStringLiteral("tray_icon"));
    tray_icon_->setIcon(QFile::exists(icon_path) ? QIcon(icon_path)
                                                 : style()->standardIcon(QStyle::SP_ComputerIcon));
    // The tray icon does not take ownership of its context menu, so the window is made the parent
    // and deletes it.
    auto *menu = new QMenu(this);
    auto *restore = new QAction(QStringLiteral("Развернуть"), this);
    connect(restore, &QAction::triggered, this, [this] { showNormal(); });
    auto *quit = new QAction(QStringLiteral("Выход"), this);
    // Goes to force_quit() rather than close(), which the close-to-tray setting could turn into
    // another hide.
    connect(quit, &QAction::triggered, this, [this] { force_quit(); });
    menu->addAction(restore);
    menu->addSeparator();
    menu->addAction(quit);
    tray_icon_->setContextMenu(menu);
    connect(tray_icon_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) { on_tray_activated(reason); });
    tray_icon_->show();
}

void BaseMainWindow::on_tray_activated(QSystemTrayIcon::ActivationReason reason)
{
    if (reason == QSystemTrayIcon::DoubleClick) {
        showNormal();
        activateWindow();
    }
}

// The setting alone is not enough: without an icon in a working tray, a hidden window would leave
// the user no way to bring it back.
bool BaseMainWindow::tray_option(bool enabled) const
{
    return enabled && tray_icon_ != nullptr && tray_available_();
}

void BaseMainWindow::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::WindowStateChange && isMinimized()) {
        const auto settings = open_settings();
        if (tray_option(settings::read(*settings, settings::minimize_to_tray))) {
            // Hiding waits for the next turn of the event loop, so the state change now being
            // delivered is finished first.
            QTimer::singleShot(0, this, [this] { hide(); });
        }
    }
    QMainWindow::changeEvent(event);
}

// True means the close was turned into a hide and the caller must do nothing more. Once
// force_quit() has set quitting_, the answer is false whatever the setting says.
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
    // tray_icon_ cannot be null here, because tray_option() has just required it.
    tray_icon_->showMessage(QStringLiteral("Kemri"),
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
    // Set before anything else, so a close event arriving during the exit is not diverted to the
    // tray.
    quitting_ = true;
    if (tray_icon_ != nullptr) {
        tray_icon_->hide();
    }
    shutdown();
    QCoreApplication::exit(0);
}

// Reached from a real close, from force_quit() and from aboutToQuit, which follows both when the
// loop ends. The flag is raised before the work, so later or nested calls return at once.
void BaseMainWindow::shutdown()
{
    if (shut_down_) {
        return;
    }
    shut_down_ = true;
    log_event(QStringLiteral("=== ПРОГРАММА ЗАКРЫВАЕТСЯ ==="));
    // Intake is told to stop before the printer, so the source of new numbers is closed ahead of
    // the part that prints them.
    if (parts_.cell_display != nullptr) {
        parts_.cell_display->stop_listening(false);
    }
    if (hotkey_filter_) {
        hotkey_filter_->unregister_hotkeys();
    }
    if (parts_.printer_daemon != nullptr) {
        parts_.printer_daemon->stop();
    }
    // The labels in the queue are left, as the close has always done, but not silently: each
    // was answered "ok" or asked for by hand.
    const int unprinted =
        (parts_.print_queue != nullptr ? parts_.print_queue->jobs_waiting() : 0)
        + (parts_.cell_display != nullptr ? parts_.cell_display->numbers_not_taken() : 0);
    if (unprinted > 0) {
        log_event(QStringLiteral("При закрытии остались ненапечатанными этикеток: ")
                  + QString::number(unprinted));
    }
    if (tray_icon_ != nullptr) {
        tray_icon_->hide();
    }
}

} // namespace km
