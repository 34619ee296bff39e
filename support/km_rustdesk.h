#pragma once

// Control of the remote-desktop client (RustDesk, or the maker's branded build of it): find its
// executable, read its ID (by asking it, then from its configuration file), format an ID for
// display, make a password and set it as the client's permanent password with administrator
// rights. Failures come back as results, never as exceptions; nothing is logged.
//
// No mutable state: every operation may run on any thread, also at the same time.

#include "platform/processes.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <optional>
#include <utility>

namespace km::rustdesk {

inline constexpr const char *PASSWORD_ALPHABET =
    "abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr int ID_QUERY_TIMEOUT_MS = 10000;
inline constexpr int PASSWORD_RUN_TIMEOUT_MS = 20000;

// Where the client is looked for, in order.
struct ClientPlaces
{
    QStringList install_dirs;
    QStringList exe_names;
    QStringList extra_exes; // full paths tried after install_dirs x exe_names
    QStringList config_files;

    // The places from the environment as it is now: ProgramFiles, ProgramFiles(x86), APPDATA
    // and WINDIR as on Windows (joined with "/"), then the client's own Linux places.
    static ClientPlaces from_environment();
};

// The places read once, when first needed (the program's constants).
const ClientPlaces &client_places();

// (ok, reason): reason empty when ok, else a Russian phrase in lower case.
using SetPasswordResult = std::pair<bool, QString>;

// One client configuration; the free functions below use the program's places and processes.
class RustDeskClient
{
public:
    RustDeskClient(ClientPlaces places, platform::Processes &processes);

    // `custom_path` when it is an absolute path to a regular executable file, else the first
    // executable of the places; nothing when there is none.
    std::optional<QString> find_exe(const QString &custom_path = QString()) const;
    // `cancel` (may be null) ends a running query of the client early.
    std::optional<QString> get_rustdesk_id(const QString &custom_path = QString(),
                                           const std::atomic<bool> *cancel = nullptr) const;
    SetPasswordResult set_password(const QString &password,
                                   const QString &custom_path = QString()) const;

    // The ID that the client at `exe` prints for "--get-id" (waited for at most 10 s).
    std::optional<QString> id_from_exe(const QString &exe,
                                       const std::atomic<bool> *cancel = nullptr) const;
    // The ID on the first "id =" line that has one, in the first configuration file with one.
    std::optional<QString> id_from_config() const;

private:
    ClientPlaces places_;
    platform::Processes &processes_;
};

// The first run of 6 to 12 digits standing alone in `text` once blanks are removed.
std::optional<QString> clean_id(const std::optional<QString> &text);
// The ID in groups of three counted from the right ("123 456 789"); empty for nothing.
QString format_id(const std::optional<QString> &rd_id);
// `length` characters drawn securely and uniformly from PASSWORD_ALPHABET.
QString generate_password(int length = 8);

std::optional<QString> find_exe(const QString &custom_path = QString());
std::optional<QString> get_rustdesk_id(const QString &custom_path = QString(),
                                       const std::atomic<bool> *cancel = nullptr);
// The client of the program's places and processes.
const RustDeskClient &program_client();
SetPasswordResult set_password(const QString &password, const QString &custom_path = QString());

} // namespace km::rustdesk
