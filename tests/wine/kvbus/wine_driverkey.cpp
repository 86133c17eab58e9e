// Wine 8's IoGetDeviceProperty does not answer DevicePropertyDriverKeyName
// (STATUS_NOT_IMPLEMENTED), and kavorqir's AddDevice takes the board's card
// slot from its driver key: the bridge answers it from setupapi's "Driver"
// property of the board's device, and passes every other property to wine.
#include <windows.h>
#include <setupapi.h>

#include <cstring>

#include "kvbus_log.h"
#include "wine_bridge_host.h"

namespace {

const int eDevicePropertyDriverKeyName = 7;  // DEVICE_REGISTRY_PROPERTY
const LONG stNotImplemented = static_cast<LONG>(0xC0000002);
const LONG stBufferTooSmall = static_cast<LONG>(0xC0000023);

// The board's device instance (kvbus_pnp.cpp's IDs).
const wchar_t wszBoardInstance[] = L"USB\\VID_0000&PID_5316\\0001";

typedef LONG(WINAPI* GetDeviceProperty)(void*, int, ULONG, void*, ULONG*);
GetDeviceProperty g_pfnWine;

LONG WINAPI getDeviceProperty(void* pdo, int eProperty, ULONG cb, void* pv, ULONG* pcb)
{
    LONG st = g_pfnWine(pdo, eProperty, cb, pv, pcb);
    if (eProperty != eDevicePropertyDriverKeyName || st != stNotImplemented)
        return st;
    HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
    SP_DEVINFO_DATA dev = {};
    dev.cbSize = sizeof dev;
    WCHAR wsz[200] = {};
    BOOL f = set != INVALID_HANDLE_VALUE && SetupDiOpenDeviceInfoW(set, wszBoardInstance, nullptr, 0, &dev) &&
             SetupDiGetDeviceRegistryPropertyW(set, &dev, SPDRP_DRIVER, nullptr, reinterpret_cast<BYTE*>(wsz),
                                               sizeof wsz - sizeof(WCHAR), nullptr);
    DWORD dwErr = f ? 0 : GetLastError();
    if (set != INVALID_HANDLE_VALUE)
        SetupDiDestroyDeviceInfoList(set);
    if (!f) {
        kvbusLog("error: bridge: no \"Driver\" property of %ls (error %lu)\n", wszBoardInstance, dwErr);
        return st;
    }
    ULONG cbAll = static_cast<ULONG>((wcslen(wsz) + 1) * sizeof(WCHAR));
    if (pcb)
        *pcb = cbAll;
    if (cb < cbAll)
        return stBufferTooSmall;
    std::memcpy(pv, wsz, cbAll);
    kvbusLog("bridge: driver key of the board: %ls\n", wsz);
    return 0;
}

}  // namespace

extern "C" int bridgeAnswerDriverKey(void)
{
    g_pfnWine = reinterpret_cast<GetDeviceProperty>(
        bridgePointImport("ntoskrnl.exe", "IoGetDeviceProperty", reinterpret_cast<void*>(getDeviceProperty)));
    return g_pfnWine != nullptr;
}
