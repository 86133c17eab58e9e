// Wine 8 runs a driver in another process than its caller. For a
// METHOD_NEITHER request it hands the driver two copies of the caller's
// buffers in this process (Type3InputBuffer and UserBuffer) where the caller
// passed one block as both (kavorqir refuses two: "ioctl argument error"),
// and copies back only as many bytes as the request completes with, where
// kavorqir writes the block in place and completes with 0. The bridge wraps
// kavorqir's device control routine: the output copy as both buffers, the
// whole block copied back on success, and the control block's addresses
// taken as the caller's (wine_usermem_host.cpp) while the routine runs.
#include <wdm.h>

#include "kvbus_log.h"
#include "wine_bridge.h"
#include "wine_bridge_host.h"

// Of ntddk.h, which the toolchain's wdm.h does not take.
extern "C" HANDLE NTAPI PsGetCurrentProcessId(void);

namespace {

const ULONG uTag = 0x6D62766B;  // 'kvbm'
PDRIVER_DISPATCH g_pfnDeviceControl;

// The caller's own completion routine, if any, behind the bridge's.
struct Completion {
    PIO_COMPLETION_ROUTINE pfn;
    PVOID pvContext;
    UCHAR uControl;
    ULONG cbBlock;
};

NTSTATUS NTAPI onComplete(PDEVICE_OBJECT dev, PIRP irp, PVOID pvContext)
{
    auto* c = static_cast<Completion*>(pvContext);
    NTSTATUS st = irp->IoStatus.Status;
    if (NT_SUCCESS(st) && irp->IoStatus.Information == 0)
        irp->IoStatus.Information = c->cbBlock;
    Completion mine = *c;
    ExFreePoolWithTag(c, uTag);
    bool fCall = (NT_SUCCESS(st) && (mine.uControl & SL_INVOKE_ON_SUCCESS)) ||
                 (st == STATUS_CANCELLED && (mine.uControl & SL_INVOKE_ON_CANCEL)) ||
                 (!NT_SUCCESS(st) && st != STATUS_CANCELLED && (mine.uControl & SL_INVOKE_ON_ERROR));
    return mine.pfn && fCall ? mine.pfn(dev, irp, mine.pvContext) : STATUS_SUCCESS;
}

NTSTATUS NTAPI deviceControl(PDEVICE_OBJECT dev, PIRP irp)
{
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    ULONG uCode = sl->Parameters.DeviceIoControl.IoControlCode;
    ULONG cbIn = sl->Parameters.DeviceIoControl.InputBufferLength;
    ULONG cbOut = sl->Parameters.DeviceIoControl.OutputBufferLength;
    void* token = nullptr;
    if ((uCode & 3) == METHOD_NEITHER && irp->RequestorMode == UserMode && irp->UserBuffer && cbIn == cbOut) {
        auto* c = static_cast<Completion*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Completion), uTag));
        if (!c)
            return g_pfnDeviceControl(dev, irp);
        sl->Parameters.DeviceIoControl.Type3InputBuffer = irp->UserBuffer;
        *c = {sl->CompletionRoutine, sl->Context, sl->Control, cbOut};
        sl->CompletionRoutine = onComplete;
        sl->Context = c;
        sl->Control = SL_INVOKE_ON_SUCCESS | SL_INVOKE_ON_ERROR | SL_INVOKE_ON_CANCEL;
        token = bridgeBeginCaller(irp->UserBuffer, cbOut,
                                  static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(PsGetCurrentProcessId())));
    }
    NTSTATUS st = g_pfnDeviceControl(dev, irp);
    if (token)
        bridgeEndCaller(token);
    return st;
}

}  // namespace

void bridgeWrapDeviceControl(PDRIVER_OBJECT drvFunction)
{
    g_pfnDeviceControl = drvFunction->MajorFunction[IRP_MJ_DEVICE_CONTROL];
    drvFunction->MajorFunction[IRP_MJ_DEVICE_CONTROL] = deviceControl;
    kvbusLog("bridge: kavorqir's device control wrapped\n");
}
