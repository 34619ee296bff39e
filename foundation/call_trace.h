#pragma once

// The call trace of the uncaught-exception report, readable by support: one line per frame,
// outermost first, with the function's demangled name and, where the binary carries debug
// information, its source file and line.
//
// The trace is taken while the process may be short of memory (an uncaught std::bad_alloc):
// the addresses are collected into a fixed array, then a memory reserve set aside by
// prepare_call_trace() is given back before the frames are named, and a frame that cannot be
// named keeps its module and offset.

#include <QStringList>

namespace km {

// Once at start-up: sets the memory reserve aside and loads the unwinder, whose first use
// would allocate.
void prepare_call_trace();

// The calls that led here, outermost first, without this function and the `skip` innermost
// frames above it.
QStringList current_call_trace(int skip = 0);

// The demangled form of `name`, or `name` itself when it is not a mangled C++ name.
QString demangled(const char *name);

} // namespace km
