// Wine 8's plug-and-play manager loads a device's function driver when it
// adds the device and calls its AddDevice at once, but the bridge must point
// the driver's imports at its own routines first (wine_driverkey.cpp,
// wine_usermem_host.cpp). So the bus loads kavorqir.sys into this process
// itself (ZwLoadDriver of its service, which the installer made) before it
// reports the board; wine's manager then finds the driver loaded.
#include <wdm.h>

#include "kvbus_log.h"
#include "wine_bridge.h"
#include "wine_bridge_host.h"

// Of ntifs.h, which the toolchain's wdm.h does not take.
extern "C" NTSTATUS NTAPI ObReferenceObjectByName(PUNICODE_STRING, ULONG, PACCESS_STATE, ACCESS_MASK, POBJECT_TYPE,
                                                  KPROCESSOR_MODE, PVOID, PVOID*);

void bridgeLoadFunctionDriver(PDRIVER_OBJECT drvBus)
{
    UNICODE_STRING us;
    RtlInitUnicodeString(&us, L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\kavorqir");
    NTSTATUS st = ZwLoadDriver(&us);
    kvbusLog("bridge: kavorqir.sys loaded before the board is reported: 0x%lx\n", st);
    if (!NT_SUCCESS(st) && st != STATUS_IMAGE_ALREADY_LOADED)
        return;
    int fKey = bridgeAnswerDriverKey();
    int fMem = bridgeReachCallerMemory();
    kvbusLog("bridge: imports of kavorqir.sys pointed at the bridge: driver key %d, caller's memory %d\n", fKey, fMem);
    UNICODE_STRING usDrv;
    RtlInitUnicodeString(&usDrv, L"\\Driver\\kavorqir");
    PDRIVER_OBJECT drvFunction = nullptr;
    st = ObReferenceObjectByName(&usDrv, OBJ_CASE_INSENSITIVE, nullptr, 0, nullptr, KernelMode, nullptr,
                                 reinterpret_cast<PVOID*>(&drvFunction));
    kvbusLog("bridge: driver object of kavorqir: 0x%lx\n", st);
    if (!NT_SUCCESS(st))
        return;
    // Kept referenced: the bridge calls its routines.
    bridgeWrapDeviceControl(drvFunction);
    bridgeMakeNames(drvBus, drvFunction);
}
