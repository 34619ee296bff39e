#pragma once

// Widgets carry their members' names (without a trailing underscore) as object names, given
// where they are made; tests find them by these names.

#include <QString>

namespace km {

template<typename T> T *named(T *object, const char *name)
{
    object->setObjectName(QString::fromLatin1(name));
    return object;
}

} // namespace km
