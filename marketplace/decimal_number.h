#pragma once

// A non-negative integer of any number of decimal digits: vendor codes, volumes and basket
// numbers are read from digits of any length and must never overflow.

#include <QString>
#include <QStringView>

#include <optional>

namespace km {

class DecimalNumber final
{
public:
    DecimalNumber() = default;
    explicit DecimalNumber(quint64 value);

    // ASCII digits only, at least one; leading zeros carry no weight.
    static std::optional<DecimalNumber> parse(QStringView digits);

    // Plain decimal, no leading zeros ("0" for zero).
    const QString &text() const { return digits_; }
    // The value when it fits, else nothing.
    std::optional<quint64> to_u64() const;

    DecimalNumber plus(quint32 n) const;
    // Nothing when the result would be below zero.
    std::optional<DecimalNumber> minus(quint32 n) const;
    DecimalNumber divided_by(quint32 divisor) const;
    // The number without its last `count` decimal digits: division by 10^count.
    DecimalNumber drop_digits(int count) const;

    friend bool operator==(const DecimalNumber &a, const DecimalNumber &b)
    {
        return a.digits_ == b.digits_;
    }
    friend bool operator<(const DecimalNumber &a, const DecimalNumber &b)
    {
        return a.digits_.size() != b.digits_.size() ? a.digits_.size() < b.digits_.size()
                                                    : a.digits_ < b.digits_;
    }

private:
    explicit DecimalNumber(QString canonical_digits)
        : digits_(std::move(canonical_digits))
    {
    }

    QString digits_ = QStringLiteral("0");
};

} // namespace km
