/*
 * Both directions meet in derive(). hash_password gives it a fresh random salt and stores salt and
 * key as hex; verify_password gives it the salt read back from the stored text and compares the
 * resulting hex. The iteration count is not part of that text, so a hash made under one count does
 * not verify under an object with another. Both refuse a password without a UTF-8 form, one by
 * throwing and one by returning false. validate_complexity stands apart: neither of them calls it.
 */
#include "marketplace/security_manager.h"

#include <QByteArray>
#include <QChar>
#include <QStringList>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <optional>
#include <stdexcept>
#include <vector>

namespace km {

namespace {

// Verification takes the salt's length from the stored text, so another salt size leaves old
// hashes readable. Another HASH_BYTES would make each of them fail the length comparison.
constexpr int SALT_BYTES = 32;
constexpr int HASH_BYTES = 32;

// The code points of `text`; a surrogate without its partner stands as itself.
std::vector<char32_t> code_points(const QString &text)
{
    std::vector<char32_t> out;
    out.reserve(static_cast<size_t>(text.size()));
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // The bound is tested before the next unit is read, so a high surrogate at the very end
        // falls to the else branch. A pair such as D83D DE00 becomes the one code point 1F600, and
        // the extra step skips its second half.
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            out.push_back(QChar::surrogateToUcs4(c, text.at(i + 1)));
            ++i;
        } else {
            out.push_back(c.unicode());
        }
    }
    return out;
}

// The UTF-8 bytes of `text`, or nothing when it holds a lone surrogate (QString::toUtf8 would
// put a replacement character there, and two different passwords would hash alike).
std::optional<QByteArray> strict_utf8(const QString &text)
{
    for (const char32_t cp : code_points(text)) {
        if (QChar::isSurrogate(cp)) {
            return std::nullopt;
        }
    }
    return text.toUtf8();
}

QByteArray derive(const QByteArray &password, const QByteArray &salt, int iterations)
{
    QByteArray key(HASH_BYTES, '\0');
    // Non-null pointers also for empty inputs: the empty salt is a valid derivation.
    static const unsigned char empty = 0;
    const auto *salt_bytes =
        salt.isEmpty() ? &empty : reinterpret_cast<const unsigned char *>(salt.data());
    if (PKCS5_PBKDF2_HMAC(password.isEmpty() ? "" : password.constData(),
                          static_cast<int>(password.size()), salt_bytes,
                          static_cast<int>(salt.size()), iterations, EVP_sha256(), HASH_BYTES,
                          reinterpret_cast<unsigned char *>(key.data()))
        != 1) {
        throw std::runtime_error("PBKDF2-HMAC-SHA256 failed");
    }
    return key;
}

bool is_hex_digit(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F');
}

} // namespace

SecurityManager::SecurityManager(int iterations)
    : iterations_(iterations)
{
}

QString SecurityManager::hash_password(const QString &password) const
{
    const std::optional<QByteArray> utf8 = strict_utf8(password);
    if (!utf8) {
        throw std::invalid_argument("the password holds a lone surrogate and has no UTF-8 form");
    }
    QByteArray salt(SALT_BYTES, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(salt.data()), SALT_BYTES) != 1) {
        throw std::runtime_error("the secure random source failed");
    }
    const QByteArray key = derive(*utf8, salt, iterations_);
    return QString::fromLatin1(salt.toHex() + ':' + key.toHex());
}

bool SecurityManager::verify_password(const QString &stored_data,
                                      const QString &password_input) const
{
    // Hex holds no colon, so a well-formed text splits into exactly two fields; an empty text
    // gives one field and is refused.
    const QStringList fields = stored_data.split(QLatin1Char(':'));
    if (fields.size() != 2) {
        return false;
    }
    const QString &salt_hex = fields.at(0);
    if (salt_hex.size() % 2 != 0) {
        return false;
    }
    // QByteArray::fromHex skips characters that are not hex digits instead of failing, so a
    // damaged salt would quietly decode to another one. An empty salt passes both checks and is
    // derived as such.
    for (const QChar c : salt_hex) {
        if (!is_hex_digit(c)) {
            return false;
        }
    }
    const std::optional<QByteArray> utf8 = strict_utf8(password_input);
    if (!utf8) {
        return false;
    }
    QByteArray derived;
    try {
        derived = derive(*utf8, QByteArray::fromHex(salt_hex.toLatin1()), iterations_).toHex();
    } catch (const std::exception &) {
        return false;
    }
    // Character for character, in constant time once the lengths agree.
    const QByteArray expected = fields.at(1).toUtf8();
    // The sizes must be compared first, because CRYPTO_memcmp reads the same number of bytes from
    // both sides. toHex writes lower case, so a stored hash in upper case does not match, while an
    // upper-case salt is accepted.
    return expected.size() == derived.size()
           && CRYPTO_memcmp(expected.constData(), derived.constData(),
                            static_cast<size_t>(derived.size()))
                  == 0;
}

ComplexityVerdict SecurityManager::validate_complexity(const QString &password)
{
    const std::vector<char32_t> cps = code_points(password);
    // Code points are counted, not UTF-16 units: three emoji outside the basic plane are six units
    // but still too short.
    if (cps.size() < 6) {
        return {false, QStringLiteral("Пароль должен быть не менее 6 символов.")};
    }
    bool has_letter = false;
    bool has_digit = false;
    for (const char32_t cp : cps) {
        has_letter = has_letter || (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z');
        // Any Unicode decimal digit counts here, while letters are limited to a-z and A-Z.
        has_digit = has_digit || QChar::category(cp) == QChar::Number_DecimalDigit;
    }
    if (!has_letter || !has_digit) {
        return {false, QStringLiteral("Пароль должен содержать и буквы, и цифры.")};
    }
    return {true, QString()};
}

} // namespace km
