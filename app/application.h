#pragma once

// The application object: the single-instance guard, the hotkey facility and the start-up
// order from the theme to the event loop. An exception that escapes an event handler is
// caught in notify() and handed to the logger's last-chance handler, so none crosses the
// event loop.

#include "shell/single_instance_checker.h"

#include "foundation/km_version.h"

#include "platform/global_hotkeys.h"
#include "platform/termination_signals.h"

#include <QApplication>
#include <QTranslator>

#include <functional>
#include <memory>

namespace km {

class MainWindow;

// Names and versions the start-up hands out.
inline constexpr const char *APP_FOLDER = "Kemri_ZUD";
inline constexpr const char *APP_NAME = "Kemri_ZUD";
// The edition's key in the update manifest, a build setting (KM_APP_ALIAS) so that a package of
// its own can have its own entry. The manifest's address is net::UPDATE_JSON_URL.
inline constexpr const char *APP_ALIAS = KM_APP_ALIAS;
inline constexpr const char *APP_USER_MODEL_ID = "Kemri_ZUD v" KM_VERSION_STRING;
inline constexpr const char *MUTEX_NAME = "KemriZUDMutex";

// What start_program needs around it; the program binds the real ones, tests their own.
struct StartupParts
{
    SingleInstanceChecker &instance_checker;
    platform::HotkeyFacility &hotkeys;
    // Shows the refusal of a second copy and waits for the user.
    std::function<void(const QString &title, const QString &text)> warn;
    // Runs the event loop with the window shown and returns its result.
    std::function<int(MainWindow &)> run_loop;
};

// The start-up from the single-instance test to the end of the event loop: the refusal of a
// second copy, the start line, the theme, the main window, the hotkey filter and its keys, the
// window shown, the loop.
int start_program(QApplication &app, const StartupParts &parts);

class Application final : public QApplication
{
    Q_OBJECT
public:
    // The hotkey facility is chosen once the platform is up (null: this session's own).
    // `runtime_folder` names the session for the guard ("" is the current one).
    Application(int &argc,
                char **argv,
                std::unique_ptr<platform::HotkeyFacility> hotkeys = nullptr,
                const QString &runtime_folder = QString());
    ~Application() override;

    bool notify(QObject *receiver, QEvent *event) override;

    // 1 when another copy runs (after the user closed the warning), else the event loop's
    // result.
    int start();

    SingleInstanceChecker instance_checker;

private:
    // From the construction on, so that a request to end that comes during start-up waits
    // for the event loop instead of killing the program.
    platform::TerminationSignals termination_signals_;
    std::unique_ptr<platform::HotkeyFacility> hotkeys_;
    // Qt's own texts (standard buttons such as OK, Cancel, Yes, No) in Russian.
    QTranslator qt_translator_;
};

} // namespace km
