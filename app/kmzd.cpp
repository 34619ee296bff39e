// kmzd: the pickup-point label tool.

#include "app/application.h"

#include "foundation/app_paths.h"
#include "foundation/critical_error_box.h"
#include "foundation/km_logger.h"
#include "foundation/system_services.h"
#include "platform/app_identity.h"
#include "platform/cups_spooler.h"

#include <memory>

int main(int argc, char *argv[])
{
    const km::PathFunc get_app_path =
        km::create_app_path_getter(QString::fromLatin1(km::APP_FOLDER));
    km::init_utils(get_app_path);
    km::init_logger(get_app_path, QString::fromLatin1(km::APP_NAME),
                    QString::fromLatin1(km::CURRENT_VERSION));
    km::keep_data_folder_private();
    km::install_critical_error_box();
    km::platform::set_app_user_model_id(QString::fromLatin1(km::APP_USER_MODEL_ID));
    km::set_high_priority();
    try {
        km::Application app(argc, argv);
        // Printers are the CUPS queues (the server CUPS_SERVER names, else the machine's),
        // then the virtual label printers. Made once the application exists: the pages' fonts
        // need it.
        km::platform::set_spooler(std::make_shared<km::platform::CupsSpooler>());
        try {
            return app.start();
        } catch (...) {
            // A failure while the window is built: logged and shown; no window
            // follows.
            km::handle_uncaught_exception();
            return 1;
        }
    } catch (...) {
        km::handle_uncaught_exception();
        return 1;
    }
}
