#include "foundation/app_paths.h"

#include "foundation/km_logger.h"
#include "platform/private_files.h"
#include "platform/system_info.h"
#include "schema/settings_schema.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include <atomic>
#include <mutex>

namespace km {

namespace {

QString join_path(const QString &folder, const QString &name)
{
    // Either separator counts as already there, so "C:\data\" gains no second one, while "/srv/km"
    // and "a.ini" give "/srv/km/a.ini".
    if (folder.endsWith(QLatin1Char('/')) || folder.endsWith(QLatin1Char('\\'))) {
        return folder + name;
    }
    return folder + QLatin1Char('/') + name;
}

std::mutex utils_mutex;
PathFunc app_path_func;

} // namespace

PathFunc create_app_path_getter(const QString &app_folder_name)
{
    auto permissions_fixed = std::make_shared<std::atomic<bool>>(false);
    return [app_folder_name, permissions_fixed](const QString &filename) {
        const QString data_folder = join_path(platform::data_root(), app_folder_name);
        QString folder = data_folder;
        const bool created = platform::make_private_folders(data_folder);
        if (!created) {
            folder = platform::executable_dir();
        }
        if (!permissions_fixed->exchange(true) && created) {
            platform::grant_users_modify(data_folder);
        }
        return filename.isEmpty() ? folder : join_path(folder, filename);
    };
}

QString resource_path(const QString &relative_path)
{
    return join_path(platform::executable_dir(), relative_path);
}

void init_utils(PathFunc get_path_func)
{
    std::lock_guard<std::mutex> lock(utils_mutex);
    app_path_func = std::move(get_path_func);
}

QString get_app_path(const QString &filename)
{
    // Copied under the lock but called outside it: the path function may touch the disk, and one
    // that came back to init_utils or get_app_path would otherwise deadlock.
    PathFunc func;
    {
        std::lock_guard<std::mutex> lock(utils_mutex);
        func = app_path_func;
    }
    return func ? func(filename) : filename;
}

QString private_settings_file(const QString &path)
{
    platform::make_private_file(path);
    return path;
}

std::unique_ptr<QSettings> open_settings()
{
    return std::make_unique<QSettings>(get_app_path(QStringLiteral("settings.ini")),
                                       QSettings::IniFormat);
}

std::unique_ptr<QSettings> open_settings_to_write()
{
    return std::make_unique<QSettings>(
        private_settings_file(get_app_path(QStringLiteral("settings.ini"))), QSettings::IniFormat);
}

void keep_data_folder_private()
{
    const QString folder = get_app_path();
    if (const std::optional<unsigned> mode = platform::narrow_folder(folder)) {
        log_event(
            QStringLiteral("SYSTEM: Папка данных была открыта другим пользователям (права %1), "
                           "доступ закрыт (права 0700): %2")
                .arg(*mode, 4, 8, QLatin1Char('0'))
                .arg(folder));
    }
}

void verify_settings_version(const QString &expected_version)
{
    namespace s = km::settings;
    auto store = open_settings_to_write();
    // A file that could not be read is left alone: clearing it would lose settings that are
    // only out of reach for the moment. A damaged file has nothing readable left to keep.
    if (store->status() == QSettings::AccessError) {
        log_event(QStringLiteral("Не удалось прочитать файл настроек: ") + store->fileName()
                  + QStringLiteral(". Проверка версии настроек пропущена."));
        return;
    }
    const QString stored = s::read(*store, s::app_version);
    if (stored == expected_version) {
        return;
    }
    log_event(QStringLiteral("Обнаружена старая версия настроек (") + stored
              + QStringLiteral("). Выполняю сброс."));

    // Values are kept as the store holds them: a text with a comma that was written without
    // quotes reads back as a list and must be written back whole.
    QList<QPair<QString, QVariant>> kept;
    for (const s::TextKey &key : {s::telegram_nick, s::pvz_id, s::pvz_name}) {
        const QVariant value = store->value(key.key(), QString());
        const bool worth_keeping = value.userType() == QMetaType::QStringList
                                       ? !value.toStringList().isEmpty()
                                       : !value.toString().isEmpty();
        if (worth_keeping) {
            kept.append({key.key(), value});
        }
    }
    store->clear();
    for (const auto &[key, value] : kept) {
        store->setValue(key, value);
    }
    store->setValue(s::app_version.key(), expected_version);
    store->sync();
    if (store->status() == QSettings::AccessError) {
        log_event(QStringLiteral("Не удалось сохранить файл настроек после сброса: ")
                  + store->fileName());
    }
}

} // namespace km
