#include "foundation/system_services.h"

#include "foundation/km_logger.h"
#include "platform/autostart.h"
#include "platform/process_priority.h"

#include <QCoreApplication>
#include <QString>

#include <exception>

namespace km {

void set_autostart(bool enable)
{
    const QString name = QString::fromLatin1(AUTOSTART_ENTRY_NAME);
    platform::delete_scheduled_task(name);
    try {
        if (enable) {
            platform::write_autostart_entry(name, QCoreApplication::applicationFilePath());
            log_event(QStringLiteral("SYSTEM: Автозапуск добавлен в реестр пользователя."));
        } else if (platform::remove_autostart_entry(name)) {
            log_event(QStringLiteral("SYSTEM: Автозапуск удален из реестра пользователя."));
        }
    } catch (const std::exception &e) {
        log_event(QStringLiteral("Ошибка настройки автозапуска в реестре: ")
                  + QString::fromUtf8(e.what()));
    }
}

void set_high_priority()
{
    QString line;
    try {
        platform::raise_priority_above_normal();
        line = QStringLiteral("SYSTEM: Приоритет процесса повышен до ВЫСОКОГО.");
    } catch (const std::exception &e) {
        line =
            QStringLiteral("SYSTEM: Не удалось повысить приоритет: ") + QString::fromUtf8(e.what());
    }
    // log_event echoes the line to standard output before it writes the file, so the line
    // shows once on standard output and once in the log.
    log_event(line);
}

} // namespace km
