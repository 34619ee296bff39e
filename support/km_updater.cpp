#include "support/km_updater.h"

#include "support/crypto_library.h"
#include "support/km_update_key.h"

#include "foundation/json_truth.h"
#include "foundation/km_logger.h"
#include "foundation/km_net.h"
#include "platform/private_files.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QProcess>
#include <QProgressDialog>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>

namespace km {

namespace {

constexpr int CHECK_WAIT_MS = 5000;
// Limits the manifest request and the signature request alike.
constexpr int CHECK_OVERALL_MS = 15000;
constexpr qint64 MANIFEST_MAX = 1024 * 1024;
constexpr int DOWNLOAD_WAIT_MS = 10000;
constexpr int DOWNLOAD_OVERALL_MS = 10 * 60 * 1000;
// Applied twice: as the cap on the download and again in verify_signature before the file is
// mapped.
constexpr qint64 INSTALLER_MAX = 256 * 1024 * 1024;
// An Ed25519 signature is 64 raw bytes. The same signature as base64 text would be 88 characters
// and is refused for its length.
constexpr int SIGNATURE_SIZE = 64;
constexpr const char *USER_AGENT = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";

// Deliberately unrelated to std::exception: the handler that logs and shows an error box does not
// catch it, so a cancelled download ends quietly.
struct Cancelled
{
};

// The text travels as UTF-8 inside the exception, which is why the handlers decode what() with
// fromUtf8.
[[noreturn]] void fail(const QString &description)
{
    throw std::runtime_error(description.toStdString());
}

[[noreturn]] void fail(const QString &what, const platform::PrivateFileError &error)
{
    fail(what + QStringLiteral(": ") + QString::fromUtf8(error.what()));
}

// How a manifest value stands in a log line or the offer.
QString render(const QJsonValue &value)
{
    if (value.isString()) {
        return value.toString();
    }
    if (value.isUndefined()) {
        return QStringLiteral("(нет)");
    }
    if (value.isObject() || value.isArray()) {
        return QString::fromUtf8(
            QJsonDocument::fromVariant(value.toVariant()).toJson(QJsonDocument::Compact));
    }
    // A JSON document holds an array or object at the top, so a bare value is wrapped in an array
    // and the brackets are cut off again: 5 becomes "[5]" and then "5", null becomes "null".
    return QString::fromUtf8(
        QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).chopped(1).mid(1));
}

// One part of a version: its sign and its digits without leading zeros (zero has none), so
// that parts of any length compare exactly.
struct VersionPart
{
    bool negative = false;
    QString digits;
};

// -1, 0 or 1 as `a` is below, equal to or above `b`.
int compare_parts(const VersionPart &a, const VersionPart &b)
{
    if (a.negative != b.negative) {
        return a.negative ? -1 : 1;
    }
    int order = 0;
    if (a.digits.size() != b.digits.size()) {
        order = a.digits.size() < b.digits.size() ? -1 : 1;
    } else {
        order = a.digits.compare(b.digits);
        order = order < 0 ? -1 : order > 0 ? 1 : 0;
    }
    return a.negative ? -order : order;
}

std::optional<QList<VersionPart>> version_numbers(const QString &text)
{
    QList<VersionPart> numbers;
    for (const QString &whole : text.split(QLatin1Char('.'))) {
        QStringView part = QStringView(whole).trimmed();
        VersionPart number;
        if (part.startsWith(QLatin1Char('+')) || part.startsWith(QLatin1Char('-'))) {
            number.negative = part.front() == QLatin1Char('-');
            part = part.mid(1);
        }
        if (part.isEmpty() || !std::all_of(part.begin(), part.end(), [](QChar c) {
                return c >= QLatin1Char('0') && c <= QLatin1Char('9');
            })) {
            return std::nullopt;
        }
        while (part.size() > 1 && part.front() == QLatin1Char('0')) {
            part = part.mid(1);
        }
        number.digits = part.toString();
        if (number.digits == QLatin1String("0")) {
            number.negative = false; // -0 is 0
        }
        numbers << number;
    }
    return numbers;
}

QString temp_root()
{
    for (const char *name : {"TMPDIR", "TEMP", "TMP"}) {
        const QByteArray dir = qgetenv(name);
        if (!dir.isEmpty() && QFileInfo(QFile::decodeName(dir)).isDir()
            && platform::folder_is_writable(QFile::decodeName(dir))) {
            return QFile::decodeName(dir);
        }
    }
    return QStringLiteral("/tmp");
}

// The whole of `file`, checked against the Ed25519 key in `pem` (OpenSSL 3 verifies
// Ed25519 in one shot only, so the file is mapped whole).
void verify_signature(const platform::PrivateFile &file,
                      const QByteArray &pem,
                      const QByteArray &signature)
{
    const qint64 file_size = file.regular_file_size();
    if (file_size < 0) {
        fail(QStringLiteral("файл обновления не прочитан"));
    }
    if (file_size == 0 || file_size > INSTALLER_MAX) {
        fail(QStringLiteral("файл обновления пуст или слишком велик"));
    }
    platform::FileMapping mapped;
    try {
        mapped = file.map(file_size);
    } catch (const platform::PrivateFileError &e) {
        fail(QStringLiteral("файл обновления не прочитан"), e);
    }
    const auto size = size_t(mapped.size());

    // Throws, and so refuses the update, when libcrypto cannot be loaded.
    const crypto::Library &ssl = crypto::library();
    const std::unique_ptr<BIO, decltype(ssl.BIO_free)> bio(
        ssl.BIO_new_mem_buf(pem.constData(), int(pem.size())), ssl.BIO_free);
    const std::unique_ptr<EVP_PKEY, decltype(ssl.EVP_PKEY_free)> key(
        bio ? ssl.PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr,
        ssl.EVP_PKEY_free);
    if (!key || ssl.EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        fail(QStringLiteral("ключ подписи обновлений в этой сборке неверен"));
    }
    const std::unique_ptr<EVP_MD_CTX, decltype(ssl.EVP_MD_CTX_free)> ctx(ssl.EVP_MD_CTX_new(),
                                                                         ssl.EVP_MD_CTX_free);
    const auto *sig = reinterpret_cast<const unsigned char *>(signature.constData());
    if (!ctx || ssl.EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1
        || ssl.EVP_DigestVerify(ctx.get(), sig, size_t(signature.size()), mapped.data(), size)
               != 1) {
        fail(QStringLiteral(
            "подпись обновления не сходится: файл не от разработчика или повреждён"));
    }
}

} // namespace

QByteArray release_public_key()
{
    return QByteArray(KM_UPDATE_PUBLIC_KEY_PEM);
}

Updater::Updater(QWidget *parent, QString current_version, QString app_alias, QString update_url)
    : parent_(parent)
    , current_version_(std::move(current_version))
    , app_alias_(std::move(app_alias))
    , update_url_(std::move(update_url))
    , public_key_(release_public_key())
    , exit_program_([] {
        // _Exit skips exit handlers, static destructors and the flushing of stdio buffers, so the
        // open C streams are flushed by hand first.
        std::fflush(nullptr);
        std::_Exit(0);
    })
{
}

bool Updater::is_newer_version(const QString &current, const QString &remote)
{
    const auto mine = version_numbers(current);
    const auto theirs = version_numbers(remote);
    if (!mine || !theirs) {
        return false;
    }
    return std::lexicographical_compare(
        mine->begin(), mine->end(), theirs->begin(), theirs->end(),
        [](const VersionPart &a, const VersionPart &b) { return compare_parts(a, b) < 0; });
}

namespace {

net::RequestOptions check_options()
{
    net::RequestOptions options;
    options.wait_timeout_ms = CHECK_WAIT_MS;
    options.overall_timeout_ms = CHECK_OVERALL_MS;
    options.max_bytes = MANIFEST_MAX;
    options.redirects = net::RedirectPolicy::HttpsOnly;
    options.headers = {{"User-Agent", USER_AGENT}};
    return options;
}

} // namespace

Updater::~Updater()
{
    if (check_thread_) {
        stop_check_ = true;
        check_thread_->wait();
    }
}

QString Updater::begin_check() const
{
    log_event(QStringLiteral("UPDATER: Запуск проверки. Текущая версия: ") + current_version_
              + QStringLiteral(", Алиас: ") + app_alias_);
    return update_url_ + QStringLiteral("?t=")
           + QString::number(QDateTime::currentSecsSinceEpoch());
}

void Updater::check_for_updates()
{
    const QString url_no_cache = begin_check();
    try {
        handle_manifest(net::get(QUrl(url_no_cache), check_options()));
    } catch (const std::exception &e) {
        log_event(QStringLiteral("Ошибка проверки обновлений: ") + QString::fromUtf8(e.what()));
    }
}

void Updater::start_check()
{
    if (check_thread_) {
        return; // one check per run
    }
    const QUrl url_no_cache(begin_check());
    auto answer = std::make_shared<std::optional<net::Response>>();
    auto failure = std::make_shared<std::exception_ptr>();
    check_thread_.reset(QThread::create([this, url_no_cache, answer, failure] {
        net::RequestOptions options = check_options();
        options.abort = &stop_check_;
        try {
            *answer = net::get(url_no_cache, options);
        } catch (...) {
            *failure = std::current_exception();
        }
    }));
    check_context_ = std::make_unique<QObject>();
    QObject::connect(check_thread_.get(), &QThread::finished, check_context_.get(),
                     [this, answer, failure] {
                         try {
                             if (*failure) {
                                 std::rethrow_exception(*failure);
                             }
                             handle_manifest(**answer);
                         } catch (const std::exception &e) {
                             log_event(QStringLiteral("Ошибка проверки обновлений: ")
                                       + QString::fromUtf8(e.what()));
                         }
                     });
    check_thread_->start();
}

void Updater::handle_manifest(const net::Response &answer)
{
    log_event(QStringLiteral("UPDATER: HTTP Статус сервера: ") + QString::number(answer.status));
    if (answer.status != 200) {
        return;
    }
    QJsonParseError parse{};
    const QJsonDocument doc = QJsonDocument::fromJson(answer.body, &parse);
    if (parse.error != QJsonParseError::NoError) {
        fail(QStringLiteral("ответ сервера не JSON: ") + parse.errorString());
    }
    if (!doc.isObject()) {
        fail(QStringLiteral("ответ сервера не JSON-объект"));
    }
    const QJsonValue entry = doc.object().value(app_alias_);
    if (!json_is_true(entry)) {
        log_event(QStringLiteral("UPDATER: ОШИБКА - В JSON нет ключа '") + app_alias_
                  + QStringLiteral("'"));
        return;
    }
    if (!entry.isObject()) {
        fail(QStringLiteral("запись '") + app_alias_ + QStringLiteral("' не объект"));
    }
    const QJsonObject info = entry.toObject();
    const QJsonValue latest = info.value(QStringLiteral("latest_version"));
    log_event(QStringLiteral("UPDATER: Версия на сервере: ") + render(latest));
    if (!latest.isString()) {
        fail(QStringLiteral("latest_version отсутствует или не текст"));
    }
    const QJsonValue url = info.value(QStringLiteral("download_url"));
    const std::optional<QString> download_url =
        url.isString() ? std::optional<QString>(url.toString()) : std::nullopt;
    const QJsonValue notes_value = info.value(QStringLiteral("release_notes"));
    const QString notes = notes_value.isUndefined() ? QString() : render(notes_value);
    if (is_newer_version(current_version_, latest.toString())) {
        log_event(QStringLiteral("UPDATER: Найдена новая версия, вызываю окно."));
        prompt_update(latest.toString(), download_url, notes);
    } else {
        log_event(QStringLiteral("UPDATER: Обновление не требуется."));
    }
}

void Updater::prompt_update(const QString &latest_version,
                            const std::optional<QString> &download_url,
                            const QString &notes)
{
    QMessageBox box(parent_);
    box.setObjectName(QStringLiteral("update_offer"));
    box.setWindowTitle(QStringLiteral("Доступно обновление"));
    // Rich text, for the bold version: the server's texts are escaped, so that they show as
    // written and cannot add markup, and every line break becomes one of the rich text.
    QString text = QStringLiteral("Доступна новая версия: <b>") + latest_version.toHtmlEscaped()
                   + QStringLiteral("</b>\nВаша версия: ") + current_version_.toHtmlEscaped()
                   + QStringLiteral("\n\nЧто нового:\n") + notes.toHtmlEscaped();
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    text.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    box.setText(text);
#ifdef Q_OS_WIN
    box.setInformativeText(
        QStringLiteral("Скачать и установить обновление сейчас?\n\nВо время установки антивирус "
                       "(например, 360 Total Security) может спросить, разрешить ли изменение "
                       "файлов Kemri. Нажмите «Разрешить»."));
#else
    // The antivirus' question about the installer's changes is a Windows matter.
    box.setInformativeText(QStringLiteral("Скачать и установить обновление сейчас?"));
#endif
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    box.setWindowFlags(box.windowFlags() | Qt::WindowStaysOnTopHint);
    if (box.exec() == QMessageBox::Yes) {
        download_and_install(download_url);
    }
}

QString Updater::download_folder() const
{
    return temp_root() + QStringLiteral("/KM_update_") + app_alias_ + QLatin1Char('-')
           + QString::number(platform::current_user_id());
}

QString Updater::installer_path() const
{
    return download_folder() + QStringLiteral("/KM_update_") + app_alias_ + QStringLiteral(".exe");
}

// The download folder, made when missing; refused unless it is a real folder of this user
// that nobody else may enter (a planted folder or link would let another user swap the file
// between the check and the start).
QString Updater::checked_download_folder() const
{
    const QString folder = download_folder();
    try {
        platform::make_private_folder(folder);
    } catch (const platform::PrivateFileError &e) {
        fail(QStringLiteral("папка загрузки не создана (") + folder + QStringLiteral(")"), e);
    }
    if (!platform::is_private_folder(folder)) {
        fail(QStringLiteral("папка загрузки небезопасна (") + folder
             + QStringLiteral("): это не своя папка с доступом только для владельца"));
    }
    return folder;
}

namespace {

// The installer on its way in: the file made once the answer's head has come, the bytes
// written as they arrive, the progress shown when the length is known.
class InstallerDownload
{
public:
    InstallerDownload(QString path, QProgressDialog &dialog, std::function<void()> check_folder)
        : path_(std::move(path))
        , dialog_(dialog)
        , check_folder_(std::move(check_folder))
    {
    }

    void take_head(const net::Response &head)
    {
        if (const auto length = head.header("content-length")) {
            bool ok = false;
            total_size_ = length->trimmed().toLongLong(&ok);
            if (!ok || total_size_ < 0) {
                fail(QStringLiteral("неверная длина ответа: ") + QString::fromLatin1(*length));
            }
        }
        check_folder_();
        try {
            platform::remove_file(path_);
        } catch (const platform::PrivateFileError &e) {
            fail(QStringLiteral("старый файл обновления не удалён"), e);
        }
        try {
            file_ = platform::PrivateFile::create_new(path_);
        } catch (const platform::PrivateFileError &e) {
            fail(QStringLiteral("файл обновления не создан (") + path_ + QStringLiteral(")"), e);
        }
    }

    void take_data(const QByteArray &piece)
    {
        downloaded_ += piece.size();
        try {
            file_.write(piece);
        } catch (const platform::PrivateFileError &e) {
            fail(QStringLiteral("файл обновления не записан"), e);
        }
        if (total_size_ > 0) {
            dialog_.setValue(int(double(downloaded_) * 100.0 / double(total_size_)));
            if (dialog_.wasCanceled()) {
                throw Cancelled();
            }
        }
    }

    // After the answer's end: the file complete on disk.
    void finish()
    {
        if (!file_.is_open()) {
            fail(QStringLiteral("файл обновления не создан"));
        }
        try {
            file_.close();
        } catch (const platform::PrivateFileError &e) {
            fail(QStringLiteral("файл обновления не записан"), e);
        }
    }

private:
    QString path_;
    QProgressDialog &dialog_;
    std::function<void()> check_folder_;
    platform::PrivateFile file_;
    qint64 total_size_ = 0;
    qint64 downloaded_ = 0;
};

} // namespace

void Updater::download_installer(const QString &url, QProgressDialog &dialog) const
{
    InstallerDownload download(installer_path(), dialog, [this] { checked_download_folder(); });
    net::RequestOptions options;
    options.wait_timeout_ms = DOWNLOAD_WAIT_MS;
    options.overall_timeout_ms = DOWNLOAD_OVERALL_MS;
    options.max_bytes = INSTALLER_MAX;
    options.redirects = net::RedirectPolicy::HttpsOnly;
    options.headers = {{"Accept-Encoding", "identity"}};
    options.on_head = [&download](const net::Response &head) { download.take_head(head); };
    options.on_data = [&download](const QByteArray &piece) { download.take_data(piece); };
    net::get(QUrl(url), options);
    download.finish();
}

QByteArray Updater::fetch_signature(const QString &url) const
{
    net::RequestOptions options;
    options.wait_timeout_ms = DOWNLOAD_WAIT_MS;
    options.overall_timeout_ms = CHECK_OVERALL_MS;
    options.max_bytes = 4096;
    options.redirects = net::RedirectPolicy::HttpsOnly;
    const net::Response sig = net::get(QUrl(url + QStringLiteral(".sig")), options);
    if (sig.status != 200) {
        fail(QStringLiteral("подпись обновления не получена (HTTP ") + QString::number(sig.status)
             + QStringLiteral(")"));
    }
    if (sig.body.size() != SIGNATURE_SIZE) {
        fail(QStringLiteral("подпись обновления неверной длины"));
    }
    return sig.body;
}

void Updater::check_and_start(const QByteArray &signature)
{
    const QString path = installer_path();
    // What is checked is what is started: the file reopened read-only, in our own folder.
    checked_download_folder();
    {
        platform::PrivateFile file;
        try {
            file = platform::PrivateFile::open_existing(path);
        } catch (const platform::PrivateFileError &e) {
            fail(QStringLiteral("файл обновления не открыт"), e);
        }
        verify_signature(file, public_key_, signature);
    }
    if (!QProcess::startDetached(path, {QStringLiteral("/SILENT")})) {
        fail(QStringLiteral("установщик не запустился (") + path + QStringLiteral(")"));
    }
    exit_program_();
}

void Updater::download_and_install(const std::optional<QString> &url)
{
    QProgressDialog dialog(QStringLiteral("Скачивание обновления..."), QStringLiteral("Отмена"), 0,
                           100, parent_);
    dialog.setObjectName(QStringLiteral("update_progress"));
    dialog.setWindowTitle(QStringLiteral("Обновление Kemri"));
    dialog.setWindowModality(Qt::WindowModal);
    dialog.setWindowFlags(dialog.windowFlags() | Qt::WindowStaysOnTopHint);
    dialog.show();

    try {
        if (public_key_.isEmpty()) {
            fail(
                QStringLiteral("в этой сборке нет ключа подписи обновлений, установка невозможна"));
        }
        if (!url || QUrl(*url).scheme() != QLatin1String("https")) {
            fail(QStringLiteral("адрес обновления не https: ")
                 + url.value_or(QStringLiteral("(нет)")));
        }
        download_installer(*url, dialog);
        dialog.setValue(100);
        check_and_start(fetch_signature(*url));
    } catch (const Cancelled &) {
    } catch (const std::exception &e) {
        const QString description = QString::fromUtf8(e.what());
        dialog.close();
        log_event(QStringLiteral("CRITICAL: Ошибка скачивания или запуска обновления: ")
                  + description);
        QMessageBox::critical(parent_, QStringLiteral("Ошибка"),
                              QStringLiteral("Не удалось скачать обновление:\n") + description);
    }
}

} // namespace km
