#pragma once

// How the program's side of the HTTP client (km_net.cpp) finds and starts the network process
// of a request, and the seams its tests use.

#include "platform/child_process.h"

#include <QString>

#include <functional>
#include <memory>

namespace km::net {

// How much longer than the request's own time-outs the program waits for the network process,
// which enforces them itself, before it takes the process for stuck and kills it.
inline constexpr int PROCESS_MARGIN_MS = 2000;

// kmzd-net beside the running program; KEMRI_TEST_NET_HELPER (set by tests and benchmarks,
// whose executables live elsewhere) names another one.
QString helper_path();

using ProcessStarter = std::function<std::unique_ptr<platform::ChildProcess>(
    const QString &program, platform::ChildStartFailure *failure)>;
// Tests: every request starts its process through `starter` until it is set back to an empty
// function (the system's start). Set it while no request runs.
void set_process_starter(ProcessStarter starter);

} // namespace km::net
