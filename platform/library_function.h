#pragma once

// A function of a library opened at run time (dlopen), as the typed pointer it is.

#include <dlfcn.h>

#include <cstring>

namespace km::platform {

// The function `name` of `library` as a pointer of type Fn*, or null when the library has no
// such symbol.
template<typename Fn> Fn *library_function(void *library, const char *name)
{
    void *address = dlsym(library, name);
    // A data pointer to a function pointer: what dlsym hands out is the function's address.
    Fn *function = nullptr;
    static_assert(sizeof function == sizeof address);
    std::memcpy(&function, &address, sizeof function);
    return function;
}

} // namespace km::platform
