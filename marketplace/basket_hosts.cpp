// The host half of the image downloader: the basket guess, the candidate hosts, the probe and
// the process-wide host memory with its file.

#include "marketplace/wb_image_downloader.h"

#include "foundation/app_paths.h"
#include "foundation/km_logger.h"
#include "platform/private_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSet>

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace km {

// clang-format off
const std::array<WbImageDownloader::BasketRange, 46> WbImageDownloader::BASKET_RANGES = {{
    {0, 143, "01"},       {144, 287, "02"},     {288, 431, "03"},     {432, 719, "04"},
    {720, 1007, "05"},    {1008, 1061, "06"},   {1062, 1115, "07"},   {1116, 1169, "08"},
    {1170, 1313, "09"},   {1314, 1601, "10"},   {1602, 1655, "11"},   {1656, 1919, "12"},
    {1920, 2045, "13"},   {2046, 2189, "14"},   {2190, 2405, "15"},   {2406, 2621, "16"},
    {2622, 2837, "17"},   {2838, 3053, "18"},   {3054, 3269, "19"},   {3270, 3485, "20"},
    {3486, 3701, "21"},   {3702, 3917, "22"},   {3918, 4133, "23"},   {4134, 4349, "24"},
    {4350, 4565, "25"},   {4566, 4877, "26"},   {4878, 5189, "27"},   {5190, 5501, "28"},
    {5502, 5813, "29"},   {5814, 6125, "30"},   {6126, 6437, "31"},   {6438, 6749, "32"},
    {6750, 7061, "33"},   {7062, 7373, "34"},   {7374, 7685, "35"},   {7686, 7997, "36"},
    {7998, 8309, "37"},   {8310, 8741, "38"},   {8742, 9173, "39"},   {9174, 9605, "40"},
    {9606, 10373, "41"},  {10374, 11141, "42"}, {11142, 11909, "43"}, {11910, 12677, "44"},
    {12678, 13445, "45"}, {13446, 14213, "46"},
}};
// clang-format on

const QString WbImageDownloader::HOST_PREFIX = QStringLiteral(KM_IMAGE_HOST_PREFIX);
// Empty parts are dropped, so a stray comma in the setting does not produce a host with an empty
// domain.
const QStringList WbImageDownloader::DOMAINS =
    QString::fromUtf8(KM_IMAGE_HOST_DOMAINS).split(QLatin1Char(','), Qt::SkipEmptyParts);

// Guards basket_memory_, which all downloaders in the process share, and also the writing of its
// file.
std::mutex WbImageDownloader::memory_lock_;
// Empty until the first lookup or store loads it; an engaged but empty memory means that loading
// has already been tried.
std::optional<WbImageDownloader::BasketMemory> WbImageDownloader::basket_memory_;

namespace {

const QString SCHEME = QStringLiteral("https://");

// A JSON string as Python's json.dumps writes it: non-ASCII and control characters escaped.
QString json_string(const QString &text)
{
    QString out = QStringLiteral("\"");
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        switch (u) {
        case u'"':
            out += QStringLiteral("\\\"");
            break;
        case u'\\':
            out += QStringLiteral("\\\\");
            break;
        case u'\n':
            out += QStringLiteral("\\n");
            break;
        case u'\r':
            out += QStringLiteral("\\r");
            break;
        case u'\t':
            out += QStringLiteral("\\t");
            break;
        case u'\b':
            out += QStringLiteral("\\b");
            break;
        case u'\f':
            out += QStringLiteral("\\f");
            break;
        default:
            if (u < 0x20 || u > 0x7e) {
                out += QStringLiteral("\\u%1").arg(uint{u}, 4, 16, QLatin1Char('0'));
            } else {
                out += c;
            }
        }
    }
    out += QLatin1Char('"');
    return out;
}

// A JSON value in the memory file's style: ", " and ": " between items, strings as above.
QString json_value(const nlohmann::ordered_json &value)
{
    if (value.is_string()) {
        return json_string(QString::fromStdString(value.get<std::string>()));
    }
    QStringList items;
    if (value.is_array()) {
        for (const auto &item : value) {
            items << json_value(item);
        }
        return QLatin1Char('[') + items.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    if (value.is_object()) {
        for (const auto &[key, item] : value.items()) {
            items << json_string(QString::fromStdString(key)) + QStringLiteral(": ")
                         + json_value(item);
        }
        return QLatin1Char('{') + items.join(QStringLiteral(", ")) + QLatin1Char('}');
    }
    return QString::fromStdString(value.dump());
}

} // namespace

// Takes the host apart as scheme, prefix, basket number, dot and domain, the same shape that
// host_for_basket builds. Both loading and lookup pass through this check, so an entry in the file
// cannot send a request to a host outside the given form.
bool is_image_host(const QString &host, const ImageHostForm &form)
{
    const QString head = SCHEME + form.host_prefix;
    if (!host.startsWith(head)) {
        return false;
    }
    // The search starts behind the prefix, so the dot found is the one that ends the basket
    // number.
    const qsizetype dot = host.indexOf(QLatin1Char('.'), head.size());
    if (dot < 0) {
        return false;
    }
    const QStringView basket = QStringView(host).mid(head.size(), dot - head.size());
    const std::optional<DecimalNumber> number = DecimalNumber::parse(basket);
    // Only the padded spelling passes: "05" and "123" are accepted, while "5", "005" and "00" are
    // not. Otherwise one basket could appear under several host strings and be tried twice.
    if (!number || number->text() == QLatin1String("0") || basket.size() < 2
        || (basket.size() > 2 && basket.front() == u'0')) {
        return false;
    }
    return form.domains.contains(host.mid(dot + 1));
}

// The numbers go in as plain text without leading zeros, unlike the basket number in the host,
// which is padded to two digits.
QUrl picture_address(const QString &host,
                     const DecimalNumber &vol,
                     const DecimalNumber &part,
                     const DecimalNumber &nm,
                     int i)
{
    return QUrl(host + QStringLiteral("/vol") + vol.text() + QStringLiteral("/part") + part.text()
                + QLatin1Char('/') + nm.text() + QStringLiteral("/images/c516x688/")
                + QString::number(i) + QStringLiteral(".webp"));
}

QString WbImageDownloader::memory_file()
{
    return get_app_path(QStringLiteral("images_cache/baskets.json"));
}

void WbImageDownloader::load_memory()
{
    if (basket_memory_) {
        return;
    }
    basket_memory_.emplace();
    QFile file(memory_file());
    if (!file.open(QIODevice::ReadOnly)) {
        return;
    }
    const QByteArray bytes = file.readAll();
    // nlohmann's ordered object keeps the file's key order, which the rewrite preserves.
    const auto doc =
        nlohmann::ordered_json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    if (!doc.is_object()) {
        return;
    }
    for (const auto &[key_utf8, value] : doc.items()) {
        BasketEntry entry{QString::fromStdString(key_utf8), std::nullopt, json_value(value)};
        if (value.is_string()) {
            entry.host = QString::fromStdString(value.get<std::string>());
        }
        basket_memory_->index.insert(entry.key, basket_memory_->entries.size());
        basket_memory_->entries.push_back(std::move(entry));
    }
}

std::optional<QString> WbImageDownloader::get_remembered(const DecimalNumber &vol,
                                                         const ImageHostForm &form)
{
    std::lock_guard<std::mutex> lock(memory_lock_);
    load_memory();
    // Look-ups use the volume's plain decimal text, so a key in another form is never found.
    const auto it = basket_memory_->index.constFind(vol.text());
    if (it == basket_memory_->index.constEnd()) {
        return std::nullopt;
    }
    const std::optional<QString> &host = basket_memory_->entries[*it].host;
    // A value that is no host of this form (another domain, not text) is absent.
    return host && is_image_host(*host, form) ? host : std::nullopt;
}

void WbImageDownloader::remember(const DecimalNumber &vol, const QString &host)
{
    std::lock_guard<std::mutex> lock(memory_lock_);
    load_memory();
    BasketMemory &memory = *basket_memory_;
    const BasketEntry entry{vol.text(), host, json_string(host)};
    const auto it = memory.index.constFind(vol.text());
    if (it != memory.index.constEnd()) {
        if (memory.entries[*it].host == host) {
            return;
        }
        memory.entries[*it] = entry;
    } else {
        memory.index.insert(vol.text(), memory.entries.size());
        memory.entries.push_back(entry);
    }

    QStringList items;
    items.reserve(static_cast<qsizetype>(memory.entries.size()));
    for (const BasketEntry &e : memory.entries) {
        items << json_string(e.key) + QStringLiteral(": ") + e.value_json;
    }
    const QByteArray text =
        (QLatin1Char('{') + items.join(QStringLiteral(", ")) + QLatin1Char('}')).toUtf8();
    const QString path = memory_file();
    // Through a temporary file and a rename: a crash mid-write never leaves half a file.
    QSaveFile file(path);
    QString failure;
    if (!platform::make_private_folders(QFileInfo(path).absolutePath())) {
        failure = QStringLiteral("не удалось создать папку ") + QFileInfo(path).absolutePath();
    } else if (!file.open(QIODevice::WriteOnly) || !platform::make_private(file)
               || file.write(text) != text.size() || !file.commit()) {
        failure = path + QStringLiteral(": ") + file.errorString();
    }
    if (!failure.isEmpty()) {
        log_event(QStringLiteral("Не удалось сохранить память корзин WB: ") + failure);
    }
}

// Looks the volume up in the table and extrapolates beyond its end. Volume 1000 lies in 720 to
// 1007 and gives basket 5.
DecimalNumber WbImageDownloader::guess_basket(const DecimalNumber &vol) const
{
    // Empty for a volume too large for 64 bits; such a volume matches no row and goes on to the
    // extrapolation.
    const std::optional<quint64> small = vol.to_u64();
    for (const BasketRange &row : BASKET_RANGES) {
        if (small && *small >= static_cast<quint64>(row.first_volume)
            && *small <= static_cast<quint64>(row.last_volume)) {
            return *DecimalNumber::parse(QString::fromLatin1(row.basket));
        }
    }
    // Past the table: one more basket for every NEW_BASKET_STEP volumes.
    const BasketRange &last = BASKET_RANGES.back();
    // The dereference relies on the table running from 0 to its last volume without a gap:
    // whatever matched no row is then at least last_volume + 1. A gap in an edited table would
    // leave this optional empty.
    const DecimalNumber past = *vol.minus(static_cast<quint32>(last.last_volume) + 1);
    const DecimalNumber last_basket = *DecimalNumber::parse(QString::fromLatin1(last.basket));
    // With the table ending at volume 14213 and basket 46, volume 14214 gives 0 past the end and
    // therefore basket 47.
    return past.divided_by(NEW_BASKET_STEP).plus(static_cast<quint32>(*last_basket.to_u64()) + 1);
}

// Pads to at least two digits: 5 becomes "05", while 123 stays as it is.
QString WbImageDownloader::host_for_basket(const DecimalNumber &basket, const QString &domain) const
{
    const QString digits = basket.text();
    return SCHEME + form_.host_prefix + digits.rightJustified(2, QLatin1Char('0'))
           + QLatin1Char('.') + domain;
}

// Lists hosts from the likeliest to the least likely: the remembered one, the guessed basket, then
// its neighbours outward with the higher one first (guess, +1, -1, +2, -2 and so on up to
// SEARCH_RADIUS). Each basket is tried on every domain before the next basket.
QStringList WbImageDownloader::candidate_hosts(const DecimalNumber &vol) const
{
    const DecimalNumber guess = guess_basket(vol);
    std::vector<std::optional<DecimalNumber>> baskets{guess};
    for (quint32 step = 1; step <= SEARCH_RADIUS; ++step) {
        baskets.push_back(guess.plus(step));
        baskets.push_back(guess.minus(step));
    }
    QStringList hosts;
    const std::optional<QString> remembered = get_remembered(vol, form_);
    if (remembered && !remembered->isEmpty()) {
        hosts << *remembered;
    }
    for (const std::optional<DecimalNumber> &basket : baskets) {
        // Near the start of the range the lower neighbours run out: for guess 1, one step down
        // gives 0 and two steps give nothing, and both are skipped.
        if (!basket || *basket < DecimalNumber(1)) {
            continue;
        }
        for (const QString &domain : form_.domains) {
            const QString host = host_for_basket(*basket, domain);
            // The remembered host often equals one of the computed ones and must not be requested
            // a second time.
            if (!hosts.contains(host)) {
                hosts << host;
            }
        }
    }
    return hosts;
}

std::optional<QString> WbImageDownloader::find_host(HttpSession &session,
                                                    const DecimalNumber &vol,
                                                    const DecimalNumber &part,
                                                    const DecimalNumber &nm,
                                                    int i,
                                                    const QString &file_path) const
{
    QSet<QString> dead_domains;
    QStringList tried;
    for (const QString &host : candidate_hosts(vol)) {
        const QString domain = host.section(QLatin1Char('.'), 1);
        if (dead_domains.contains(domain)) {
            continue;
        }
        tried << host.mid(SCHEME.size());
        const HttpResponse answer =
            session.get(picture_address(host, vol, part, nm, i), REQUEST_TIMEOUT_MS);
        if (answer.outcome == HttpResponse::Outcome::TimedOut) {
            dead_domains.insert(domain);
            continue;
        }
        if (answer.outcome != HttpResponse::Outcome::Answered || answer.status != 200) {
            continue;
        }
        store_picture(file_path, answer.body);
        remember(vol, host);
        return host;
    }
    log_event(QStringLiteral("Не удалось скачать фото ") + QString::number(i)
              + QStringLiteral(" для ШК ") + vendor_code_ + QStringLiteral(". Проверены корзины: ")
              + tried.join(QStringLiteral(", ")));
    return std::nullopt;
}

} // namespace km
