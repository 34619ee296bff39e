#include "support/km_rustdesk.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStringDecoder>

namespace km::rustdesk {

namespace {

// A variable that is set but empty gives the empty string, not the fallback. In from_environment
// such a base makes join return an empty path, which is then left out of the lists.
QString env_or(const char *name, const QString &fallback)
{
    return qEnvironmentVariableIsSet(name) ? qEnvironmentVariable(name) : fallback;
}

// Parts joined with one "/" (none added after a part that ends with one); an empty first part
// stands for "not here" and gives an empty path.
QString join(const QString &base, const QStringList &parts)
{
    if (base.isEmpty()) {
        return QString();
    }
    QString path = base;
    for (const QString &p : parts) {
        // For example "/opt" with "RustDesk" gives "/opt/RustDesk", and a base of "C:/" gives
        // "C:/RustDesk" without a doubled slash.
        if (!path.endsWith(QLatin1Char('/'))) {
            path += QLatin1Char('/');
        }
        path += p;
    }
    return path;
}

// An empty XDG_CONFIG_HOME counts as unset here, unlike in env_or.
QString config_home()
{
    const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
    return xdg.isEmpty() ? QDir::homePath() + QStringLiteral("/.config") : xdg;
}

// A relative path is refused even if it exists, so the result never depends on the current working
// directory.
bool is_executable_file(const QString &path)
{
    const QFileInfo info(path);
    return info.isAbsolute() && info.isFile() && info.isExecutable();
}

} // namespace

ClientPlaces ClientPlaces::from_environment()
{
    // Unset variables: Program Files becomes /opt; the 32-bit folder and the LocalService
    // profile have no counterpart and are left out; the user's application data is the XDG
    // configuration folder.
    const QString program_files = env_or("ProgramFiles", QStringLiteral("/opt"));
    const QString program_files_x86 = env_or("ProgramFiles(x86)", QString());
    const QString appdata = env_or("APPDATA", config_home());
    const QString windir = env_or("WINDIR", QString());

    ClientPlaces places;
    // The order is the search priority: find_exe returns the first hit, so a client in a
    // Kemri_Support folder wins over one in the RustDesk folder.
    for (const QString &dir : {join(program_files, {QStringLiteral("Kemri_Support")}),
                               join(program_files_x86, {QStringLiteral("Kemri_Support")}),
                               join(program_files, {QStringLiteral("RustDesk")})}) {
        if (!dir.isEmpty()) {
            places.install_dirs << dir;
        }
    }
    places.exe_names = {QStringLiteral("kemri_support.exe"), QStringLiteral("rustdesk.exe")};
    places.extra_exes = {QStringLiteral("/usr/bin/rustdesk"),
                         QStringLiteral("/usr/local/bin/rustdesk"),
                         QStringLiteral("/opt/rustdesk/rustdesk")};
    const QStringList toml = {QStringLiteral("RustDesk"), QStringLiteral("config"),
                              QStringLiteral("RustDesk.toml")};
    // Also a priority list: the user's own file comes before the LocalService one. With APPDATA
    // unset, the first entry lies under the XDG configuration folder.
    for (const QString &file :
         {join(appdata, toml),
          join(windir,
               QStringList{QStringLiteral("ServiceProfiles"), QStringLiteral("LocalService"),
                           QStringLiteral("AppData"), QStringLiteral("Roaming")}
                   + toml),
          join(config_home(), {QStringLiteral("rustdesk"), QStringLiteral("RustDesk.toml")})}) {
        if (!file.isEmpty()) {
            places.config_files << file;
        }
    }
    return places;
}

const ClientPlaces &client_places()
{
    // Built once, even when several threads arrive together; changes to the environment after the
    // first call have no effect.
    static const ClientPlaces places = ClientPlaces::from_environment();
    return places;
}

// The places are owned by the client, but the process runner is held by reference and must outlive
// it.
RustDeskClient::RustDeskClient(ClientPlaces places, platform::Processes &processes)
    : places_(std::move(places))
    , processes_(processes)
{
}

std::optional<QString> RustDeskClient::find_exe(const QString &custom_path) const
{
    // An unusable custom path is not an error; the search simply goes on with the known places.
    if (!custom_path.isEmpty() && is_executable_file(custom_path)) {
        return custom_path;
    }
    for (const QString &dir : places_.install_dirs) {
        // Each folder is tried with every name before the next folder, so folder order outranks
        // name order.
        for (const QString &name : places_.exe_names) {
            const QString path = join(dir, {name});
            if (is_executable_file(path)) {
                return path;
            }
        }
    }
    for (const QString &path : places_.extra_exes) {
        if (is_executable_file(path)) {
            return path;
        }
    }
    return std::nullopt;
}

std::optional<QString> clean_id(const std::optional<QString> &text)
{
    if (!text || text->isEmpty()) {
        return std::nullopt;
    }
    QString joined = *text;
    // Removing blanks first lets a grouped ID match: "123 456 789" becomes "123456789".
    joined.remove(QLatin1Char(' '));
    // The word boundaries refuse longer runs instead of cutting them: 13 digits give no match, not
    // the first 12. With the Unicode option a Cyrillic letter touching the digits also counts as
    // part of the word.
    static const QRegularExpression pattern(QStringLiteral("\\b([0-9]{6,12})\\b"),
                                            QRegularExpression::UseUnicodePropertiesOption);
    const QRegularExpressionMatch match = pattern.match(joined);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    return match.captured(1);
}

std::optional<QString> RustDeskClient::id_from_exe(const QString &exe,
                                                   const std::atomic<bool> *cancel) const
{
    const platform::CapturedRun run =
        processes_.run_captured(exe, {QStringLiteral("--get-id")}, ID_QUERY_TIMEOUT_MS, cancel);
    // Output of a query that timed out is discarded, as it may be incomplete. The caller then
    // falls back to the configuration files.
    if (!run.started || run.timed_out) {
        return std::nullopt;
    }
    return clean_id(QString::fromLocal8Bit(run.output));
}

std::optional<QString> RustDeskClient::id_from_config() const
{
    // Anchored at the line start, so a key that merely ends in "id", such as "enc_id", is not
    // taken.
    static const QRegularExpression id_line(QStringLiteral("^\\s*id\\s*="));
    for (const QString &path : places_.config_files) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            continue;
        }
        // Bytes that do not decode are dropped.
        QString text = QStringDecoder(QStringDecoder::Utf8)(file.readAll());
        text.remove(QChar::ReplacementCharacter);
        // "\r\n" stands first so that a Windows line end counts as one break.
        const QStringList lines = text.split(QRegularExpression(QStringLiteral("\r\n|\n|\r")));
        for (const QString &line : lines) {
            if (!id_line.match(line).hasMatch()) {
                continue;
            }
            // Quotes around the value do no harm, since they form word boundaries for clean_id. A
            // line without a usable ID does not end the search; later lines and files are still
            // tried.
            if (auto id = clean_id(line.mid(line.indexOf(QLatin1Char('=')) + 1))) {
                return id;
            }
        }
    }
    return std::nullopt;
}

std::optional<QString> RustDeskClient::get_rustdesk_id(const QString &custom_path,
                                                       const std::atomic<bool> *cancel) const
{
    // The custom path matters only for the executable; the configuration files read as a fallback
    // are the same whatever path was given.
    if (const auto exe = find_exe(custom_path)) {
        if (auto id = id_from_exe(*exe, cancel)) {
            return id;
        }
    }
    return id_from_config();
}

QString format_id(const std::optional<QString> &rd_id)
{
    if (!rd_id || rd_id->isEmpty()) {
        return QString();
    }
    // Groups count characters, not UTF-16 units: a surrogate pair stays in one group.
    const QString &id = *rd_id;
    QList<qsizetype> starts;
    for (qsizetype i = 0; i < id.size(); ++i) {
        starts << i;
        if (id.at(i).isHighSurrogate() && i + 1 < id.size() && id.at(i + 1).isLowSurrogate()) {
            ++i;
        }
    }
    const qsizetype count = starts.size();
    const qsizetype head = count % 3 == 0 ? 3 : count % 3;
    const auto group = [&](qsizetype from, qsizetype to) {
        const qsizetype end = to < count ? starts.at(to) : id.size();
        return id.mid(starts.at(from), end - starts.at(from));
    };
    QStringList groups{group(0, head)};
    for (qsizetype i = head; i < count; i += 3) {
        groups << group(i, i + 3);
    }
    return groups.join(QLatin1Char(' '));
}

QString generate_password(int length)
{
    const QString alphabet = QString::fromLatin1(PASSWORD_ALPHABET);
    QString password;
    for (int i = 0; i < length; ++i) {
        // bounded() excludes its upper limit, so the index stays inside the alphabet and no
        // character is favoured, as a plain modulo could do.
        password += alphabet.at(int(QRandomGenerator::system()->bounded(quint32(alphabet.size()))));
    }
    return password;
}

SetPasswordResult RustDeskClient::set_password(const QString &password,
                                               const QString &custom_path) const
{
    const auto exe = find_exe(custom_path);
    if (!exe) {
        return {false, QStringLiteral("программа техподдержки не установлена")};
    }
    // The client needs the password on its command line; it is passed as its own argument.
    const platform::ElevatedRun run = processes_.run_elevated(
        *exe, {QStringLiteral("--password"), password}, PASSWORD_RUN_TIMEOUT_MS);
    switch (run.outcome) {
    // A client still running when the wait ends counts as success; the caller cannot tell this
    // from a clean exit with code 0.
    case platform::ElevatedRun::Outcome::StillRunning:
        return {true, QString()};
    case platform::ElevatedRun::Outcome::Exited:
        if (run.exit_code == 0) {
            return {true, QString()};
        }
        return {false, QStringLiteral("программа вернула код ") + QString::number(run.exit_code)};
    case platform::ElevatedRun::Outcome::NotRun:
        break;
    }
    return {false, QStringLiteral("не удалось задать пароль (") + run.error + QStringLiteral(")")};
}

const RustDeskClient &program_client()
{
    // The client refers to the system process runner, so both are set up on first use rather than
    // at program start.
    static const RustDeskClient client(client_places(), platform::system_processes());
    return client;
}

std::optional<QString> find_exe(const QString &custom_path)
{
    return program_client().find_exe(custom_path);
}

std::optional<QString> get_rustdesk_id(const QString &custom_path, const std::atomic<bool> *cancel)
{
    return program_client().get_rustdesk_id(custom_path, cancel);
}

SetPasswordResult set_password(const QString &password, const QString &custom_path)
{
    return program_client().set_password(password, custom_path);
}

} // namespace km::rustdesk
