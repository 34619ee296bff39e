#pragma once

// Libraries opened at run time rather than with the program (dlopen on this system,
// LoadLibrary on Windows), and their functions as the typed pointers they are.

#include <QString>

#include <cstring>

namespace km::platform {

// Opens the library `soname` with every symbol bound at once and kept to itself (nothing it
// defines takes over another library's calls). Null when it cannot be loaded; then `reason`,
// when given, holds the system's explanation.
void *open_library(const char *soname, QString *reason = nullptr);

// Closes a library of open_library(); the functions taken from it are no longer valid.
void close_library(void *library);

// The address of the symbol `name` of `library`, or null when it has none.
void *library_symbol(void *library, const char *name);

// The function `name` of `library` as a pointer of type Fn*, or null when the library has no
// such symbol.
template<typename Fn> Fn *library_function(void *library, const char *name)
{
    void *address = library_symbol(library, name);
    // A data pointer to a function pointer: what the system hands out is the function's
    // address.
    Fn *function = nullptr;
    static_assert(sizeof function == sizeof address);
    std::memcpy(&function, &address, sizeof function);
    return function;
}

} // namespace km::platform
