/*
 * Carries operating system refusals as exceptions whose Qt text passes through UTF-8 in both
 * directions, and formats errno values for such texts.
 */
#include "platform/system_error.h"

#include <cstring>

namespace km::platform {

SystemError::SystemError(const QString &text)
    : std::runtime_error(text.toStdString())
{
}

QString SystemError::text() const
{
    return QString::fromStdString(what());
}

QString errno_text(int code)
{
    return QString::fromLocal8Bit(std::strerror(code)) + QStringLiteral(" (errno ")
           + QString::number(code) + QLatin1Char(')');
}

} // namespace km::platform
