#pragma once

// Password storage: a salted PBKDF2-HMAC-SHA256 hash as one text, its check, and the
// complexity rule with the user's message. Touches no file, setting or log. Every operation
// may run on any thread at the same time: the object holds only its iteration count.

#include <QString>

namespace km {

// The verdict of validate_complexity: `message` is empty when `ok`.
struct ComplexityVerdict
{
    bool ok = false;
    QString message;
};

class SecurityManager final
{
public:
    // The iteration count of every object made without one.
    static constexpr int ITERATIONS = 100000;

    // `iterations` other than ITERATIONS only for callers that must read hashes made so.
    explicit SecurityManager(int iterations = ITERATIONS);

    int iterations() const { return iterations_; }

    // "salt_hex:hash_hex", 64 + 1 + 64 lower-case hexadecimal characters with a fresh 32-byte
    // salt. Throws std::runtime_error when the random source or the derivation fails, and
    // std::invalid_argument for a text that has no UTF-8 form (a lone surrogate).
    QString hash_password(const QString &password) const;

    // True when `password_input` gives `stored_data`'s hash under this object's iteration
    // count. Malformed stored data and a password without a UTF-8 form give false.
    bool verify_password(const QString &stored_data, const QString &password_input) const;

    // At least 6 code points, at least one Latin letter and at least one decimal digit.
    static ComplexityVerdict validate_complexity(const QString &password);

private:
    int iterations_;
};

} // namespace km
