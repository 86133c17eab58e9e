// The wine run's look at the test bus (tests/wine/run_on_bus.sh):
//   busctl ready SECONDS [N]  waits until the board's device is started and
//                             idle; then every N-th bulk IN pends
//   busctl gone SECONDS       waits until the bus no longer reports the board
//                             and its device is no longer started (removed)
//   busctl received SECONDS   waits until the board is idle again or gone,
//                             then prints what it took from the host since
//                             the last time and the bus's count of the bulk
//                             INs that did not end at once; both start anew
// Prints the bus's state (received: only when it did not come); exit status
// 0 when it came, 1 when not.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bus_client.h"

namespace {

void print(const KvBusState& s)
{
    std::printf("bus: child=%d started=%d gone=%d program=%d\n", s.fChild, s.fStarted, s.fGone, s.eProgram);
}

bool printReceived(BusClient& bus)
{
    KvBusReceived rec{};
    if (!bus.received(&rec)) {
        std::printf("bus: no figures of the board (error %lu)\n", GetLastError());
        return false;
    }
    const KvBusPended& p = rec.pended;
    rec.szText[sizeof rec.szText - 1] = 0;
    std::printf("%sbulk in: pended=%u waited=%u completed=%u cancelled=%u failed=%u still=%u\n", rec.szText,
                p.cPended, p.cWaited, p.cCompleted, p.cCancelled, p.cFailed, p.cStill);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* szWhat = argc >= 3 ? argv[1] : "";
    bool fReady = std::strcmp(szWhat, "ready") == 0 && argc <= 4;
    bool fGone = std::strcmp(szWhat, "gone") == 0 && argc == 3;
    bool fReceived = std::strcmp(szWhat, "received") == 0 && argc == 3;
    int cSeconds = argc >= 3 ? std::atoi(argv[2]) : 0;
    int nPend = argc == 4 ? std::atoi(argv[3]) : -1;
    if ((!fReady && !fGone && !fReceived) || cSeconds <= 0 || (argc == 4 && nPend < 0)) {
        std::fprintf(stderr, "usage: busctl ready SECONDS [N] | gone SECONDS | received SECONDS\n");
        return 2;
    }
    BusClient bus;
    KvBusState s{};
    bool f = fReady ? bus.waitReady(cSeconds, &s) : fGone ? bus.waitRemoved(cSeconds, &s) : bus.waitSettled(cSeconds, &s);
    if (!bus.isOpen()) {
        std::printf("bus: no control device (error %lu)\n", GetLastError());
        return 1;
    }
    if (!fReceived || !f)
        print(s);
    if (f && nPend >= 0 && !bus.pendEvery(static_cast<uint32_t>(nPend))) {
        std::printf("bus: the share of bulk INs that pend was not set (error %lu)\n", GetLastError());
        f = false;
    }
    if (f && fReceived)
        f = printReceived(bus);
    return f ? 0 : 1;
}
