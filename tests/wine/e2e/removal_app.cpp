// The board's device removed while a handle to it is open, on wine64 alone:
// wine's plug-and-play manager sends the surprise removal and the removal
// at once when the bus reports the board gone, where Windows sends the
// removal only once the last handle is closed. The program opens \qir\0,
// has the test bus report the board gone, waits until the board's device is
// removed, then sends a request on the open handle and closes it.
#include <cstdio>

#include "bus_client.h"
#include "devif_calls.h"

int main()
{
    HANDLE h = devifOpen("\\qir\\0");
    if (h == INVALID_HANDLE_VALUE)
        return 1;
    BusClient bus;
    KvBusState s{};
    if (!bus.gone()) {
        std::printf("the bus did not take the board away %s\n", devifError("bus").c_str());
        return 1;
    }
    if (!bus.waitRemoved(30, &s)) {
        std::printf("the board's device was not removed within 30 s\n");
        return 1;
    }
    std::printf("the board's device was removed while \\qir\\0 is open\n");
    std::printf("\\qir\\0: a request after the removal: %s\n", devifCheck(h) ? "done" : devifError("check").c_str());
    std::printf("\\qir\\0: %s\n", CloseHandle(h) ? "closed" : devifError("close").c_str());
    return 0;
}
