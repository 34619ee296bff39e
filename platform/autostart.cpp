/*
 * An autostart entry is known by its name alone: writing and removing both ask
 * autostart_entry_path for the file, which reads the environment anew on each call. Both must
 * therefore run under the same XDG_CONFIG_HOME to meet at the same file. The program path passes
 * through desktop_exec_value before it enters the entry text. Folder and file failures surface as
 * SystemError with a text.
 */
#include "platform/autostart.h"

#include "platform/system_error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace km::platform {

QString autostart_caption()
{
#ifdef Q_OS_WIN
    return QStringLiteral("Запускать вместе с Windows");
#else
    return QStringLiteral("Запускать при входе в систему");
#endif
}

QString config_home()
{
    const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
    // The base-directory rules ignore a relative value.
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg)) {
        return xdg;
    }
    return QDir::homePath() + QStringLiteral("/.config");
}

QString autostart_entry_path(const QString &name)
{
    return config_home() + QStringLiteral("/autostart/") + name + QStringLiteral(".desktop");
}

// A reader undoes the string escapes first and the quoting second, so they are applied here in the
// opposite order. The path /opt/a$b becomes "/opt/a\$b" after the first pass and "/opt/a\\$b"
// after the second; a backslash in the path ends up as four.
QString desktop_exec_value(const QString &program)
{
    // Inside a quoted argument, '"', '`', '$' and '\' take a backslash.
    QString quoted;
    quoted.reserve(program.size() + 8);
    quoted += QLatin1Char('"');
    for (const QChar c : program) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$')
            || c == QLatin1Char('\\')) {
            quoted += QLatin1Char('\\');
        }
        quoted += c;
    }
    quoted += QLatin1Char('"');

    // The Exec key is a string value: its own escapes come on top, and '%' starts a field code.
    QString value;
    value.reserve(quoted.size() + 8);
    for (const QChar c : quoted) {
        if (c == QLatin1Char('\\')) {
            value += QStringLiteral("\\\\");
        } else if (c == QLatin1Char('\n')) {
            value += QStringLiteral("\\n");
        } else if (c == QLatin1Char('\t')) {
            value += QStringLiteral("\\t");
        } else if (c == QLatin1Char('\r')) {
            value += QStringLiteral("\\r");
        } else if (c == QLatin1Char('%')) {
            value += QStringLiteral("%%");
        } else {
            value += c;
        }
    }
    return value;
}

void write_autostart_entry(const QString &name, const QString &program)
{
    const QString path = autostart_entry_path(name);
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) {
        throw SystemError(QStringLiteral("Не удалось создать папку ") + folder);
    }
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=")
                          + name + QStringLiteral("\nExec=") + desktop_exec_value(program)
                          + QStringLiteral("\nTerminal=false\n"
                                           "X-GNOME-Autostart-enabled=true\n");
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        throw SystemError(file.errorString());
    }
    const QByteArray bytes = entry.toUtf8();
    if (file.write(bytes) != bytes.size()) {
        // The text is taken before cancelling, so that the exception reports the write's own
        // error.
        const QString error = file.errorString();
        file.cancelWriting();
        throw SystemError(error);
    }
    // The existing entry stays in place until this succeeds.
    if (!file.commit()) {
        throw SystemError(file.errorString());
    }
}

bool remove_autostart_entry(const QString &name)
{
    const QFileInfo info(autostart_entry_path(name));
    // exists() follows links and is false for a link whose target is gone. The second test catches
    // that case, and remove() then deletes the link itself.
    if (!info.exists() && !info.isSymLink()) {
        return false;
    }
    QFile file(info.filePath());
    if (!file.remove()) {
        throw SystemError(file.errorString());
    }
    return true;
}

void delete_scheduled_task(const QString &name)
{
    Q_UNUSED(name);
}

} // namespace km::platform
