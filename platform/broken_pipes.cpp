#include "platform/broken_pipes.h"

#include <csignal>

namespace km::platform {

void survive_broken_pipes()
{
    std::signal(SIGPIPE, SIG_IGN);
}

} // namespace km::platform
