#pragma once

// Writing to a pipe or socket whose reader has gone: on this system the write would end the
// process with SIGPIPE unless the signal is ignored; Windows has no such signal and reports a
// failed write only.

namespace km::platform {

// From now on such a write fails with an error (EPIPE) and the process goes on.
void survive_broken_pipes();

} // namespace km::platform
