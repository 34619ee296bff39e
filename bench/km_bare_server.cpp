// km_bare_server: the benchmark's reference server (bench/bare_server.h) as a process of its
// own, so that the load generator km_load measures it exactly as it measures the real program.
//
//   km_bare_server [port]

#include "bench/bare_server.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    km::bench::BareServer server(argc > 1 ? std::atoi(argv[1]) : 5557);
    if (server.port() == 0) {
        std::perror("km_bare_server");
        return 1;
    }
    server.join();
    return 0;
}
