// kmzd: the pickup-point label tool.

#include "foundation/app_paths.h"
#include "foundation/km_logger.h"

#include <QApplication>

namespace {
const QString APP_FOLDER = QStringLiteral("Kemri_ZUD");
const QString APP_NAME = QStringLiteral("Kemri_ZUD");
const QString APP_VERSION = QStringLiteral("3.6.0");
} // namespace

int main(int argc, char *argv[])
{
    const km::PathFunc get_app_path = km::create_app_path_getter(APP_FOLDER);
    km::init_utils(get_app_path);
    km::init_logger(get_app_path, APP_NAME, APP_VERSION);

    QApplication app(argc, argv);
    km::log_event(QStringLiteral("=== ЗАПУСК ПРОГРАММЫ ==="));
    return 0;
}
