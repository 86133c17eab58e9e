// What the wine run's programs ask of the test bus kvbus.sys through its
// control device (tests/wine/kvbus/kvbus_control.h).
#pragma once

#include <windows.h>

#include "kvbus_control.h"

class BusClient {
public:
    BusClient();
    ~BusClient();
    BusClient(const BusClient&) = delete;
    BusClient& operator=(const BusClient&) = delete;

    bool isOpen() const { return _h != INVALID_HANDLE_VALUE; }
    bool state(KvBusState* pstate);
    bool setCase(const KvBusCase& c);
    bool unplug();
    bool gone();
    bool pendEvery(uint32_t n);
    bool received(KvBusReceived* prec);
    // Waits, asking every 50 ms for at most cSeconds, until the board's
    // device is started and the controller runs its idle program: no channel
    // is open (wine may hand the driver a closed handle's close late).
    bool waitReady(int cSeconds, KvBusState* pstate);
    // Waits the same way until the bus no longer reports the board and its
    // device is removed.
    bool waitRemoved(int cSeconds, KvBusState* pstate);
    // Waits the same way until the board is ready again or gone.
    bool waitSettled(int cSeconds, KvBusState* pstate);

private:
    bool request(DWORD dwCode, const void* pvIn, DWORD cbIn, void* pvOut, DWORD cbOut);
    bool waitFor(int cSeconds, KvBusState* pstate, bool (*pfDone)(const KvBusState&));

    HANDLE _h;
};
