#pragma once

// The name the system shows for a thread of this process (in a debugger, top -H, a crash
// dump): the threads the program starts name themselves, so that a hung or busy one can be
// told apart from Qt's own.

namespace km::platform {

// Names the calling thread. The system keeps at most 15 bytes of it; a longer name is cut.
// Best effort: a refusal leaves the thread as it was.
void name_current_thread(const char *name);

} // namespace km::platform
