#include "platform/thread_name.h"

#include <pthread.h>

#include <cstring>

namespace km::platform {

void name_current_thread(const char *name)
{
    // Linux refuses a name of more than 15 bytes rather than cutting it.
    char kept[16] = {};
    std::strncpy(kept, name, sizeof kept - 1);
    ::pthread_setname_np(::pthread_self(), kept);
}

} // namespace km::platform
