/*
 * Wraps the test bus's control device in one handle opened at construction and closed at
 * destruction if the open worked. Each query or command is a single DeviceIoControl on it. The
 * waits poll the state query until a predicate holds. When the open failed, every request returns
 * false without touching the device, so callers check isOpen to tell a missing device from a
 * refused request.
 */
#include "bus_client.h"

BusClient::BusClient()
    : _h(CreateFileA(KVBUS_CONTROL_PATH, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr))
{
}

BusClient::~BusClient()
{
    if (isOpen())
        CloseHandle(_h);
}

bool BusClient::request(DWORD dwCode, const void* pvIn, DWORD cbIn, void* pvOut, DWORD cbOut)
{
    DWORD cb = 0;
    // cb only receives the byte count; the result is just whether the call succeeded.
    return isOpen() && DeviceIoControl(_h, dwCode, const_cast<void*>(pvIn), cbIn, pvOut, cbOut, &cb, nullptr);
}

bool BusClient::state(KvBusState* pstate)
{
    return request(IOCTL_KVBUS_STATE, nullptr, 0, pstate, sizeof *pstate);
}

bool BusClient::setCase(const KvBusCase& c) { return request(IOCTL_KVBUS_CASE, &c, sizeof c, nullptr, 0); }

bool BusClient::unplug() { return request(IOCTL_KVBUS_UNPLUG, nullptr, 0, nullptr, 0); }

bool BusClient::gone() { return request(IOCTL_KVBUS_GONE, nullptr, 0, nullptr, 0); }

bool BusClient::pendEvery(uint32_t n) { return request(IOCTL_KVBUS_PEND, &n, sizeof n, nullptr, 0); }

bool BusClient::received(KvBusReceived* prec)
{
    return request(IOCTL_KVBUS_RECEIVED, nullptr, 0, prec, sizeof *prec);
}

bool BusClient::waitFor(int cSeconds, KvBusState* pstate, bool (*pfDone)(const KvBusState&))
{
    // cSeconds * 20 tries, 50 ms apart: 3 seconds gives 60 polls. A failed state query counts as a
    // try, and pstate keeps the last state read.
    for (int i = 0; i < cSeconds * 20; ++i) {
        if (state(pstate) && pfDone(*pstate))
            return true;
        Sleep(50);
    }
    return false;
}

bool BusClient::waitReady(int cSeconds, KvBusState* pstate)
{
    return waitFor(cSeconds, pstate, [](const KvBusState& s) {
        return s.fChild && s.fStarted && s.eProgram == KVBUS_PROGRAM_IDLE;
    });
}

bool BusClient::waitRemoved(int cSeconds, KvBusState* pstate)
{
    return waitFor(cSeconds, pstate, [](const KvBusState& s) { return !s.fChild && !s.fStarted; });
}

bool BusClient::waitSettled(int cSeconds, KvBusState* pstate)
{
    return waitFor(cSeconds, pstate, [](const KvBusState& s) {
        // Gone or no child also ends the wait, so a board that was taken away does not hold it for
        // the full time.
        return (s.fChild && s.fStarted && s.eProgram == KVBUS_PROGRAM_IDLE) || s.fGone || !s.fChild;
    });
}
