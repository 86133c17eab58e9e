// kvbus.sys, kernel half: a root-enumerated test bus driver for wine64. Its
// function device (on the root device that wine's plug-and-play manager
// makes for ROOT\KVBUS\0000, service "kvbus") reports one child, the
// simulated HIX-5316 of the host half, with the board's USB IDs, and answers
// the function driver's URBs with it. A control device lets the test
// programs set up the board and read its state.
#include "kvbus_dev.h"
#include "kvbus.h"
#include "kvbus_log.h"
#include "wine_bridge.h"

KvBus g_kv;

NTSTATUS kvComplete(PIRP irp, NTSTATUS st, ULONG_PTR info)
{
    irp->IoStatus.Status = st;
    irp->IoStatus.Information = info;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return st;
}

namespace {

NTSTATUS passDown(PDEVICE_OBJECT dev, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(kvExt(dev)->lower, irp);
}

NTSTATUS NTAPI dispatchPnp(PDEVICE_OBJECT dev, PIRP irp)
{
    switch (kvExt(dev)->kind) {
    case eKvFdo: return kvFdoPnp(dev, irp);
    case eKvChild: return kvChildPnp(dev, irp);
    default: return kvComplete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    }
}

NTSTATUS NTAPI dispatchInternal(PDEVICE_OBJECT dev, PIRP irp)
{
    switch (kvExt(dev)->kind) {
    case eKvFdo: return passDown(dev, irp);
    case eKvChild: return kvChildInternal(irp);
    default: return kvComplete(irp, STATUS_NOT_SUPPORTED);
    }
}

NTSTATUS NTAPI dispatchOther(PDEVICE_OBJECT dev, PIRP irp)
{
    UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    switch (kvExt(dev)->kind) {
    case eKvFdo: return passDown(dev, irp);
    case eKvAlias: return bridgeNameDispatch(dev, irp);
    case eKvControl:
        if (major == IRP_MJ_DEVICE_CONTROL)
            return kvControl(irp);
        return kvComplete(irp, major == IRP_MJ_CREATE || major == IRP_MJ_CLOSE || major == IRP_MJ_CLEANUP
                                   ? STATUS_SUCCESS
                                   : STATUS_INVALID_DEVICE_REQUEST);
    default: return kvComplete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    }
}

NTSTATUS NTAPI addDevice(PDRIVER_OBJECT drv, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS st =
        IoCreateDevice(drv, sizeof(KvExt), nullptr, FILE_DEVICE_BUS_EXTENDER, FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
    kvbusLog("AddDevice of the root device: 0x%lx\n", st);
    if (!NT_SUCCESS(st))
        return st;
    KvExt* x = kvExt(fdo);
    x->kind = eKvFdo;
    x->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    x->wszRest = nullptr;
    g_kv.rootPdo = pdo;
    g_kv.fdo = fdo;
    fdo->Flags &= ~static_cast<ULONG>(DO_DEVICE_INITIALIZING);
    return STATUS_SUCCESS;
}

void NTAPI unload(PDRIVER_OBJECT) { kvbusLog("unload\n"); }

}  // namespace

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT drv, PUNICODE_STRING)
{
    kvbusLog("DriverEntry\n");
    KeInitializeSpinLock(&g_kv.lockStarted);
    drv->DriverExtension->AddDevice = addDevice;
    drv->DriverUnload = unload;
    for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i)
        drv->MajorFunction[i] = dispatchOther;
    drv->MajorFunction[IRP_MJ_PNP] = dispatchPnp;
    drv->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = dispatchInternal;
    return kvMakeControl(drv);
}

extern "C" char __ImageBase;
extern "C" int NTAPI DllMainCRTStartup(PVOID, ULONG, PVOID);
extern "C" int NTAPI DllMain(PVOID, ULONG, PVOID) { return 1; }

// The image's entry. Wine's loader calls it first as a DLL's entry (the image
// imports Win32 DLLs, so wine takes it for one), with the module handle: the
// C runtime's DLL start runs (the C++ statics of the host half and of sim/).
// Wine's ntoskrnl then calls it as DriverEntry with the driver object.
extern "C" ULONG_PTR NTAPI KvbusEntry(PVOID a, PVOID b, PVOID c)
{
    if (a == &__ImageBase)
        return static_cast<ULONG_PTR>(
            DllMainCRTStartup(a, static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(b)), c));
    return static_cast<ULONG_PTR>(DriverEntry(static_cast<PDRIVER_OBJECT>(a), static_cast<PUNICODE_STRING>(b)));
}
