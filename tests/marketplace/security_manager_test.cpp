#include "marketplace/security_manager.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <stdexcept>

namespace km {
namespace {

// Salt 0x00..0x1f, "Passw0rd", 100,000 iterations (also `openssl kdf -keylen 32 -kdfopt
// digest:SHA256 -kdfopt pass:Passw0rd -kdfopt hexsalt:00..1f -kdfopt iter:100000 PBKDF2`).
const QString SALT_HEX =
    QStringLiteral("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const QString HASH_HEX =
    QStringLiteral("b246ba09ead2b6eb678ac8caeee365ad0b123e4ec4d398d5587199294a4799fd");
const QString KNOWN = SALT_HEX + QLatin1Char(':') + HASH_HEX;
// The same password with the empty salt.
const QString EMPTY_SALT_HASH =
    QStringLiteral("fc64fcc18d365cdb105a68cb968aa69de67f5be097155dff0f2c02e983781fb1");
const QString PASSWORD = QStringLiteral("Passw0rd");

TEST(SecurityManager, KnownVectorAndItsVariants)
{
    const SecurityManager sm;
    EXPECT_EQ(sm.iterations(), 100000);
    struct Case
    {
        const char *what;
        QString stored;
        QString password;
        bool expected;
    };
    const Case cases[] = {
        {"the vector", KNOWN, PASSWORD, true},
        {"salt in upper case", SALT_HEX.toUpper() + QLatin1Char(':') + HASH_HEX, PASSWORD, true},
        {"hash in upper case", SALT_HEX + QLatin1Char(':') + HASH_HEX.toUpper(), PASSWORD, false},
        {"other letter case of the password", KNOWN, QStringLiteral("passw0rd"), false},
        {"empty salt", QLatin1Char(':') + EMPTY_SALT_HASH, PASSWORD, true},
        {"empty salt, vector's hash", QLatin1Char(':') + HASH_HEX, PASSWORD, false},
        {"no colon", SALT_HEX + HASH_HEX, PASSWORD, false},
        {"two colons", KNOWN + QStringLiteral(":"), PASSWORD, false},
        {"colon inside the hash",
         SALT_HEX + QLatin1Char(':') + HASH_HEX.left(10) + QLatin1Char(':') + HASH_HEX.mid(10),
         PASSWORD, false},
        {"odd salt", QStringLiteral("abc:") + HASH_HEX, PASSWORD, false},
        {"salt with g", QStringLiteral("0g") + SALT_HEX.mid(2) + QLatin1Char(':') + HASH_HEX,
         PASSWORD, false},
        {"63 hash digits", SALT_HEX + QLatin1Char(':') + HASH_HEX.left(63), PASSWORD, false},
        {"65 hash digits", KNOWN + QStringLiteral("0"), PASSWORD, false},
        {"empty", QString(), PASSWORD, false},
        {"lone surrogate in the password", KNOWN, PASSWORD + QChar(0xd800), false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(sm.verify_password(c.stored, c.password), c.expected) << c.what;
    }
    // The iteration count is not in the storage string: another count does not verify.
    EXPECT_FALSE(SecurityManager(99999).verify_password(KNOWN, PASSWORD));
}

TEST(SecurityManager, HashesAreFreshlySaltedAndVerify)
{
    const SecurityManager sm;
    const QString password = QStringLiteral("Пароль1 с пробелом");
    const QString a = sm.hash_password(password);
    const QString b = sm.hash_password(password);
    const QRegularExpression form(QStringLiteral("^[0-9a-f]{64}:[0-9a-f]{64}$"));
    EXPECT_TRUE(form.match(a).hasMatch()) << a.toStdString();
    EXPECT_EQ(a.size(), 129);
    EXPECT_NE(a.left(64), b.left(64));
    EXPECT_TRUE(sm.verify_password(a, password));
    EXPECT_TRUE(sm.verify_password(b, password));
    // Hashed over the UTF-8 bytes: other Cyrillic letters, or the same word in Latin look-alikes,
    // do not verify.
    EXPECT_FALSE(sm.verify_password(a, QStringLiteral("пароль1 с пробелом")));
    EXPECT_FALSE(sm.verify_password(a, QStringLiteral("Пapoль1 с пробелом")));

    const SecurityManager fast(1000);
    const QString made_fast = fast.hash_password(password);
    EXPECT_TRUE(fast.verify_password(made_fast, password));
    EXPECT_FALSE(sm.verify_password(made_fast, password));
}

TEST(SecurityManager, TextWithoutUtf8FormIsNotHashed)
{
    const SecurityManager sm(1000);
    EXPECT_THROW(sm.hash_password(QStringLiteral("abc") + QChar(0xdc00) + QStringLiteral("123")),
                 std::invalid_argument);
    // A proper pair is one code point, hashed as its four UTF-8 bytes.
    const QString emoji = QString::fromUtf8("\xF0\x9F\x94\x91");
    EXPECT_TRUE(sm.verify_password(sm.hash_password(emoji), emoji));
}

TEST(SecurityManager, ComplexityRules)
{
    const QString too_short = QStringLiteral("Пароль должен быть не менее 6 символов.");
    const QString no_mix = QStringLiteral("Пароль должен содержать и буквы, и цифры.");
    struct Case
    {
        QString password;
        bool ok;
        QString message;
    };
    const Case cases[] = {
        {QStringLiteral("abc12"), false, too_short},
        {QStringLiteral("ab1"), false, too_short}, // the second rule does not run
        {QStringLiteral("abcdef"), false, no_mix}, // six Latin letters
        {QStringLiteral("123456"), false, no_mix}, // six digits
        {QStringLiteral("абвгд1"), false, no_mix}, // Cyrillic letters do not count
        {QStringLiteral("éèêëà1"), false, no_mix}, // nor accented Latin ones
        {QStringLiteral("abc123"), true, QString()},
        {QStringLiteral("abcde٣"), true, QString()}, // an Arabic-Indic digit is a digit
        {QStringLiteral("abcde²"), false, no_mix},   // a superscript is not a decimal digit
        {QString::fromUtf8("a1\xF0\x9F\x94\x91\xF0\x9F\x94\x91\xF0\x9F\x94\x91"), false,
         too_short}, // five code points in eight UTF-16 units
        {QString::fromUtf8("a1\xF0\x9F\x94\x91\xF0\x9F\x94\x91\xF0\x9F\x94\x91x"), true, QString()},
        {QString(), false, too_short},
    };
    for (const Case &c : cases) {
        const ComplexityVerdict v = SecurityManager::validate_complexity(c.password);
        EXPECT_EQ(v.ok, c.ok) << c.password.toStdString();
        EXPECT_EQ(v.message, c.message) << c.password.toStdString();
    }
}

} // namespace
} // namespace km
