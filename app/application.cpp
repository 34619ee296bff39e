#include "app/application.h"

#include "app/main_window.h"

#include "foundation/app_paths.h"
#include "foundation/km_logger.h"
#include "foundation/themes.h"
#include "shell/global_hotkey.h"

#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QSocketNotifier>

namespace km {

int start_program(QApplication &app, const StartupParts &parts)
{
    if (parts.instance_checker.is_running()) {
        parts.warn(QStringLiteral("Предупреждение"), QStringLiteral("Программа уже запущена!"));
        return 1;
    }
    log_event(QStringLiteral("=== ЗАПУСК ПРОГРАММЫ ==="));
    // The window may sit in the tray while a parentless message box closes; that must not
    // end the program. The window's close and the tray's exit end the loop on purpose.
    app.setQuitOnLastWindowClosed(false);
    apply_app_theme(app);
    MainWindow main_window;
    main_window.set_hotkey_filter(std::make_unique<GlobalHotKey>(
        main_window, PathFunc([](const QString &name) { return get_app_path(name); }),
        LogFunc([](const QString &line) { log_event(line); }), parts.hotkeys));
    app.installNativeEventFilter(main_window.hotkey_filter());
    main_window.hotkey_filter()->register_hotkeys();
    main_window.show();
    return parts.run_loop(main_window);
}

Application::Application(int &argc,
                         char **argv,
                         std::unique_ptr<platform::HotkeyFacility> hotkeys,
                         const QString &runtime_folder)
    : QApplication(argc, argv)
    , instance_checker(
          QString::fromLatin1(MUTEX_NAME),
          [](const QString &line) { log_event(line); },
          runtime_folder)
    , hotkeys_(hotkeys ? std::move(hotkeys) : platform::create_hotkey_facility())
{
    // Every text the staff see is Russian, the buttons Qt names itself included. Without the
    // translation file (not installed) they stay in English and nothing else changes.
    if (qt_translator_.load(QLocale(QLocale::Russian, QLocale::Russia), QStringLiteral("qtbase"),
                            QStringLiteral("_"),
                            QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        installTranslator(&qt_translator_);
    }
}

Application::~Application() = default;

bool Application::notify(QObject *receiver, QEvent *event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        handle_uncaught_exception();
        return false;
    }
}

int Application::start()
{
    const StartupParts parts{
        instance_checker, *hotkeys_,
        [](const QString &title, const QString &text) {
            QMessageBox::warning(nullptr, title, text);
        },
        [this](MainWindow &window) {
            // SIGTERM, SIGINT, SIGHUP: the way out of the tray's "Выход".
            QSocketNotifier notifier(termination_signals_.handle(), QSocketNotifier::Read);
            connect(&notifier, &QSocketNotifier::activated, &window, [this, &window] {
                const QString name = termination_signals_.take();
                if (!name.isEmpty()) {
                    log_event(QStringLiteral("Получен сигнал ") + name
                              + QStringLiteral(": программа закрывается."));
                    window.force_quit();
                }
            });
            return exec();
        }};
    return start_program(*this, parts);
}

} // namespace km
