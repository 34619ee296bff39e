/*
 * Registers three function-key hotkeys for the window's native handle and turns their presses into
 * clicks on the listening page's buttons. The key names are read from settings.ini on registration
 * only, so a changed name takes effect with the next registration. A press goes from
 * nativeEventFilter to on_hotkey, where two time tests on the window's clock may drop it. A key
 * that fails to register or release is logged and does not hold up the others.
 */
#include "shell/global_hotkey.h"

#include "shell/base_main_window.h"

#include "platform/global_hotkeys.h"
#include "schema/settings_schema.h"

#include <QSettings>

namespace km {

std::optional<int> hotkey_virtual_key(const QString &key_name)
{
    bool ok = false;
    // "F5" leaves "5" and gives VK_F1 + 4. A name of one character or none leaves an empty string,
    // which toInt rejects.
    const int n = key_name.mid(1).toInt(&ok);
    if (!ok) {
        return std::nullopt;
    }
    return platform::VK_F1 + n - 1;
}

GlobalHotKey::GlobalHotKey(BaseMainWindow &window,
                           PathFunc get_path_func,
                           LogFunc log_func,
                           platform::HotkeyFacility &facility)
    : window_(window)
    , get_path_func_(std::move(get_path_func))
    , log_event_(std::move(log_func))
    , facility_(facility)
{
}

void GlobalHotKey::register_hotkeys()
{
    QSettings settings(get_path_func_(QStringLiteral("settings.ini")), QSettings::IniFormat);
    const std::pair<int, QString> keys[] = {
        {start_id, settings::read(settings, settings::start_key)},
        {stop_id, settings::read(settings, settings::stop_key)},
        {reprint_id, settings::read(settings, settings::reprint_key)},
    };
    const quintptr handle = static_cast<quintptr>(window_.winId());
    QStringList names;
    for (const auto &[id, name] : keys) {
        // Collected before any registration is tried, so the closing log line lists the configured
        // names, including "Нет" and keys that failed.
        names << QLatin1Char('\'') + name + QLatin1Char('\'');
        if (name == QStringLiteral("Нет")) {
            continue;
        }
        try {
            const std::optional<int> code = hotkey_virtual_key(name);
            if (!code) {
                // Thrown only to reach the catch below, so an unusable name is logged like a
                // refusal by the facility and the loop goes on.
                throw platform::HotkeyError("имя клавиши не задает номер функциональной клавиши");
            }
            facility_.register_hotkey(handle, id, *code);
        } catch (const std::exception &e) {
            log_event_(QStringLiteral("!!! ОШИБКА РЕГИСТРАЦИИ ГОРЯЧЕЙ КЛАВИШИ ") + name
                       + QStringLiteral(": ") + QString::fromUtf8(e.what()));
        }
    }
    log_event_(QStringLiteral("Горячие клавиши зарегистрированы: [")
               + names.join(QStringLiteral(", ")) + QLatin1Char(']'));
}

void GlobalHotKey::unregister_hotkeys()
{
    log_event_(QStringLiteral("Освобождаю горячие клавиши..."));
    const quintptr handle = static_cast<quintptr>(window_.winId());
    for (const int id : {start_id, stop_id, reprint_id}) {
        if (handle == 0) {
            continue;
        }
        try {
            facility_.unregister_hotkey(handle, id);
        } catch (const std::exception &e) {
            log_event_(QStringLiteral("!!! ОШИБКА ОСВОБОЖДЕНИЯ ГОРЯЧЕЙ КЛАВИШИ ID ")
                       + QString::number(id) + QStringLiteral(": ") + QString::fromUtf8(e.what()));
        }
    }
    log_event_(QStringLiteral("Горячие клавиши освобождены."));
}

bool GlobalHotKey::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result)
{
    const std::optional<int> id = facility_.hotkey_id(eventType, message);
    if (!id) {
        return false;
    }
    if (result != nullptr) {
        *result = 0;
    }
    on_hotkey(*id);
    return true;
}

void GlobalHotKey::on_hotkey(int id)
{
    const double now = window_.seconds_now();
    // The time is shared by all three keys, so Stop pressed 0.3 s after Start is dropped too. A
    // dropped press does not move the time: of presses at 10.0, 10.3 and 10.6 the first and third
    // pass.
    if (last_hotkey_time_ && now - *last_hotkey_time_ < DEBOUNCE_SECONDS) {
        log_event_(QStringLiteral(
            "ИГНОРИРОВАНИЕ: Слишком быстрое повторное нажатие (дребезг/шум принтера)"));
        return;
    }
    // Stored before the cool-down test, so a press which that test drops still starts a new
    // debounce period.
    last_hotkey_time_ = now;
    const std::optional<double> last_print = window_.last_print_time();
    if (last_print && now - *last_print < PRINT_COOLDOWN_SECONDS) {
        log_event_(
            QStringLiteral("ИГНОРИРОВАНИЕ фантомной горячей клавиши (Cooldown после печати)"));
        return;
    }
    ListeningPage *page = window_.listening_page();
    if (id == start_id) {
        log_event_(QStringLiteral("Нажата горячая клавиша СТАРТ"));
        if (page != nullptr) {
            // click() does nothing on a disabled button, so the page's enabled states limit the
            // hotkeys as well.
            page->start_button()->click();
        }
    } else if (id == stop_id) {
        log_event_(QStringLiteral("Нажата горячая клавиша СТОП"));
        if (page != nullptr) {
            page->stop_button()->click();
        }
    } else if (id == reprint_id && window_.automatic_mode()) {
        log_event_(QStringLiteral("Нажата горячая клавиша ПОВТОР"));
        if (page != nullptr) {
            page->reprint_button()->click();
        }
    }
}

} // namespace km
