/*
 * A minimal function driver for the stub kernel: DriverEntry installs the dispatch routines and
 * AddDevice, and onAddDevice creates a numbered device with a link and attaches it above the
 * physical device. Every dispatch routine first copies what arrived into g_record through note,
 * under the record's mutex, then completes the request or passes it down. Device-control codes
 * cover the buffered, direct and neither methods, a request held pending until cancelled or
 * released, probing of the caller's buffers, and deliberate breaks of the pending rule. Tests
 * steer the driver through hooks in Record, which are called outside the mutex, and through reset,
 * releaseBlocked and blockedCount.
 */
#include "test_driver.h"

#include <cstdio>
#include <cstring>

namespace testdrv {
namespace {

// Shared by every device of this driver; its mutex guards the seen list, the blocked list, the
// counters and the hooks.
Record g_record;
// The number the next device gets; reset puts it back to 0, so after a reset the next device is
// TESTDEV_0 again.
int g_cDevice = 0;

// The device extension, sized by IoCreateDevice from sizeof(Ext): lower is the device attached to,
// index the device number, cOpen the count of successful opens.
struct Ext {
    PDEVICE_OBJECT lower;
    int index;
    LONG cOpen;
};

// Fields are gathered without the lock; only the push into the shared list is taken under it.
void note(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    Seen s{};
    s.major = sl->MajorFunction;
    s.minor = sl->MinorFunction;
    if (sl->FileObject) {
        // FileName.Length counts bytes, so halving it gives UTF-16 units: "\bad" has Length 8 and
        // 4 characters. A null Buffer is read as an empty name.
        s.fileName = kstub::narrow(
            std::u16string(sl->FileObject->FileName.Buffer ? sl->FileObject->FileName.Buffer : u"",
                           sl->FileObject->FileName.Length / 2));
        s.fsContext = sl->FileObject->FsContext;
    }
    if (s.major == IRP_MJ_DEVICE_CONTROL) {
        s.code = sl->Parameters.DeviceIoControl.IoControlCode;
        s.type3 = sl->Parameters.DeviceIoControl.Type3InputBuffer;
        s.cbIn = sl->Parameters.DeviceIoControl.InputBufferLength;
        s.cbOut = sl->Parameters.DeviceIoControl.OutputBufferLength;
        // Exactly cbIn bytes are copied, the input length the request claims.
        if (irp->AssociatedIrp.SystemBuffer)
            s.systemIn.assign(static_cast<const char*>(irp->AssociatedIrp.SystemBuffer), s.cbIn);
    }
    if (PMDL m = irp->MdlAddress) {
        s.mdlVa = MmGetMdlVirtualAddress(m);
        s.cbMdl = MmGetMdlByteCount(m);
        s.fMdlLocked = (m->MdlFlags & MDL_PAGES_LOCKED) != 0;
    }
    // For a read, cbOut holds the requested length, since the device-control parameters do not
    // apply to it.
    if (s.major == IRP_MJ_READ)
        s.cbOut = sl->Parameters.Read.Length;
    s.userBuffer = irp->UserBuffer;
    s.systemBuffer = irp->AssociatedIrp.SystemBuffer;
    s.mode = irp->RequestorMode;
    std::lock_guard<std::mutex> lk(g_record.mtx);
    g_record.seen.push_back(s);
}

// Returns the status it completed with, so a dispatch routine can return complete(...) and keep
// the two equal.
NTSTATUS complete(PIRP irp, NTSTATUS st, ULONG_PTR info = 0)
{
    irp->IoStatus.Status = st;
    irp->IoStatus.Information = info;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return st;
}

// The name "\bad" fails the open. Any other name gets an FsContext of 0x1000 plus the opens so far
// on this device: the first is 0x1001, the second 0x1002; a failed open does not count.
NTSTATUS onCreate(PDEVICE_OBJECT dev, PIRP irp)
{
    note(dev, irp);
    PFILE_OBJECT fo = IoGetCurrentIrpStackLocation(irp)->FileObject;
    std::u16string name(fo->FileName.Buffer ? fo->FileName.Buffer : u"", fo->FileName.Length / 2);
    if (name == u"\\bad")
        return complete(irp, STATUS_NO_SUCH_DEVICE);
    auto* pe = static_cast<Ext*>(dev->DeviceExtension);
    fo->FsContext = reinterpret_cast<PVOID>(uintptr_t(0x1000 + InterlockedIncrement(&pe->cOpen)));
    return complete(irp, STATUS_SUCCESS);
}

NTSTATUS onSimple(PDEVICE_OBJECT dev, PIRP irp)
{
    note(dev, irp);
    return complete(irp, STATUS_SUCCESS);
}

// Copies at most 16 bytes of the fixed text, excluding the terminator: a Length of 5 gives "test "
// with Information 5, a Length of 100 gives all 16. The text goes into SystemBuffer, which depends
// on the DO_BUFFERED_IO flag set in onAddDevice.
NTSTATUS onRead(PDEVICE_OBJECT dev, PIRP irp)
{
    note(dev, irp);
    ULONG cb = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    const char text[] = "test driver text";
    ULONG n = cb < sizeof text - 1 ? cb : ULONG(sizeof text - 1);
    std::memcpy(irp->AssociatedIrp.SystemBuffer, text, n);
    return complete(irp, STATUS_SUCCESS, n);
}

// The cancel spin lock is given up before the mutex is taken, so the order in onIoctl, mutex then
// spin lock, is never taken the other way round.
VOID onCancel(PDEVICE_OBJECT, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    bool fFound = false;
    {
        std::lock_guard<std::mutex> lk(g_record.mtx);
        for (auto it = g_record.blocked.begin(); it != g_record.blocked.end(); ++it)
            if (*it == irp) {
                g_record.blocked.erase(it);
                fFound = true;
                break;
            }
    }
    // When the request is no longer listed (reset empties the list), it returns without completing
    // it.
    if (!fFound)
        return;
    complete(irp, STATUS_CANCELLED);
    // The hook runs after the completion, so a test woken by it finds the request finished.
    if (g_record.onCancel)
        g_record.onCancel();
}

// True when the probe accepts [pv, pv + cb) for op (nothing is no buffer).
bool probed(PVOID pv, ULONG cb, LOCK_OPERATION op)
{
    // A null pointer or a zero length is no buffer and counts as accepted; a failed MDL allocation
    // counts as refused.
    if (!pv || cb == 0)
        return true;
    PMDL m = IoAllocateMdl(pv, cb, FALSE, FALSE, nullptr);
    bool fOk = m != nullptr;
    KV_TRY
    {
        if (m)
            MmProbeAndLockPages(m, UserMode, op);
    }
    KV_EXCEPT
    {
        fOk = false;
    }
    // Pages are unlocked only when the probe locked them; the MDL is freed either way.
    if (fOk)
        MmUnlockPages(m);
    if (m)
        IoFreeMdl(m);
    return fOk;
}

NTSTATUS onIoctl(PDEVICE_OBJECT dev, PIRP irp)
{
    note(dev, irp);
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    switch (sl->Parameters.DeviceIoControl.IoControlCode) {
    case kIoctlEcho:
        return complete(irp, STATUS_SUCCESS, 0);
    case kIoctlBlock: {
        // Marked before it is listed, because once listed another thread may complete it; every
        // path of this case returns STATUS_PENDING, including the cancelled one below.
        IoMarkIrpPending(irp);
        // A blocked request is listed only once its cancel routine is set;
        // the cancel routine looks for it under the same mutex. Cancel is
        // read under the cancel spin lock: a cancel before this point has
        // set it, one after it finds the cancel routine.
        std::unique_lock<std::mutex> lk(g_record.mtx);
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        if (!irp->Cancel) {
            IoSetCancelRoutine(irp, onCancel);
            g_record.blocked.push_back(irp);
            IoReleaseCancelSpinLock(irql);
            // The mutex is let go when lk leaves scope, after the spin lock, so the cancel routine
            // cannot look for the request before it is listed.
            return STATUS_PENDING;
        }
        IoReleaseCancelSpinLock(irql);
        // The mutex is let go before completing, so nothing the completion runs does so under it.
        lk.unlock();
        complete(irp, STATUS_CANCELLED);
        return STATUS_PENDING;
    }
    case kIoctlBuffered: {
        // Answers "pong" followed by the input length, in the system buffer.
        char* p = static_cast<char*>(irp->AssociatedIrp.SystemBuffer);
        // The answer's length is what snprintf reports: an input of 12 bytes gives "pong12" and
        // Information 6, the terminator not counted.
        int n = std::snprintf(p, sl->Parameters.DeviceIoControl.OutputBufferLength, "pong%u",
                              unsigned(sl->Parameters.DeviceIoControl.InputBufferLength));
        return complete(irp, STATUS_SUCCESS, ULONG_PTR(n));
    }
    case kIoctlFail:
        return complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    case kIoctlBufferedStatus: {
        NTSTATUS st;
        // The status is read before "pong" overwrites the same buffer, which is both input and
        // output; memcpy avoids an unaligned read.
        std::memcpy(&st, irp->AssociatedIrp.SystemBuffer, sizeof st);
        std::memcpy(irp->AssociatedIrp.SystemBuffer, "pong", 4);
        return complete(irp, st, 4);
    }
    // Completes without touching the MDL; note has already recorded its address, length and lock
    // state.
    case kIoctlInDirect:
        return complete(irp, STATUS_SUCCESS);
    case kIoctlOutDirect: {
        // The output MDL is mapped into system space and written there; an input length of 0 gives
        // "direct0" and Information 7.
        char* p = static_cast<char*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority | MdlMappingNoExecute));
        int n = std::snprintf(p, sl->Parameters.DeviceIoControl.OutputBufferLength, "direct%u",
                              unsigned(sl->Parameters.DeviceIoControl.InputBufferLength));
        return complete(irp, STATUS_SUCCESS, ULONG_PTR(n));
    }
    case kIoctlProbeBoth: {
        bool fOk = probed(sl->Parameters.DeviceIoControl.Type3InputBuffer,
                          sl->Parameters.DeviceIoControl.InputBufferLength, IoReadAccess);
        // The hook is copied under the mutex and called outside it, so a hook may take the mutex
        // itself.
        std::function<void()> onProbes;
        {
            std::lock_guard<std::mutex> lk(g_record.mtx);
            onProbes = g_record.onProbes;
        }
        if (onProbes)
            onProbes();
        // The second probe comes first in the expression, so it runs even when the first probe
        // failed.
        fOk = probed(irp->UserBuffer, sl->Parameters.DeviceIoControl.OutputBufferLength, IoModifyAccess) && fOk;
        return complete(irp, fOk ? STATUS_SUCCESS : STATUS_ACCESS_VIOLATION);
    }
    case kIoctlStatusMismatch:
        complete(irp, STATUS_SUCCESS);
        return STATUS_UNSUCCESSFUL;
    case kIoctlPendUnmarked:
        complete(irp, STATUS_SUCCESS);
        return STATUS_PENDING;
    case kIoctlMarkedNoPend:
        IoMarkIrpPending(irp);
        return complete(irp, STATUS_SUCCESS);
    }
    // Any other code is refused.
    return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
}

// Signals only when the lower driver returned STATUS_PENDING, the only case in which onPnp waits.
// STATUS_MORE_PROCESSING_REQUIRED stops the completion here, so onPnp can read the lower status
// and complete the request again itself.
NTSTATUS onStartDone(PDEVICE_OBJECT, PIRP irp, PVOID ctx)
{
    if (irp->PendingReturned)
        KeSetEvent(static_cast<PKEVENT>(ctx), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS onPnp(PDEVICE_OBJECT dev, PIRP irp)
{
    note(dev, irp);
    auto* pe = static_cast<Ext*>(dev->DeviceExtension);
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    // The hook is copied under the mutex and called outside it, for every minor code, before the
    // request is handled.
    std::function<void(UCHAR)> onAny;
    {
        std::lock_guard<std::mutex> lk(g_record.mtx);
        onAny = g_record.onPnp;
    }
    if (onAny)
        onAny(sl->MinorFunction);
    switch (sl->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        // The event lives on this frame; onPnp waits on it whenever the lower driver pends, so the
        // signal arrives before the frame ends.
        KEVENT ev;
        KeInitializeEvent(&ev, NotificationEvent, FALSE);
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, onStartDone, &ev, TRUE, TRUE, TRUE);
        NTSTATUS st = IoCallDriver(pe->lower, irp);
        if (st == STATUS_PENDING) {
            KeWaitForSingleObject(&ev, Executive, KernelMode, FALSE, nullptr);
            st = irp->IoStatus.Status;
        }
        // Only a start the lower driver accepted is counted; the request is completed with the
        // lower status either way.
        if (NT_SUCCESS(st)) {
            std::lock_guard<std::mutex> lk(g_record.mtx);
            ++g_record.cStart;
        }
        return complete(irp, st);
    }
    // Counted and hooked before the request goes down. pe lives inside dev's extension, so the
    // lower device is detached before dev is deleted.
    case IRP_MN_REMOVE_DEVICE: {
        std::function<void()> onRemove;
        {
            std::lock_guard<std::mutex> lk(g_record.mtx);
            ++g_record.cRemove;
            onRemove = g_record.onRemove;
        }
        if (onRemove)
            onRemove();
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(irp);
        NTSTATUS st = IoCallDriver(pe->lower, irp);
        IoDetachDevice(pe->lower);
        IoDeleteDevice(dev);
        return st;
    }
    // Every other minor code goes down unchanged, and the lower status is returned.
    default:
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(pe->lower, irp);
    }
}

// Lengths are in bytes with no terminator: "\Device\TESTDEV_0" has 17 characters, so Length and
// MaximumLength are 34.
NTSTATUS onAddDevice(PDRIVER_OBJECT drv, PDEVICE_OBJECT pdo)
{
    int n = g_cDevice++;
    std::u16string dname = kstub::widen("\\Device\\TESTDEV_" + std::to_string(n));
    std::u16string lname = kstub::widen("\\DosDevices\\TESTDEV_" + std::to_string(n));
    UNICODE_STRING ud, ul;
    ud.Buffer = &dname[0];
    ud.Length = ud.MaximumLength = USHORT(dname.size() * 2);
    ul.Buffer = &lname[0];
    ul.Length = ul.MaximumLength = USHORT(lname.size() * 2);
    PDEVICE_OBJECT dev = nullptr;
    NTSTATUS st = IoCreateDevice(drv, sizeof(Ext), &ud, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN,
                                 FALSE, &dev);
    if (!NT_SUCCESS(st))
        return st;
    st = IoCreateSymbolicLink(&ul, &ud);
    // A link name that already exists is accepted, and that link is kept.
    if (!NT_SUCCESS(st) && st != STATUS_OBJECT_NAME_COLLISION) {
        IoDeleteDevice(dev);
        return st;
    }
    auto* pe = static_cast<Ext*>(dev->DeviceExtension);
    pe->index = n;
    // Buffered I/O is what makes reads arrive in SystemBuffer, where onRead writes.
    dev->Flags |= DO_BUFFERED_IO;
    pe->lower = IoAttachDeviceToDeviceStack(dev, pdo);
    if (!pe->lower) {
        IoDeleteDevice(dev);
        return STATUS_NO_SUCH_DEVICE;
    }
    // Cleared last, once the device is attached and its extension filled.
    dev->Flags &= ~ULONG(DO_DEVICE_INITIALIZING);
    return STATUS_SUCCESS;
}

VOID onUnload(PDRIVER_OBJECT)
{
    std::lock_guard<std::mutex> lk(g_record.mtx);
    ++g_record.cUnload;
}

}  // namespace

// Callers that touch Record's fields take its mutex themselves.
Record& record() { return g_record; }

// Requests still in blocked are dropped from the list, not completed; a later cancel of one finds
// nothing and returns.
void reset()
{
    std::lock_guard<std::mutex> lk(g_record.mtx);
    g_record.seen.clear();
    g_record.blocked.clear();
    g_record.cStart = g_record.cRemove = g_record.cUnload = 0;
    g_record.onPnp = nullptr;
    g_record.onRemove = nullptr;
    g_record.onProbes = nullptr;
    g_record.onCancel = nullptr;
    g_cDevice = 0;
}

// Takes the oldest request. Clearing its cancel routine under the mutex claims it; a null result
// means the cancel routine has it already, so it stays listed for onCancel. false covers both an
// empty list and that case, and the completion runs outside the mutex.
bool releaseBlocked(NTSTATUS st)
{
    PIRP irp = nullptr;
    {
        std::lock_guard<std::mutex> lk(g_record.mtx);
        if (g_record.blocked.empty())
            return false;
        irp = g_record.blocked.front();
        if (!IoSetCancelRoutine(irp, nullptr))
            return false;  // being cancelled: the cancel routine takes it
        g_record.blocked.erase(g_record.blocked.begin());
    }
    complete(irp, st);
    return true;
}

std::size_t blockedCount()
{
    std::lock_guard<std::mutex> lk(g_record.mtx);
    return g_record.blocked.size();
}

// Close and cleanup share onSimple; major functions not set here keep whatever the stub kernel
// gives them.
NTSTATUS DriverEntry(PDRIVER_OBJECT drv, PUNICODE_STRING)
{
    drv->DriverExtension->AddDevice = onAddDevice;
    drv->DriverUnload = onUnload;
    drv->MajorFunction[IRP_MJ_CREATE] = onCreate;
    drv->MajorFunction[IRP_MJ_CLOSE] = onSimple;
    drv->MajorFunction[IRP_MJ_CLEANUP] = onSimple;
    drv->MajorFunction[IRP_MJ_READ] = onRead;
    drv->MajorFunction[IRP_MJ_DEVICE_CONTROL] = onIoctl;
    drv->MajorFunction[IRP_MJ_PNP] = onPnp;
    return STATUS_SUCCESS;
}

}  // namespace testdrv
