// kvbus.sys, kernel half: the board's child device answers the function
// driver's URBs with the simulated board, each logged with its fields. A bulk
// IN the bus pends (kvbus_pend.cpp), or one the board has nothing for yet,
// waits; the bus's work item tries the waiting ones after every later board
// call and completes them, oldest first on each endpoint.
#include "kvbus_dev.h"

#include <usbdi.h>
#include <usbioctl.h>

#include "kvbus.h"
#include "kvbus_log.h"

namespace {

// A bulk IN that did not end at once.
struct Waiting {
    // The IRP stays pending until pollWaiting, abortPipe or kvFailWaiting ends it and completeAll
    // completes it.
    PIRP irp;
    PURB urb;
    UCHAR ep;
    bool fPended;  // pended by the bus, else waited for the board
};
// Bounds the queue; when it is full, a new bulk IN is tried at once instead of being queued.
const int cWaitMax = 16;
Waiting g_wait[cWaitMax];
int g_cWait;
// Counts since the last kvTakePended; updated under kvh_lock.
KvBusPended g_kvPended;  // how they ended

struct Result {
    NTSTATUS st;
    USBD_STATUS us;
};

// A pipe handle is its endpoint address with a tag; so are the
// configuration's and the interface's.
const ULONG_PTR uHandleTag = 0x4B560000u;
// The endpoint address goes in the low byte and the tag in the bits above it: endpoint 0x82 gives
// 0x4B560082, and epOf gives back 0x82.
USBD_PIPE_HANDLE pipeOf(UCHAR ep) { return reinterpret_cast<USBD_PIPE_HANDLE>(uHandleTag | ep); }
UCHAR epOf(USBD_PIPE_HANDLE h) { return static_cast<UCHAR>(reinterpret_cast<ULONG_PTR>(h) & 0xFF); }

// KVH_PENDING falls into the default case; callers that can queue handle it before calling this.
Result resultOf(int x)
{
    switch (x) {
    case KVH_OK: return {STATUS_SUCCESS, USBD_STATUS_SUCCESS};
    case KVH_STALL: return {STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID};
    case KVH_NORESPONSE: return {STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEV_NOT_RESPONDING};
    case KVH_BABBLE: return {STATUS_UNSUCCESSFUL, USBD_STATUS_BABBLE_DETECTED};
    default: return {STATUS_UNSUCCESSFUL, USBD_STATUS_REQUEST_FAILED};
    }
}

// The bytes of a transfer: those its MDL describes (in wine, memory of this
// process: its mapping when it has one), else the buffer.
PUCHAR bytesOf(PVOID buf, PMDL mdl)
{
    if (!mdl)
        return static_cast<PUCHAR>(buf);
    // A mapped MDL or nonpaged-pool MDL gives its system address; otherwise the described bytes
    // are taken directly from StartVa plus ByteOffset.
    if (mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))
        return static_cast<PUCHAR>(mdl->MappedSystemVa);
    return static_cast<PUCHAR>(mdl->StartVa) + mdl->ByteOffset;
}

// Shifts the later entries down to keep the oldest-first order; callers must not advance their
// index after taking an entry.
void takeWaiting(int i)
{
    for (int k = i; k + 1 < g_cWait; ++k)
        g_wait[k] = g_wait[k + 1];
    --g_cWait;
}

const char* szWaitedHow(const Waiting& w) { return w.fPended ? "pended" : "waited"; }

bool waitingOn(UCHAR ep)
{
    for (int i = 0; i < g_cWait; ++i)
        if (g_wait[i].ep == ep)
            return true;
    return false;
}

// Only fills in the URB and the IRP's status; the IRP is added to done so the caller can complete
// it after releasing kvh_lock.
void endWaiting(const Waiting& w, Result r, ULONG cb, PIRP* done, int* pcDone)
{
    w.urb->UrbBulkOrInterruptTransfer.TransferBufferLength = cb;
    w.urb->UrbHeader.Status = r.us;
    w.irp->IoStatus.Status = r.st;
    w.irp->IoStatus.Information = 0;
    done[(*pcDone)++] = w.irp;
}

// Tries the waiting bulk INs, the oldest of each endpoint first; with the
// lock held.
void pollWaiting(PIRP* done, int* pcDone)
{
    // Endpoints whose oldest waiting IN still got KVH_PENDING; later INs on the same endpoint are
    // skipped so they cannot overtake it.
    UCHAR mpepBlocked[cWaitMax];
    int cBlocked = 0;
    for (int i = 0; i < g_cWait;) {
        Waiting w = g_wait[i];
        bool fBlocked = false;
        for (int k = 0; k < cBlocked; ++k)
            fBlocked = fBlocked || mpepBlocked[k] == w.ep;
        if (fBlocked) {
            ++i;
            continue;
        }
        auto& b = w.urb->UrbBulkOrInterruptTransfer;
        unsigned cb = 0;
        // The IN is retried with the buffer and length it was queued with.
        int x = kvh_bulk_in(w.ep, bytesOf(b.TransferBuffer, b.TransferBufferMDL), b.TransferBufferLength, &cb);
        if (x == KVH_PENDING) {
            mpepBlocked[cBlocked++] = w.ep;
            ++i;
            continue;
        }
        kvbusLog("urb bulk in ep=0x%x len=%lu: %s, x=%d cb=%u\n", w.ep, b.TransferBufferLength, szWaitedHow(w), x,
                 cb);
        // i stays where it is, because takeWaiting moved the next entry into slot i.
        takeWaiting(i);
        ++g_kvPended.cCompleted;
        // A failure ends the IN with a length of zero; only a KVH_OK result reports the bytes the
        // board gave.
        endWaiting(w, resultOf(x), x == KVH_OK ? cb : 0, done, pcDone);
    }
}

Result getDescriptor(PURB urb)
{
    auto& d = urb->UrbControlDescriptorRequest;
    PUCHAR p = bytesOf(d.TransferBuffer, d.TransferBufferMDL);
    unsigned cb = 0;
    Result r{STATUS_SUCCESS, USBD_STATUS_SUCCESS};
    // Only device and configuration descriptors are answered; any other type stalls with a length
    // of 0.
    if (d.DescriptorType == USB_DEVICE_DESCRIPTOR_TYPE)
        cb = kvh_device_descriptor(p, d.TransferBufferLength);
    else if (d.DescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE)
        cb = kvh_config_descriptor(d.Index, p, d.TransferBufferLength);
    else
        r = {STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID};
    kvbusLog("urb get descriptor: type=%u index=%u len=%lu -> %u\n", d.DescriptorType, d.Index,
             d.TransferBufferLength, cb);
    // The length is replaced by the count actually copied: a 9-byte request for a longer
    // configuration descriptor reports 9.
    d.TransferBufferLength = cb;
    return r;
}

// The interface descriptor of the configuration with that number and setting.
PUSB_INTERFACE_DESCRIPTOR findInterface(PUSB_CONFIGURATION_DESCRIPTOR pcd, UCHAR iIf, UCHAR iAlt)
{
    PUCHAR p = reinterpret_cast<PUCHAR>(pcd);
    PUCHAR lim = p + pcd->wTotalLength;
    // Steps from descriptor to descriptor by each bLength; it stops at a zero length, which would
    // otherwise never advance, or when fewer than two bytes remain.
    for (PUCHAR q = p; q + 2 <= lim && q[0]; q += q[0]) {
        auto* d = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(q);
        if (q[1] == USB_INTERFACE_DESCRIPTOR_TYPE && d->bInterfaceNumber == iIf && d->bAlternateSetting == iAlt)
            return d;
    }
    return nullptr;
}

// Fills an interface's pipes from its endpoint descriptors.
void fillPipes(PUSB_CONFIGURATION_DESCRIPTOR pcd, PUSB_INTERFACE_DESCRIPTOR pid, PUSBD_INTERFACE_INFORMATION pii)
{
    PUCHAR lim = reinterpret_cast<PUCHAR>(pcd) + pcd->wTotalLength;
    ULONG iPipe = 0;
    // Starts after the interface descriptor and stops at the next interface descriptor, so only
    // this setting's endpoints fill pipes.
    for (PUCHAR q = reinterpret_cast<PUCHAR>(pid) + pid->bLength;
         q + 2 <= lim && q[0] && q[1] != USB_INTERFACE_DESCRIPTOR_TYPE; q += q[0]) {
        // Endpoints beyond the NumberOfPipes the caller allocated are skipped, not written.
        if (q[1] != USB_ENDPOINT_DESCRIPTOR_TYPE || iPipe >= pii->NumberOfPipes)
            continue;
        auto* ped = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(q);
        USBD_PIPE_INFORMATION& pi = pii->Pipes[iPipe++];
        pi.EndpointAddress = ped->bEndpointAddress;
        pi.MaximumPacketSize = ped->wMaxPacketSize;
        pi.Interval = ped->bInterval;
        // The low two bits of bmAttributes are the USB transfer type, numbered as USBD_PIPE_TYPE
        // numbers it: 2 is bulk.
        pi.PipeType = static_cast<USBD_PIPE_TYPE>(ped->bmAttributes & 3);
        pi.PipeHandle = pipeOf(ped->bEndpointAddress);
        // Zero, or anything above 64 KiB, becomes 64 KiB.
        if (pi.MaximumTransferSize == 0 || pi.MaximumTransferSize > 0x10000)
            pi.MaximumTransferSize = 0x10000;
        kvbusLog("  pipe %lu: ep=0x%x type=%d mps=%u\n", iPipe - 1, pi.EndpointAddress, pi.PipeType,
                 pi.MaximumPacketSize);
    }
}

Result selectConfiguration(PURB urb)
{
    auto& s = urb->UrbSelectConfiguration;
    PUSB_CONFIGURATION_DESCRIPTOR pcd = s.ConfigurationDescriptor;
    // A null descriptor asks for value 0, which deconfigures the board, and the request then ends
    // with the board's result.
    int x = kvh_set_configuration(pcd ? pcd->bConfigurationValue : 0);
    if (!pcd) {
        kvbusLog("urb select configuration: none (deconfigure) x=%d\n", x);
        return resultOf(x);
    }
    kvbusLog("urb select configuration: value=%u total=%u x=%d\n", pcd->bConfigurationValue, pcd->wTotalLength, x);
    if (x != KVH_OK)
        return resultOf(x);
    s.ConfigurationHandle = reinterpret_cast<USBD_CONFIGURATION_HANDLE>(uHandleTag | 0x100);
    // The interfaces follow the header, each with its pipes.
    auto* pii = &s.Interface;
    PUCHAR end = reinterpret_cast<PUCHAR>(urb) + urb->UrbHeader.Length;
    // Walks the interface entries packed after the header, each entry as long as its own Length,
    // while a full entry header still lies within the URB's length and Length is nonzero.
    while (reinterpret_cast<PUCHAR>(pii) + sizeof(USBD_INTERFACE_INFORMATION) - sizeof(USBD_PIPE_INFORMATION) <= end &&
           pii->Length) {
        PUSB_INTERFACE_DESCRIPTOR pid = findInterface(pcd, pii->InterfaceNumber, pii->AlternateSetting);
        if (!pid) {
            kvbusLog("error: urb select configuration: interface %u alt %u not in the descriptor\n", pii->InterfaceNumber,
                     pii->AlternateSetting);
            return {STATUS_INVALID_PARAMETER, USBD_STATUS_INTERFACE_NOT_FOUND};
        }
        x = kvh_set_interface(pii->InterfaceNumber, pii->AlternateSetting);
        kvbusLog("urb select configuration: interface %u alt %u endpoints=%u pipes=%lu x=%d\n", pii->InterfaceNumber,
                 pii->AlternateSetting, pid->bNumEndpoints, pii->NumberOfPipes, x);
        if (x != KVH_OK)
            return resultOf(x);
        pii->Class = pid->bInterfaceClass;
        pii->SubClass = pid->bInterfaceSubClass;
        pii->Protocol = pid->bInterfaceProtocol;
        pii->InterfaceHandle = reinterpret_cast<USBD_INTERFACE_HANDLE>(uHandleTag | 0x200);
        fillPipes(pcd, pid, pii);
        // Advances by the caller's Length, which covers the entry's pipe array.
        pii = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(pii) + pii->Length);
    }
    return {STATUS_SUCCESS, USBD_STATUS_SUCCESS};
}

Result vendorDevice(PURB urb)
{
    auto& v = urb->UrbControlVendorClassRequest;
    PUCHAR p = bytesOf(v.TransferBuffer, v.TransferBufferMDL);
    bool fIn = (v.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    // An IN vendor request stalls without reaching the board; only OUT requests are passed to it.
    int x = fIn ? KVH_STALL : kvh_vendor_out(v.Request, v.Value, v.Index, p, v.TransferBufferLength);
    kvbusLog("urb vendor device: dir=%s request=0x%x value=0x%x index=0x%x len=%lu x=%d\n", fIn ? "in" : "out",
             v.Request, v.Value, v.Index, v.TransferBufferLength, x);
    return resultOf(x);
}

// Queues a bulk IN; it ends later (pollWaiting, abortPipe, kvFailWaiting).
Result queueIn(PIRP irp, PURB urb, UCHAR ep, bool fPended, bool* pfQueued)
{
    auto& b = urb->UrbBulkOrInterruptTransfer;
    kvbusLog("urb bulk in ep=0x%x len=%lu mdl=%d: %s\n", ep, b.TransferBufferLength, b.TransferBufferMDL != nullptr,
             fPended ? "pends" : "waits");
    // Marked pending before it enters the queue, because once kvh_lock is released, another
    // thread's poll may end it.
    IoMarkIrpPending(irp);
    g_wait[g_cWait++] = {irp, urb, ep, fPended};
    ++(fPended ? g_kvPended.cPended : g_kvPended.cWaited);
    *pfQueued = true;
    return {STATUS_PENDING, USBD_STATUS_PENDING};
}

// A bulk transfer. A bulk IN the bus pends, or one behind a waiting one of
// its endpoint, is queued untried; one the board has nothing for yet too.
Result bulkTransfer(PIRP irp, PURB urb, bool* pfQueued)
{
    auto& b = urb->UrbBulkOrInterruptTransfer;
    UCHAR ep = epOf(b.PipeHandle);
    PUCHAR p = bytesOf(b.TransferBuffer, b.TransferBufferMDL);
    if (!(b.TransferFlags & USBD_TRANSFER_DIRECTION_IN)) {
        int x = kvh_bulk_out(ep, p, b.TransferBufferLength);
        kvbusLog("urb bulk out ep=0x%x len=%lu mdl=%d x=%d\n", ep, b.TransferBufferLength,
                 b.TransferBufferMDL != nullptr, x);
        return resultOf(x);
    }
    // An IN queued only because its endpoint already has one waiting also counts as pended.
    // kvPendThis is then skipped, so the every-n count does not advance: with n = 3, the 1st, 2nd
    // and 3rd fresh INs give 3 % 3 == 0 on the third.
    if (g_cWait < cWaitMax && (waitingOn(ep) || kvPendThis()))
        return queueIn(irp, urb, ep, true, pfQueued);
    unsigned cb = 0;
    int x = kvh_bulk_in(ep, p, b.TransferBufferLength, &cb);
    // When the board has nothing yet but the queue is full, the IN is not queued; it ends below as
    // a stall with a length of 0.
    if (x == KVH_PENDING && g_cWait < cWaitMax)
        return queueIn(irp, urb, ep, false, pfQueued);
    kvbusLog("urb bulk in ep=0x%x len=%lu mdl=%d: x=%d cb=%u\n", ep, b.TransferBufferLength,
             b.TransferBufferMDL != nullptr, x, cb);
    b.TransferBufferLength = x == KVH_OK ? cb : 0;
    return resultOf(x == KVH_PENDING ? KVH_STALL : x);
}

// Ends the waiting bulk INs of the endpoint.
Result abortPipe(PURB urb, PIRP* done, int* pcDone)
{
    // Ends every waiting IN of the pipe's endpoint, whether the bus pended it or it was waiting
    // for the board; the abort itself always succeeds.
    UCHAR ep = epOf(urb->UrbPipeRequest.PipeHandle);
    int c = 0;
    for (int i = 0; i < g_cWait;) {
        if (g_wait[i].ep != ep) {
            ++i;
            continue;
        }
        Waiting w = g_wait[i];
        takeWaiting(i);
        kvbusLog("urb bulk in ep=0x%x len=%lu: %s, cancelled\n", w.ep,
                 w.urb->UrbBulkOrInterruptTransfer.TransferBufferLength, szWaitedHow(w));
        ++g_kvPended.cCancelled;
        endWaiting(w, {STATUS_CANCELLED, USBD_STATUS_CANCELED}, 0, done, pcDone);
        ++c;
    }
    kvbusLog("urb abort pipe ep=0x%x: %d ended\n", ep, c);
    return {STATUS_SUCCESS, USBD_STATUS_SUCCESS};
}

void completeAll(PIRP* done, int c)
{
    for (int i = 0; i < c; ++i)
        IoCompleteRequest(done[i], IO_NO_INCREMENT);
}

NTSTATUS submitUrb(PIRP irp, PURB urb)
{
    USHORT fn = urb->UrbHeader.Function;
    // No more than cWaitMax INs wait at once, so that many IRPs to complete always fits.
    PIRP done[cWaitMax];
    int cDone = 0;
    bool fQueued = false;
    bool fLater = false;
    // Kept when the board is no longer reported, so every function then fails as device gone
    // without reaching the board.
    Result r{STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE};
    kvTakeUrb(irp, urb);
    kvh_lock();
    if (!kvPresent()) {
        kvbusLog("urb function 0x%x: the board is gone\n", fn);
    } else {
        switch (fn) {
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: r = getDescriptor(urb); break;
        case URB_FUNCTION_SELECT_CONFIGURATION: r = selectConfiguration(urb); break;
        case URB_FUNCTION_VENDOR_DEVICE: r = vendorDevice(urb); break;
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: r = bulkTransfer(irp, urb, &fQueued); break;
        case URB_FUNCTION_ABORT_PIPE: r = abortPipe(urb, done, &cDone); break;
        default:
            kvbusLog("error: urb function 0x%x not handled\n", fn);
            r = {STATUS_NOT_SUPPORTED, USBD_STATUS_INVALID_URB_FUNCTION};
            break;
        }
        // A board call may have given a waiting bulk IN its data.
        fLater = g_cWait > 0;
    }
    // Read under the lock, but reported after it is released and after the ended INs are
    // completed; kvReportGone defers the removal to a work item.
    bool fGone = kvh_board_gone();
    kvh_unlock();
    completeAll(done, cDone);
    if (fLater)
        kvCompleteLater();
    if (fGone)
        kvReportGone();
    // A queued IN was already marked pending and is completed later, so it must not be completed
    // here.
    if (fQueued)
        return STATUS_PENDING;
    // Only failed URBs go to kvUrbFailed, which leaves a failed control transfer with nothing
    // moved.
    if (!NT_SUCCESS(r.st))
        kvUrbFailed(urb);
    urb->UrbHeader.Status = r.us;
    return kvComplete(irp, r.st);
}

}  // namespace

void kvFailWaiting()
{
    PIRP done[cWaitMax];
    int cDone = 0;
    kvh_lock();
    // Takes the oldest entry each time until none are left, so every waiting IN ends with device
    // gone.
    while (g_cWait > 0) {
        Waiting w = g_wait[0];
        takeWaiting(0);
        kvbusLog("urb bulk in ep=0x%x len=%lu: %s, failed: the board's device goes\n", w.ep,
                 w.urb->UrbBulkOrInterruptTransfer.TransferBufferLength, szWaitedHow(w));
        ++g_kvPended.cFailed;
        endWaiting(w, {STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE}, 0, done, &cDone);
    }
    kvh_unlock();
    completeAll(done, cDone);
}

void kvPollWaiting()
{
    PIRP done[cWaitMax];
    int cDone = 0;
    kvh_lock();
    pollWaiting(done, &cDone);
    bool fGone = kvh_board_gone();
    kvh_unlock();
    completeAll(done, cDone);
    if (fGone)
        kvReportGone();
}

void kvTakePended(KvBusPended* pp)
{
    kvh_lock();
    // The count of INs still waiting is taken at this moment; the other counts are reset to zero.
    g_kvPended.cStill = static_cast<uint32_t>(g_cWait);
    *pp = g_kvPended;
    g_kvPended = KvBusPended();
    kvh_unlock();
}

NTSTATUS kvChildInternal(PIRP irp)
{
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    ULONG code = sl->Parameters.DeviceIoControl.IoControlCode;
    if (code != IOCTL_INTERNAL_USB_SUBMIT_URB) {
        kvbusLog("error: internal device control 0x%lx not handled\n", code);
        return kvComplete(irp, STATUS_NOT_SUPPORTED);
    }
    // For IOCTL_INTERNAL_USB_SUBMIT_URB, the URB travels in Argument1 of the stack location.
    return submitUrb(irp, static_cast<PURB>(sl->Parameters.Others.Argument1));
}
