#pragma once

#include <QString>

#include <stdexcept>

namespace km::platform {

// A refusal of the operating system, its text carrying the system's code and message.
class SystemError : public std::runtime_error
{
public:
    explicit SystemError(const QString &text);
    QString text() const;
};

// "<message> (errno <code>)" for an errno value.
QString errno_text(int code);

} // namespace km::platform
