/*
 * Calculates on strings of decimal digits as on paper: carries and borrows run from the right,
 * long division from the left. Results are kept free of leading zeros, because equality compares
 * the strings and ordering compares their lengths first. Each operation returns a new number and
 * leaves its operand unchanged.
 */
#include "marketplace/decimal_number.h"

#include <limits>

namespace km {

namespace {

// Stops before the last digit, so "000" becomes "0" and not an empty string.
QString canonical(QString digits)
{
    qsizetype first = 0;
    while (first + 1 < digits.size() && digits.at(first) == u'0') {
        ++first;
    }
    return digits.mid(first);
}

int digit_at(const QString &digits, qsizetype i)
{
    return digits.at(i).unicode() - u'0';
}

} // namespace

DecimalNumber::DecimalNumber(quint64 value)
    : digits_(QString::number(value))
{
}

std::optional<DecimalNumber> DecimalNumber::parse(QStringView digits)
{
    if (digits.isEmpty()) {
        return std::nullopt;
    }
    for (const QChar c : digits) {
        if (c < u'0' || c > u'9') {
            return std::nullopt;
        }
    }
    return DecimalNumber(canonical(digits.toString()));
}

std::optional<quint64> DecimalNumber::to_u64() const
{
    quint64 value = 0;
    for (qsizetype i = 0; i < digits_.size(); ++i) {
        const auto d = static_cast<quint64>(digit_at(digits_, i));
        // Tested before multiplying, since value * 10 + d could already have wrapped around.
        if (value > (std::numeric_limits<quint64>::max() - d) / 10) {
            return std::nullopt;
        }
        value = value * 10 + d;
    }
    return value;
}

DecimalNumber DecimalNumber::plus(quint32 n) const
{
    QString out = digits_;
    // The whole of n starts as the carry: 95 + 7 writes 2, then 0, and the remaining 1 is put in
    // front, giving 102.
    quint64 carry = n;
    for (qsizetype i = out.size() - 1; i >= 0 && carry != 0; --i) {
        const quint64 sum = static_cast<quint64>(digit_at(out, i)) + carry;
        out[i] = QChar(u'0' + static_cast<char16_t>(sum % 10));
        carry = sum / 10;
    }
    if (carry != 0) {
        out.prepend(QString::number(carry));
    }
    return DecimalNumber(canonical(out));
}

std::optional<DecimalNumber> DecimalNumber::minus(quint32 n) const
{
    // Also guarantees that the borrow is used up before the digits are.
    if (*this < DecimalNumber(quint64{n})) {
        return std::nullopt;
    }
    QString out = digits_;
    qint64 borrow = n;
    for (qsizetype i = out.size() - 1; i >= 0 && borrow != 0; --i) {
        // For 203 - 15: 3 - 5 gives 8 with borrow 2, 0 - 2 gives 8 with borrow 1, 2 - 1 gives 1,
        // so 188.
        qint64 d = digit_at(out, i) - borrow % 10;
        borrow /= 10;
        if (d < 0) {
            d += 10;
            ++borrow;
        }
        out[i] = QChar(u'0' + static_cast<char16_t>(d));
    }
    return DecimalNumber(canonical(out));
}

DecimalNumber DecimalNumber::divided_by(quint32 divisor) const
{
    QString out;
    out.reserve(digits_.size());
    quint64 rest = 0;
    for (qsizetype i = 0; i < digits_.size(); ++i) {
        // The rest stays below the divisor, so each quotient step is a single digit and nothing
        // overflows; the divisor must not be zero.
        rest = rest * 10 + static_cast<quint64>(digit_at(digits_, i));
        out.append(QChar(u'0' + static_cast<char16_t>(rest / divisor)));
        rest %= divisor;
    }
    return DecimalNumber(canonical(out));
}

DecimalNumber DecimalNumber::drop_digits(int count) const
{
    if (digits_.size() <= count) {
        return DecimalNumber();
    }
    // A prefix of a canonical number is canonical itself: 1234567 without 5 digits is 12.
    return DecimalNumber(digits_.left(digits_.size() - count));
}

} // namespace km
