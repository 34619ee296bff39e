/*
 * The identity lives in one function-local static, built on first use and empty until set.
 */
#include "platform/app_identity.h"

namespace km::platform {

namespace {
QString &stored_id()
{
    static QString id;
    return id;
}
} // namespace

void set_app_user_model_id(const QString &id)
{
    stored_id() = id;
}

QString app_user_model_id()
{
    return stored_id();
}

} // namespace km::platform
