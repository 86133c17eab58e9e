// kvbus.sys, kernel half: the control device \Device\KvBusControl (link
// \DosDevices\KvBusControl) of the test programs (kvbus_control.h).
#include "kvbus.h"
#include "kvbus_dev.h"
#include "kvbus_log.h"

// The extension is set to eKvControl so that dispatchOther sends this device's device-control
// requests to kvControl; without a lower device it has no stack to pass anything down.
NTSTATUS kvMakeControl(PDRIVER_OBJECT drv)
{
    UNICODE_STRING usName, usLink;
    RtlInitUnicodeString(&usName, L"\\Device\\KvBusControl");
    RtlInitUnicodeString(&usLink, L"\\DosDevices\\KvBusControl");
    PDEVICE_OBJECT dev = nullptr;
    NTSTATUS st = IoCreateDevice(drv, sizeof(KvExt), &usName, FILE_DEVICE_UNKNOWN, 0, FALSE, &dev);
    if (NT_SUCCESS(st)) {
        KvExt* x = kvExt(dev);
        x->kind = eKvControl;
        x->lower = nullptr;
        x->wszRest = nullptr;
        // Buffered I/O makes the I/O manager hand kvControl one system buffer for both the input
        // and the output block.
        dev->Flags |= DO_BUFFERED_IO;
        dev->Flags &= ~static_cast<ULONG>(DO_DEVICE_INITIALIZING);
        // The status of the link becomes the function's result, and DriverEntry returns that
        // result.
        st = IoCreateSymbolicLink(&usLink, &usName);
    }
    kvbusLog("control device: 0x%lx\n", st);
    return st;
}

NTSTATUS kvControl(PIRP irp)
{
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    ULONG code = sl->Parameters.DeviceIoControl.IoControlCode;
    ULONG cbIn = sl->Parameters.DeviceIoControl.InputBufferLength;
    ULONG cbOut = sl->Parameters.DeviceIoControl.OutputBufferLength;
    // With METHOD_BUFFERED, input and output share this single buffer, so the input must be read
    // before the output is written over it.
    void* pv = irp->AssociatedIrp.SystemBuffer;
    switch (code) {
    case IOCTL_KVBUS_CASE:
        // Setting up a case needs the board's child device to exist; before the bus reports the
        // board, the request fails with STATUS_INVALID_PARAMETER.
        if (cbIn < sizeof(KvBusCase) || !kvChild())
            return kvComplete(irp, STATUS_INVALID_PARAMETER);
        kvh_set_case(static_cast<const KvBusCase*>(pv));
        return kvComplete(irp, STATUS_SUCCESS);
    case IOCTL_KVBUS_UNPLUG:
        if (!kvChild())
            return kvComplete(irp, STATUS_INVALID_PARAMETER);
        kvh_unplug_during_burst();
        return kvComplete(irp, STATUS_SUCCESS);
    case IOCTL_KVBUS_GONE:
        if (!kvChild())
            return kvComplete(irp, STATUS_INVALID_PARAMETER);
        kvh_unplug_now();
        // The board is unplugged first and the removal reported second, so URBs that arrive in
        // between already find the board gone.
        kvReportGone();
        return kvComplete(irp, STATUS_SUCCESS);
    case IOCTL_KVBUS_PEND:
        if (cbIn < sizeof(uint32_t))
            return kvComplete(irp, STATUS_INVALID_PARAMETER);
        kvPendEvery(*static_cast<const uint32_t*>(pv));
        return kvComplete(irp, STATUS_SUCCESS);
    case IOCTL_KVBUS_RECEIVED: {
        if (cbOut < sizeof(KvBusReceived))
            return kvComplete(irp, STATUS_BUFFER_TOO_SMALL);
        auto* prec = static_cast<KvBusReceived*>(pv);
        // Zeroed first, so that a truncated text still ends with a terminator and any counts not
        // written read as zero.
        RtlZeroMemory(prec, sizeof *prec);
        // One moment for both.
        kvh_lock();
        kvh_board_received(prec->szText, sizeof prec->szText);
        kvTakePended(&prec->pended);
        kvh_unlock();
        return kvComplete(irp, STATUS_SUCCESS, sizeof *prec);
    }
    case IOCTL_KVBUS_STATE: {
        if (cbOut < sizeof(KvBusState))
            return kvComplete(irp, STATUS_BUFFER_TOO_SMALL);
        auto* pstate = static_cast<KvBusState*>(pv);
        // Zeroing keeps the strncpy in kvh_board_state terminated, and it leaves the board's
        // fields at zero when there is no board yet.
        RtlZeroMemory(pstate, sizeof *pstate);
        pstate->fChild = kvPresent();
        pstate->fStarted = kvStarted();
        kvh_board_state(pstate);
        return kvComplete(irp, STATUS_SUCCESS, sizeof *pstate);
    }
    default:
        return kvComplete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}
