// The wine run's look at the test bus (tests/wine/run_on_bus.sh):
//   busctl ready SECONDS  waits until the board's device is started and idle
//   busctl gone SECONDS   waits until the bus no longer reports the board and
//                         its device is no longer started (removed)
// Prints the bus's state; exit status 0 when it came, 1 when not.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bus_client.h"

namespace {

void print(const KvBusState& s)
{
    std::printf("bus: child=%d started=%d gone=%d program=%d\n", s.fChild, s.fStarted, s.fGone, s.eProgram);
}

}  // namespace

int main(int argc, char** argv)
{
    bool fReady = argc == 3 && std::strcmp(argv[1], "ready") == 0;
    bool fGone = argc == 3 && std::strcmp(argv[1], "gone") == 0;
    int cSeconds = argc == 3 ? std::atoi(argv[2]) : 0;
    if ((!fReady && !fGone) || cSeconds <= 0) {
        std::fprintf(stderr, "usage: busctl ready|gone SECONDS\n");
        return 2;
    }
    BusClient bus;
    KvBusState s{};
    bool f = fReady ? bus.waitReady(cSeconds, &s) : bus.waitRemoved(cSeconds, &s);
    if (!bus.isOpen())
        std::printf("bus: no control device (error %lu)\n", GetLastError());
    else
        print(s);
    return f ? 0 : 1;
}
