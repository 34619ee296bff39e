/*
 * Turns numbers arriving from the browser into print jobs while the scanner's status labels are
 * accepted beside them. A start builds both sources, connects their signals, runs them and only
 * then flips the buttons; from there on the work is done in slots. A number meets the start-number
 * filter first: a lower one is only shown as skipped, any other is shown, queued and remembered
 * for reprinting. An error from the server leads back to the stopped state.
 */
#include "intake/cell_number_display.h"

#include "foundation/app_paths.h"
#include "foundation/km_logger.h"
#include "labels/km_labels.h"
#include "schema/settings_schema.h"

#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QTimer>

#include <algorithm>
#include <iterator>
#include <limits>

namespace km {

namespace {

constexpr int TITLE_RESET_MS = 1000;

const QString WAITING_FOR_BROWSER = QStringLiteral("ОЖИДАНИЕ ИЗ БРАУЗЕРА");

// The hook's service signals, in the order of the status texts.
struct StatusLabel
{
    void (GlobalKeyboardHook::*signal)();
    const settings::BoolKey &setting;
};

// Row i is paired with STATUS_TEXTS.at(i) in start_listening, so moving or adding a row needs the
// same change in those texts, or a label gets another's text.
const StatusLabel STATUS_LABELS[] = {
    {&GlobalKeyboardHook::defect_code_scanned, settings::print_defect},
    {&GlobalKeyboardHook::surplus_code_scanned, settings::print_surplus},
    {&GlobalKeyboardHook::pvz_code_scanned, settings::print_pvz},
    {&GlobalKeyboardHook::supplier_code_scanned, settings::print_supplier},
};
static_assert(std::size(STATUS_LABELS) == 4);

// Whether the part of a browser number before its first "-" is below the start number. A
// part that is no whole number is never below; one too long for the integer type is above
// every start number.
bool below_start_number(const QString &number, int start_number)
{
    // With a start number of 15, "12-3" gives 12 and is below, while "15" is not; "-5" has an
    // empty first part and does not match.
    static const QRegularExpression whole(QStringLiteral("^\\+?([0-9]+)$"));
    const QString part = number.section(QLatin1Char('-'), 0, 0).trimmed();
    const QRegularExpressionMatch match = whole.match(part);
    if (!match.hasMatch()) {
        return false;
    }
    bool fits = false;
    const qint64 value = match.captured(1).toLongLong(&fits, 10);
    // An overflowing conversion leaves value at 0, which would pass for a low number, so fits has
    // to be tested first.
    return fits && value < start_number;
}

} // namespace

CellNumberDisplay::CellNumberDisplay(QWidget *parent, QLabel *counter)
    : BaseCellDisplay(parent, counter)
{
    connect_signals();
}

void CellNumberDisplay::connect_signals()
{
    connect(start_button(), &QPushButton::clicked, this, [this] { start_listening(); });
    // clicked carries a bool; connected directly, it would arrive as show_message = false and
    // suppress the alert. The lambda drops it, so the default true applies.
    connect(stop_button(), &QPushButton::clicked, this, [this] { stop_listening(); });
    connect(reprint_button(), &QPushButton::clicked, this, [this] { reprint_last_number(); });
}

void CellNumberDisplay::start_listening()
{
    // A second start would leave the running pair without a reference.
    if (stop_button()->isEnabled()) {
        return;
    }
    if (!check_printer()) {
        return;
    }
    log_event(QStringLiteral("--- СТАРТ ПРОСЛУШКИ (РЕЖИМ БРАУЗЕРА + СКАНЕР СПЕЦСТАТУСОВ) ---"));

    auto *server = new WebServerThread(web_server_port_, this);
    replace_web_server(server);
    connect(server, &WebServerThread::number_received, this,
            &CellNumberDisplay::on_browser_number_received);
    connect(server, &WebServerThread::error_occurred, this,
            &CellNumberDisplay::show_error_and_stop);
    server->start();

    GlobalKeyboardHook *hook = replace_keyboard_hook(std::make_unique<GlobalKeyboardHook>());
    for (int i = 0; i < int(std::size(STATUS_LABELS)); ++i) {
        const StatusLabel &label = STATUS_LABELS[i];
        const QString status_text = STATUS_TEXTS.at(i);
        const QString setting_key = label.setting.key();
        connect(hook, label.signal, this, [this, status_text, setting_key] {
            handle_special_scan_instantly(status_text, setting_key);
        });
    }
    hook->start();

    // These two calls are what turns listening on: the guard above and show_error_and_stop look at
    // the Stop button, not at the threads.
    start_button()->setEnabled(false);
    stop_button()->setEnabled(true);
    title_label()->setText(WAITING_FOR_BROWSER);
    number_label()->clear();

    const std::unique_ptr<QSettings> settings = open_settings();
    if (settings::read(*settings, settings::idle_autostop_enabled)) {
        const int minutes = settings::read(*settings, settings::idle_autostop_minutes);
        // Computed wide: a hand-edited huge value must not wrap round to a negative interval.
        const qint64 interval_ms = qint64(minutes) * 60 * 1000;
        // 30 minutes gives 1,800,000 ms. 35,792 minutes would be 2,147,520,000 ms, above the int
        // limit, and is cut to 2,147,483,647; a negative product becomes 0 and fires as soon as
        // the event loop runs.
        idle_timer()->start(
            int(std::clamp<qint64>(interval_ms, 0, std::numeric_limits<int>::max())));
    }
}

void CellNumberDisplay::on_browser_number_received(const QString &number_text,
                                                   const QString &barcode)
{
    const int start_number = start_print_number();
    if (below_start_number(number_text, start_number)) {
        log_event(QStringLiteral("Режим браузера: номер '") + escaped_for_log(number_text)
                  + QStringLiteral("' ПРОПУЩЕН (меньше стартового № ")
                  + QString::number(start_number) + QStringLiteral(")."));
        title_label()->setText(QStringLiteral("ПРОПУЩЕН"));
        number_label()->setText(number_text);
        reset_later(TITLE_RESET_MS, title_label(), WAITING_FOR_BROWSER);
        return;
    }
    title_label()->setText(QStringLiteral("ПОЛУЧЕН НОМЕР"));
    number_label()->setText(number_text);
    log_event(QStringLiteral("Режим браузера: номер '") + escaped_for_log(number_text)
              + QStringLiteral("' отправлен в очередь на печать."));
    if (print_queue()) {
        print_queue()->put(PrintJob{number_text, 1, false, barcode});
    }
    remember_number(number_text, barcode);
    reprint_button()->setEnabled(true);
    // start() without an argument begins the same interval anew, so an accepted number buys
    // another full idle period; a skipped one does not. The test keeps a countdown that is off
    // from being started here.
    if (idle_timer()->isActive()) {
        idle_timer()->start();
    }
    reset_later(TITLE_RESET_MS, title_label(), WAITING_FOR_BROWSER);
}

int CellNumberDisplay::start_print_number()
{
    // The path found for the last number serves while the file is there; without it the path
    // is asked for again (the folder may have been made anew meanwhile).
    QString path = start_number_ ? start_number_->path : QString();
    platform::FileStamp stamp = path.isEmpty() ? platform::FileStamp() : platform::file_stamp(path);
    if (!stamp.exists) {
        path = get_app_path(QStringLiteral("settings.ini"));
        stamp = platform::file_stamp(path);
    }
    // The stamp is taken before the file is parsed. If the file changes in between, the older
    // stamp is stored with the newer value and the next number reads again; the other order could
    // keep a stale value.
    if (!start_number_ || start_number_->path != path || start_number_->stamp != stamp) {
        QSettings settings(path, QSettings::IniFormat);
        start_number_ =
            StartNumber{path, stamp, settings::read(settings, settings::start_print_number)};
    }
    return start_number_->value;
}

void CellNumberDisplay::show_error_and_stop(const QString &error_message)
{
    show_error(error_message);
    // The modal box keeps handling events while it is open, so listening may have ended by the
    // time it closes; hence the test comes after it. Passing false spares the user a second alert.
    if (stop_button()->isEnabled()) {
        stop_listening(false);
    }
}

} // namespace km
