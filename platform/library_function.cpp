#include "platform/library_function.h"

#include <dlfcn.h>

namespace km::platform {

void *open_library(const char *soname, QString *reason)
{
    void *library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr && reason != nullptr) {
        const char *text = dlerror();
        *reason = QString::fromLocal8Bit(text != nullptr ? text : "");
    }
    return library;
}

void close_library(void *library)
{
    dlclose(library);
}

void *library_symbol(void *library, const char *name)
{
    return dlsym(library, name);
}

} // namespace km::platform
