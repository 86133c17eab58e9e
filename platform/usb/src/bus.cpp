// The USB bus stand-in: request blocks to device models, waiting bulk INs,
// faults, surprise removal and the log.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <thread>

#include "kv_usbbus.h"
#include "usbdlib.h"
#include "usbioctl.h"

namespace usbstub {

namespace {

// One endpoint opened by a select configuration. Its address is the USBD_PIPE_HANDLE given to the
// driver, which is why pipes is a deque: push_back keeps the addresses of earlier elements. Pipes
// are never removed. A later select or deconfigure only clears fValid, so an old handle still
// resolves and is then refused as an invalid pipe handle. index is the endpoint's position within
// its own interface.
struct Pipe {
    uint8_t ep = 0;
    uint8_t attributes = 0;
    uint16_t maxPacket = 0;
    uint8_t interval = 0;
    int index = 0;
    bool fValid = false;
};

// A bulk IN that pended. It holds the IRP to complete, the block whose buffer and length the
// model's answer fills, the pipe it was sent on, and the sequence number used to update its log
// entry.
struct Waiting {
    PIRP irp;
    PURB urb;
    Pipe* pipe;
    uint64_t seqLog;  // its entry in the log, while the log keeps it
};

// The seqLog that clearUrbLog gives every waiting transfer before it rebuilds the log. Transfers
// whose entry is kept receive a fresh sequence number afterwards.
constexpr uint64_t kNoEntry = ~uint64_t(0);

// A completion gathered while the device lock is held. finish carries it out only after the lock
// is released, so IoCompleteRequest and any completion routine never run under mtx.
struct Done {
    PIRP irp;
    PURB urb;
    NTSTATUS st;
    USBD_STATUS us;
};

// Fault state for one UrbKind, set by failUrb. nth counts down to the failing block, and 0 means
// off. count 1 fails once and then turns off, count above 1 fails and decrements, and count 0
// keeps failing. Example: nth=3, count=2 lets two blocks through, fails the third and fourth, and
// the fifth passes again.
struct Knob {
    unsigned nth = 0;
    unsigned count = 0;
    NTSTATUS st = STATUS_SUCCESS;
    USBD_STATUS us = USBD_STATUS_SUCCESS;
};

struct Result {
    NTSTATUS st;
    USBD_STATUS us;
};

// Maps a model answer to the NT and USBD status pair completed to the driver. tryIn checks for
// Pending before calling this, so Pending falls through to the generic failure.
Result fromXfer(usbsim::UsbXfer x)
{
    switch (x) {
    case usbsim::UsbXfer::Ok:
        return {STATUS_SUCCESS, USBD_STATUS_SUCCESS};
    case usbsim::UsbXfer::Stall:
        return {STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID};
    case usbsim::UsbXfer::NoResponse:
        return {STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEV_NOT_RESPONDING};
    case usbsim::UsbXfer::Babble:
        return {STATUS_UNSUCCESSFUL, USBD_STATUS_BABBLE_DETECTED};
    case usbsim::UsbXfer::Pending:
        break;
    }
    return {STATUS_UNSUCCESSFUL, USBD_STATUS_REQUEST_FAILED};  // only a bulk IN may wait
}

// The reserved members of a request block of the kind (its whole length
// given) that hold anything but zeros, by name.
std::string reservedNotZero(const URB* urb, UrbKind kind)
{
    // One all-zero buffer that every check compares against.
    static const unsigned char mpbZero[sizeof(struct _URB_HCD_AREA)] = {};
    std::string sg;
    // Appends the field's name, separated by spaces, when its bytes are not all zero. Example: a
    // resent bulk block that still holds the stamped handle and area gives "UsbdDeviceHandle
    // UsbdFlags hca".
    auto check = [&sg](const char* szName, const void* pv, std::size_t cb) {
        if (std::memcmp(pv, mpbZero, cb) != 0)
            sg += sg.empty() ? szName : std::string(" ") + szName;
    };
    check("UsbdDeviceHandle", &urb->UrbHeader.UsbdDeviceHandle, sizeof urb->UrbHeader.UsbdDeviceHandle);
    check("UsbdFlags", &urb->UrbHeader.UsbdFlags, sizeof urb->UrbHeader.UsbdFlags);
    // Only these kinds have request-specific reserved members to check. A select configuration is
    // checked in its header alone.
    switch (kind) {
    case UrbKind::GetDescriptor: {
        const auto& d = urb->UrbControlDescriptorRequest;
        check("Reserved", &d.Reserved, sizeof d.Reserved);
        check("Reserved0", &d.Reserved0, sizeof d.Reserved0);
        check("hca", &d.hca, sizeof d.hca);
        check("Reserved1", &d.Reserved1, sizeof d.Reserved1);
        check("Reserved2", &d.Reserved2, sizeof d.Reserved2);
        break;
    }
    case UrbKind::VendorOut: {
        const auto& v = urb->UrbControlVendorClassRequest;
        check("Reserved", &v.Reserved, sizeof v.Reserved);
        check("hca", &v.hca, sizeof v.hca);
        check("Reserved1", &v.Reserved1, sizeof v.Reserved1);
        break;
    }
    case UrbKind::BulkOut:
    case UrbKind::BulkIn:
        check("hca", &urb->UrbBulkOrInterruptTransfer.hca, sizeof urb->UrbBulkOrInterruptTransfer.hca);
        break;
    case UrbKind::AbortPipe:
        check("Reserved", &urb->UrbPipeRequest.Reserved, sizeof urb->UrbPipeRequest.Reserved);
        break;
    default:
        break;
    }
    return sg;
}

// What the platform's bus stack writes into a block it takes, besides its
// answers: the device's handle and the stack's own flags in the header, the
// default pipe (and a descriptor read's direction) in the control requests'
// members that stand for them, and the host controller's area of a transfer.
// A block sent again without being cleared carries them.
constexpr ULONG kStackFlags = 0x1;  // taken by the stack

// Stamps a recognised block the way the platform's stack would. reservedNotZero then names these
// fields when the same block is submitted again without being cleared. Control requests use the
// default-pipe token as their pipe. A bulk transfer uses the resolved Pipe, which is null when its
// handle is unknown. Select, deconfigure and abort receive only the header stamp.
void writeTaken(PURB urb, UrbKind kind, PVOID pvDevice, PVOID pvDefaultPipe, PVOID pvPipe, PIRP irp)
{
    urb->UrbHeader.UsbdDeviceHandle = pvDevice;
    urb->UrbHeader.UsbdFlags = kStackFlags;
    struct _URB_HCD_AREA* phca = nullptr;
    switch (kind) {
    case UrbKind::GetDescriptor: {
        auto& d = urb->UrbControlDescriptorRequest;
        d.Reserved = pvDefaultPipe;
        // A descriptor read is always stamped as an IN transfer that accepts a short answer,
        // whatever the caller set.
        d.Reserved0 = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
        phca = &d.hca;
        pvPipe = pvDefaultPipe;
        break;
    }
    case UrbKind::VendorOut:
        urb->UrbControlVendorClassRequest.Reserved = pvDefaultPipe;
        phca = &urb->UrbControlVendorClassRequest.hca;
        pvPipe = pvDefaultPipe;
        break;
    case UrbKind::BulkOut:
    case UrbKind::BulkIn:
        phca = &urb->UrbBulkOrInterruptTransfer.hca;
        break;
    default:
        break;
    }
    // The host controller area takes the pipe, the IRP and the block itself in its first three
    // slots.
    if (phca) {
        phca->Reserved8[0] = pvPipe;
        phca->Reserved8[1] = irp;
        phca->Reserved8[2] = urb;
    }
}

// The bytes of a transfer: through the MDL when there is one, else the
// buffer. Null with *pfBad set when the request gives no usable memory.
PUCHAR dataOf(PVOID buf, PMDL mdl, ULONG cb, bool* pfBad)
{
    *pfBad = false;
    // An MDL must describe locked or nonpaged memory, otherwise the run stops as fatal. An MDL
    // shorter than the requested length is bad input. A failed mapping counts as bad only when
    // there are bytes to move.
    if (mdl) {
        if (!(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL)))
            kstub::fatal("an MDL handed to the USB bus does not describe locked pages");
        if (MmGetMdlByteCount(mdl) < cb) {
            *pfBad = true;
            return nullptr;
        }
        auto* p = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority | MdlMappingNoExecute));
        *pfBad = p == nullptr && cb > 0;
        return p;
    }
    // Without an MDL, a null buffer is accepted only for a zero-length transfer.
    if (cb > 0 && !buf)
        *pfBad = true;
    return static_cast<PUCHAR>(buf);
}

// Maps a device object to its Impl, for cancelWaiting, which receives only the device object.
// internalDeviceControl registers the device on every call, so the entry exists before any cancel
// routine is set. deleted and the bus destructor remove it.
std::mutex g_mapMtx;
std::map<PDEVICE_OBJECT, UsbDevice::Impl*> g_byPdo;

// Declared ahead because Impl installs it as its cancel routine, while its body calls
// Impl::cancel.
VOID cancelWaiting(PDEVICE_OBJECT dev, PIRP irp);

}  // namespace

struct __attribute__((visibility("hidden"))) UsbDevice::Impl : kstub::BusDevice {
    UsbDevice& self;
    mutable std::mutex mtx;
    // The thread that currently holds mtx. notifyFromModel uses it to see that the model notified
    // from inside a bus call on the same thread. Relocking the non-recursive mutex there would
    // deadlock.
    std::atomic<std::thread::id> owner{};
    // Set by a notify and drained by finish, which then polls the waiting INs.
    std::atomic<bool> fPollWanted{false};
    // fGone is set by surprise removal and by deletion. fDeleted is set only by deleted, after
    // which the model is detached and may no longer exist.
    bool fGone = false;
    bool fDeleted = false;
    std::deque<Pipe> pipes;
    // Only the addresses of these fields are used, as opaque configuration, interface, device and
    // default-pipe handles. Every interface receives the same interfaceToken.
    char configToken = 0, interfaceToken = 0, deviceToken = 0, defaultPipeToken = 0;
    std::deque<Waiting> waiting;
    kvring::Ring<UrbRecord> log{kstub::kDefaultLogCapacity};
    Knob knobs[kUrbKindCount];

    explicit Impl(UsbDevice& d) : self(d) {}

    // A lock that records its owner. unlock clears the owner before releasing the mutex. finish
    // relocks lk directly and restores the owner by hand.
    struct Locked {
        Impl& d;
        std::unique_lock<std::mutex> lk;
        explicit Locked(Impl& dd) : d(dd), lk(dd.mtx) { d.owner.store(std::this_thread::get_id()); }
        void unlock()
        {
            d.owner.store(std::thread::id());
            lk.unlock();
        }
        ~Locked()
        {
            if (lk.owns_lock())
                unlock();
        }
    };

    // Decides whether this block of the kind fails by injection, and if so with which statuses.
    // The countdown and repeat rules are the ones described on Knob.
    bool takeKnob(UrbKind kind, Result* pr)
    {
        Knob& k = knobs[int(kind)];
        if (k.nth == 0)
            return false;
        if (k.nth > 1) {
            --k.nth;
            return false;
        }
        *pr = Result{k.st, k.us};
        if (k.count == 1)
            k.nth = 0;
        else if (k.count > 1)
            --k.count;
        return true;
    }

    // Resolves a handle by comparing addresses only, so an unknown handle is never dereferenced
    // and yields null. Invalidated pipes still resolve.
    Pipe* pipeOf(USBD_PIPE_HANDLE h)
    {
        for (Pipe& p : pipes)
            if (&p == h)
                return &p;
        return nullptr;
    }

    // A waiting bulk IN ends: logged, then completed once the lock is let go.
    void endWaiting(const Waiting& w, Result r, std::vector<Done>& done)
    {
        // The entry may be gone, overwritten by the ring or dropped by clearUrbLog. The completion
        // is then queued without logging. cbDone reflects the length that tryIn or failWaiting
        // left in the block.
        if (UrbRecord* prec = log.find(w.seqLog)) {
            prec->status = r.st;
            prec->usbdStatus = r.us;
            prec->fDone = true;
            if (prec->kind == UrbKind::BulkIn || prec->kind == UrbKind::BulkOut)
                prec->cbDone = w.urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
        }
        done.push_back(Done{w.irp, w.urb, r.st, r.us});
    }

    // A waiting bulk IN ends without data.
    void failWaiting(const Waiting& w, Result r, std::vector<Done>& done)
    {
        // Set before endWaiting so the logged cbDone and the completed length are both 0.
        w.urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
        endWaiting(w, r, done);
    }

    // One attempt of a waiting bulk IN; false when the model still has nothing.
    bool tryIn(Waiting& w, std::vector<Done>& done)
    {
        auto& b = w.urb->UrbBulkOrInterruptTransfer;
        // Gone takes precedence over an invalid pipe. A pipe becomes invalid through a later
        // select or deconfigure, and its waiting INs are then cancelled.
        if (fGone || !w.pipe->fValid) {
            failWaiting(w, fGone ? Result{STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE}
                                 : Result{STATUS_CANCELLED, USBD_STATUS_CANCELED},
                        done);
            return true;
        }
        bool fBad = false;
        // The model may write at most cbMax bytes and reports cb. More than cbMax counts as babble
        // and reports nothing. Fewer without USBD_SHORT_TRANSFER_OK fails but still reports the
        // bytes. Example: cbMax 64 with 10 bytes back and no short flag gives ERROR_SHORT_TRANSFER
        // with a length of 10.
        ULONG cbMax = b.TransferBufferLength;
        PUCHAR p = dataOf(b.TransferBuffer, b.TransferBufferMDL, cbMax, &fBad);
        std::size_t cb = 0;
        usbsim::UsbXfer x = self.model().bulkIn(w.pipe->ep, p, cbMax, &cb);
        if (x == usbsim::UsbXfer::Pending)
            return false;
        Result r = fromXfer(x);
        if (x == usbsim::UsbXfer::Ok) {
            if (cb > cbMax) {
                r = Result{STATUS_UNSUCCESSFUL, USBD_STATUS_BABBLE_DETECTED};
                cb = 0;
            } else if (cb < cbMax && !(b.TransferFlags & USBD_SHORT_TRANSFER_OK)) {
                r = Result{STATUS_UNSUCCESSFUL, USBD_STATUS_ERROR_SHORT_TRANSFER};
            }
            if (UrbRecord* prec = log.find(w.seqLog))
                prec->data.assign(p, p + cb);
        }
        b.TransferBufferLength = ULONG(cb);
        endWaiting(w, r, done);
        return true;
    }

    // Asks the model for the waiting bulk INs, the oldest of each endpoint
    // first, until nothing more moves.
    void pollWaiting(std::vector<Done>& done)
    {
        // Repeats passes until one completes nothing, because data moving on one endpoint may give
        // an endpoint already skipped in that pass its answer. Within a pass, once an endpoint's
        // oldest transfer cannot finish, its later ones are skipped so each endpoint completes in
        // submission order.
        bool fMoved = true;
        while (fMoved) {
            fMoved = false;
            std::set<uint8_t> blocked;
            for (auto it = waiting.begin(); it != waiting.end();) {
                if (blocked.count(it->pipe->ep)) {
                    ++it;
                    continue;
                }
                // Take the cancel routine away while the model writes into
                // the buffer; a request being cancelled is left to its
                // cancel routine.
                if (!IoSetCancelRoutine(it->irp, nullptr)) {
                    blocked.insert(it->pipe->ep);
                    ++it;
                    continue;
                }
                if (tryIn(*it, done)) {
                    it = waiting.erase(it);
                    fMoved = true;
                    continue;
                }
                // The routine is restored before the next step. If Cancel was set meanwhile and
                // the routine is won back, the canceller found nothing to call, so the transfer is
                // ended here. If the routine is not won back, cancelWaiting runs and waits in
                // cancel() for mtx.
                IoSetCancelRoutine(it->irp, cancelWaiting);
                if (it->irp->Cancel && IoSetCancelRoutine(it->irp, nullptr)) {
                    failWaiting(*it, Result{STATUS_CANCELLED, USBD_STATUS_CANCELED}, done);
                    it = waiting.erase(it);
                    continue;
                }
                blocked.insert(it->pipe->ep);
                ++it;
            }
        }
    }

    // Lets go of the lock and completes what finished; polls again for a
    // notify that came in the meantime.
    void finish(Locked& l, std::vector<Done>& done)
    {
        // Drains the pending poll requests under the lock, then completes everything gathered
        // without the lock. A notify that arrives while completion routines run sets fPollWanted,
        // and then the lock is taken again and the loop repeats. Information is always 0.
        for (;;) {
            while (fPollWanted.exchange(false))
                pollWaiting(done);
            l.unlock();
            for (Done& d : done) {
                d.urb->UrbHeader.Status = d.us;
                d.irp->IoStatus.Status = d.st;
                d.irp->IoStatus.Information = 0;
                IoCompleteRequest(d.irp, IO_NO_INCREMENT);
            }
            done.clear();
            if (!fPollWanted.load())
                return;
            l.lk.lock();
            l.d.owner.store(std::this_thread::get_id());
        }
    }

    // With the lock free, a notify from another thread or from outside a bus call polls and
    // completes immediately.
    void notifyFromModel()
    {
        fPollWanted.store(true);
        if (owner.load() == std::this_thread::get_id())
            return;  // inside a bus call: polled before that call ends
        Locked l(*this);
        std::vector<Done> done;
        finish(l, done);
    }

    // Serves only the device descriptor and configuration descriptors by index, and stalls any
    // other type. The model is asked before the buffer is checked. min(size, requested) bytes are
    // copied. Example: a 32-byte configuration read with a 9-byte buffer copies 9 bytes, and the
    // returned length, cbDone and the logged data are all 9.
    Result getDescriptor(PURB urb, UrbRecord& rec)
    {
        auto& d = urb->UrbControlDescriptorRequest;
        rec.descriptorType = d.DescriptorType;
        rec.descriptorIndex = d.Index;
        rec.cbRequested = d.TransferBufferLength;
        rec.fMdl = d.TransferBufferMDL != nullptr;
        std::vector<uint8_t> bytes;
        if (d.DescriptorType == USB_DEVICE_DESCRIPTOR_TYPE)
            bytes = self.model().deviceDescriptor();
        else if (d.DescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE)
            bytes = self.model().configurationDescriptor(d.Index);
        else
            return {STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID};
        bool fBad = false;
        PUCHAR p = dataOf(d.TransferBuffer, d.TransferBufferMDL, d.TransferBufferLength, &fBad);
        if (fBad)
            return {STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER};
        std::size_t cb = std::min<std::size_t>(bytes.size(), d.TransferBufferLength);
        if (cb)
            std::memcpy(p, bytes.data(), cb);
        d.TransferBufferLength = ULONG(cb);
        rec.cbDone = ULONG(cb);
        rec.data.assign(bytes.begin(), bytes.begin() + std::ptrdiff_t(cb));
        return {STATUS_SUCCESS, USBD_STATUS_SUCCESS};
    }

    // Old handles stay resolvable but are refused from now on, and waiting INs on them are
    // cancelled at their next poll.
    void invalidatePipes()
    {
        for (Pipe& p : pipes)
            p.fValid = false;
    }

    // A null descriptor deconfigures: pipes become invalid and the model is set to configuration
    // 0. Otherwise the method walks the interface records from Interface to the end given by the
    // header's Length. Each record must lie within the block, must match an interface of the
    // descriptor (any class), and must be long enough for its endpoints. Example: two endpoints
    // need cbHead + 2*sizeof(USBD_PIPE_INFORMATION).
    Result selectConfiguration(PURB urb, UrbRecord& rec)
    {
        auto& s = urb->UrbSelectConfiguration;
        PUSB_CONFIGURATION_DESCRIPTOR cfg = s.ConfigurationDescriptor;
        if (!cfg) {
            invalidatePipes();
            return fromXfer(self.model().setConfiguration(0));
        }
        rec.configurationValue = cfg->bConfigurationValue;
        if (cfg->wTotalLength < sizeof(USB_CONFIGURATION_DESCRIPTOR))
            return {STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER};
        auto* p = reinterpret_cast<PUCHAR>(&s.Interface);
        auto* end = reinterpret_cast<PUCHAR>(urb) + urb->UrbHeader.Length;
        const std::size_t cbHead = offsetof(USBD_INTERFACE_INFORMATION, Pipes);
        std::vector<std::pair<PUSBD_INTERFACE_INFORMATION, PUSB_INTERFACE_DESCRIPTOR>> ifs;
        // Trailing bytes shorter than a record head are ignored.
        while (p + cbHead <= end) {
            auto* pii = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(p);
            if (pii->Length < cbHead || p + pii->Length > end)
                return {STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER};
            PUSB_INTERFACE_DESCRIPTOR pid = USBD_ParseConfigurationDescriptorEx(
                cfg, cfg, pii->InterfaceNumber, pii->AlternateSetting, -1, -1, -1);
            if (!pid)
                return {STATUS_INVALID_PARAMETER, USBD_STATUS_INTERFACE_NOT_FOUND};
            if (cbHead + sizeof(USBD_PIPE_INFORMATION) * pid->bNumEndpoints > pii->Length)
                return {STATUS_INVALID_PARAMETER, USBD_STATUS_BUFFER_TOO_SMALL};
            ifs.emplace_back(pii, pid);
            p += pii->Length;
        }
        // The endpoints of each interface follow its descriptor.
        std::vector<std::vector<PUSB_ENDPOINT_DESCRIPTOR>> eps;
        for (auto& f : ifs) {
            std::vector<PUSB_ENDPOINT_DESCRIPTOR> v;
            PUCHAR pos = reinterpret_cast<PUCHAR>(f.second) + f.second->bLength;
            // Each endpoint must be the next endpoint descriptor after the previous one, must be
            // long enough, and must appear before any further interface descriptor. An endpoint
            // found past the next interface belongs to another interface and is refused.
            while (v.size() < f.second->bNumEndpoints) {
                auto* pd = USBD_ParseDescriptors(cfg, cfg->wTotalLength, pos, USB_ENDPOINT_DESCRIPTOR_TYPE);
                if (!pd || pd->bLength < sizeof(USB_ENDPOINT_DESCRIPTOR))
                    return {STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER};
                auto* pnext = USBD_ParseDescriptors(cfg, cfg->wTotalLength, pos, USB_INTERFACE_DESCRIPTOR_TYPE);
                if (pnext && reinterpret_cast<PUCHAR>(pnext) < reinterpret_cast<PUCHAR>(pd))
                    return {STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER};
                v.push_back(reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(pd));
                pos = reinterpret_cast<PUCHAR>(pd) + pd->bLength;
            }
            eps.push_back(v);
        }
        // The model receives the configuration and then each interface's alternate setting in
        // record order. The first failure stops the sequence and returns with the pipes and the
        // block unchanged.
        Result r = fromXfer(self.model().setConfiguration(cfg->bConfigurationValue));
        for (std::size_t i = 0; NT_SUCCESS(r.st) && i < ifs.size(); ++i)
            r = fromXfer(self.model().setInterface(ifs[i].second->bInterfaceNumber,
                                                   ifs[i].second->bAlternateSetting));
        if (!NT_SUCCESS(r.st))
            return r;
        // Old pipes are invalidated before the new ones are appended, so the deque grows with
        // every successful select.
        invalidatePipes();
        s.ConfigurationHandle = &configToken;
        for (std::size_t i = 0; i < ifs.size(); ++i) {
            PUSBD_INTERFACE_INFORMATION pii = ifs[i].first;
            PUSB_INTERFACE_DESCRIPTOR pid = ifs[i].second;
            pii->Class = pid->bInterfaceClass;
            pii->SubClass = pid->bInterfaceSubClass;
            pii->Protocol = pid->bInterfaceProtocol;
            pii->InterfaceHandle = &interfaceToken;
            pii->NumberOfPipes = pid->bNumEndpoints;
            for (std::size_t k = 0; k < eps[i].size(); ++k) {
                PUSB_ENDPOINT_DESCRIPTOR pe = eps[i][k];
                pipes.push_back(Pipe{pe->bEndpointAddress, pe->bmAttributes, pe->wMaxPacketSize,
                                     pe->bInterval, int(k), true});
                USBD_PIPE_INFORMATION& pi = pii->Pipes[k];
                pi.EndpointAddress = pe->bEndpointAddress;
                pi.MaximumPacketSize = pe->wMaxPacketSize;
                pi.Interval = pe->bInterval;
                pi.PipeType = USBD_PIPE_TYPE(pe->bmAttributes & USB_ENDPOINT_TYPE_MASK);
                pi.PipeHandle = &pipes.back();
                // A caller's nonzero MaximumTransferSize is kept, and zero becomes 0x10000.
                if (pi.MaximumTransferSize == 0)
                    pi.MaximumTransferSize = 0x10000;
            }
        }
        return r;
    }

    // Serves only host-to-device requests; the IN direction is refused as not supported. The data
    // is logged before the model sees it.
    Result vendor(PURB urb, UrbRecord& rec)
    {
        auto& v = urb->UrbControlVendorClassRequest;
        rec.flags = v.TransferFlags;
        rec.request = v.Request;
        rec.value = v.Value;
        rec.index = v.Index;
        rec.cbRequested = v.TransferBufferLength;
        rec.fMdl = v.TransferBufferMDL != nullptr;
        if (v.TransferFlags & USBD_TRANSFER_DIRECTION_IN)
            return {STATUS_NOT_SUPPORTED, USBD_STATUS_NOT_SUPPORTED};
        bool fBad = false;
        PUCHAR p = dataOf(v.TransferBuffer, v.TransferBufferMDL, v.TransferBufferLength, &fBad);
        if (fBad)
            return {STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER};
        if (p)
            rec.data.assign(p, p + v.TransferBufferLength);
        rec.cbDone = v.TransferBufferLength;
        return fromXfer(self.model().vendorOut(v.Request, v.Value, v.Index, p, v.TransferBufferLength));
    }

    // The whole buffer goes to the model, whose answer carries no byte count. The length stays as
    // given on success and is 0 on failure.
    Result bulkOut(PURB urb, Pipe* pipe, UrbRecord& rec)
    {
        auto& b = urb->UrbBulkOrInterruptTransfer;
        bool fBad = false;
        PUCHAR p = dataOf(b.TransferBuffer, b.TransferBufferMDL, b.TransferBufferLength, &fBad);
        if (fBad)
            return {STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER};
        if (p)
            rec.data.assign(p, p + b.TransferBufferLength);
        Result r = fromXfer(self.model().bulkOut(pipe->ep, p, b.TransferBufferLength));
        if (!NT_SUCCESS(r.st))
            b.TransferBufferLength = 0;
        return r;
    }

    // The entry point for every internal device control to this device's object. It classifies the
    // block, stamps it, logs it, applies the refusal checks in order (gone, unknown function, too
    // short, injected fault), and dispatches. It then polls the waiting INs and completes queued
    // work before completing this IRP, unless the IRP pended.
    NTSTATUS internalDeviceControl(PDEVICE_OBJECT pdo, PIRP irp) override
    {
        {
            std::lock_guard<std::mutex> lk(g_mapMtx);
            g_byPdo[pdo] = this;
        }
        PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
        PURB urb = static_cast<PURB>(sl->Parameters.Others.Argument1);
        // Anything but a submitted block is completed at once, without the lock or the log: a null
        // block gives STATUS_INVALID_PARAMETER and another code gives
        // STATUS_INVALID_DEVICE_REQUEST.
        if (sl->Parameters.DeviceIoControl.IoControlCode != IOCTL_INTERNAL_USB_SUBMIT_URB || !urb) {
            NTSTATUS st = urb ? STATUS_INVALID_DEVICE_REQUEST : STATUS_INVALID_PARAMETER;
            irp->IoStatus.Status = st;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return st;
        }
        if (KeGetCurrentIrql() > DISPATCH_LEVEL)
            kstub::fatal("a request block submitted above DISPATCH_LEVEL");
        std::vector<Done> done;
        Result r{STATUS_SUCCESS, USBD_STATUS_SUCCESS};
        bool fWait = false;
        Locked l(*this);
        UrbRecord rec;
        rec.function = urb->UrbHeader.Function;
        rec.length = urb->UrbHeader.Length;
        // The smallest header Length that covers the kind's fields. A shorter block is logged but
        // refused, and its fields are not read.
        std::size_t cbMin = 0;
        Pipe* pipe = nullptr;
        switch (rec.function) {
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
            rec.kind = UrbKind::GetDescriptor;
            cbMin = sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
            break;
        case URB_FUNCTION_SELECT_CONFIGURATION:
            cbMin = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
            // A block too short to hold its descriptor pointer is classed as a deconfigure and
            // then refused for its length.
            rec.kind = rec.length >= cbMin && urb->UrbSelectConfiguration.ConfigurationDescriptor
                           ? UrbKind::SelectConfiguration
                           : UrbKind::Deconfigure;
            break;
        case URB_FUNCTION_VENDOR_DEVICE:
            rec.kind = UrbKind::VendorOut;
            cbMin = sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
            break;
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: {
            cbMin = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
            auto& b = urb->UrbBulkOrInterruptTransfer;
            // The pipe is looked up only when the block is long enough. The direction comes from
            // the endpoint address when the pipe is known, otherwise from the flags, so every bulk
            // block is logged as either In or Out.
            pipe = rec.length >= cbMin ? pipeOf(b.PipeHandle) : nullptr;
            bool fIn = pipe ? USB_ENDPOINT_DIRECTION_IN(pipe->ep)
                            : (b.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
            rec.kind = fIn ? UrbKind::BulkIn : UrbKind::BulkOut;
            rec.flags = b.TransferFlags;
            rec.cbRequested = b.TransferBufferLength;
            rec.fMdl = b.TransferBufferMDL != nullptr;
            if (pipe) {
                rec.endpoint = pipe->ep;
                rec.pipeIndex = pipe->index;
            }
            break;
        }
        case URB_FUNCTION_ABORT_PIPE:
            rec.kind = UrbKind::AbortPipe;
            cbMin = sizeof(struct _URB_PIPE_REQUEST);
            pipe = rec.length >= cbMin ? pipeOf(urb->UrbPipeRequest.PipeHandle) : nullptr;
            if (pipe) {
                rec.endpoint = pipe->ep;
                rec.pipeIndex = pipe->index;
            }
            break;
        default:
            rec.kind = UrbKind::Other;
            break;
        }
        // Reserved fields are recorded and stamped before the refusal checks, so a refused block
        // is stamped as well.
        if (rec.kind != UrbKind::Other && rec.length >= cbMin) {
            rec.reservedSet = reservedNotZero(urb, rec.kind);
            writeTaken(urb, rec.kind, &deviceToken, &defaultPipeToken, pipe, irp);
        }
        // The entry stays reachable through this call, kept by the log or not.
        uint64_t seqLog = 0;
        // seqLog identifies the entry for later updates by a waiting IN.
        UrbRecord& lr = log.pushSlot(&seqLog);
        lr = rec;  // a copy: the slot keeps its storage
        // An abort is carried out on a device that went away too: what
        // waited there ended already, and the driver's clean-up goes on.
        if (fGone && rec.kind != UrbKind::AbortPipe)
            r = {STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE};
        else if (rec.kind == UrbKind::Other)
            r = {STATUS_NOT_SUPPORTED, USBD_STATUS_INVALID_URB_FUNCTION};
        else if (rec.length < cbMin)
            r = {STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER};
        else if (takeKnob(rec.kind, &r)) {
        } else {
            switch (rec.kind) {
            case UrbKind::GetDescriptor:
                // Handlers fill lr, the log slot, directly, so their details and data land in the
                // logged entry.
                r = getDescriptor(urb, lr);
                break;
            case UrbKind::SelectConfiguration:
            case UrbKind::Deconfigure:
                r = selectConfiguration(urb, lr);
                break;
            case UrbKind::VendorOut:
                r = vendor(urb, lr);
                break;
            case UrbKind::AbortPipe:
                // An abort needs a currently valid pipe. It ends only that pipe's waiting INs that
                // are not being cancelled, and the pipe stays usable.
                if (!pipe || !pipe->fValid) {
                    r = {STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE};
                    break;
                }
                failWaitingOn(done, STATUS_CANCELLED, USBD_STATUS_CANCELED, pipe);
                break;
            case UrbKind::BulkOut:
            case UrbKind::BulkIn: {
                auto& b = urb->UrbBulkOrInterruptTransfer;
                if (!pipe || !pipe->fValid) {
                    r = {STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE};
                    break;
                }
                // The direction flag must agree with the endpoint's direction. Example: an IN flag
                // on an OUT endpoint is refused.
                bool fFlagIn = (b.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
                if (fFlagIn != (rec.kind == UrbKind::BulkIn)) {
                    r = {STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER};
                    break;
                }
                if (rec.kind == UrbKind::BulkOut) {
                    r = bulkOut(urb, pipe, lr);
                    break;
                }
                // A new IN goes to the model at once only if no earlier IN waits on the same pipe;
                // otherwise it queues behind them. If tryIn finishes it, its Done is taken back
                // and completed inline like any other result.
                Waiting w{irp, urb, pipe, seqLog};
                bool fBehind = std::any_of(waiting.begin(), waiting.end(),
                                           [&](const Waiting& x) { return x.pipe == pipe; });
                if (!fBehind && tryIn(w, done)) {
                    Done d = done.back();
                    done.pop_back();
                    r = {d.st, d.us};
                    break;
                }
                // The IRP is marked pending and made cancellable, then queued. Completion comes
                // later through finish.
                fWait = true;
                lr.fPended = true;
                IoMarkIrpPending(irp);
                IoSetCancelRoutine(irp, cancelWaiting);
                waiting.push_back(w);
                break;
            }
            case UrbKind::Other:
                break;
            }
        }
        // A bulk IN finished by tryIn is already recorded through endWaiting. Any other result is
        // recorded here, and a failed OUT logs 0 bytes.
        if (!fWait) {
            if (!lr.fDone) {
                lr.status = r.st;
                lr.usbdStatus = r.us;
                lr.fDone = true;
                if (rec.kind == UrbKind::BulkOut)
                    lr.cbDone = NT_SUCCESS(r.st) ? urb->UrbBulkOrInterruptTransfer.TransferBufferLength : 0;
            }
            // A failed transfer reports its logged count. An IN refused before reaching the model
            // (bad pipe, fault, gone) reports 0, and an IN failed by the model keeps what tryIn
            // set.
            if ((rec.kind == UrbKind::BulkIn || rec.kind == UrbKind::BulkOut) && !NT_SUCCESS(r.st))
                urb->UrbBulkOrInterruptTransfer.TransferBufferLength = lr.cbDone;
            // A control transfer that failed moved nothing.
            if (rec.length >= cbMin && !NT_SUCCESS(r.st)) {
                // Applied only to blocks long enough to own these fields.
                if (rec.kind == UrbKind::GetDescriptor)
                    urb->UrbControlDescriptorRequest.TransferBufferLength = 0;
                else if (rec.kind == UrbKind::VendorOut)
                    urb->UrbControlVendorClassRequest.TransferBufferLength = 0;
            }
        }
        if (!fGone && rec.kind != UrbKind::Other)
            pollWaiting(done);  // a call into the model may have given a waiting IN its data
        finish(l, done);
        // A pended IRP is left untouched here and is completed later.
        if (fWait)
            return STATUS_PENDING;
        // The IRP is completed only after finish has released the lock and completed any other
        // transfers that ended.
        urb->UrbHeader.Status = r.us;
        irp->IoStatus.Status = r.st;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return r.st;
    }

    // Ends the waiting bulk INs, those of one pipe or (null) all of them.
    void failWaitingOn(std::vector<Done>& done, NTSTATUS st, USBD_STATUS us, const Pipe* pipe = nullptr)
    {
        // Transfers whose cancel routine has already been taken are skipped; cancel() ends them
        // instead.
        for (auto it = waiting.begin(); it != waiting.end();) {
            if ((pipe && it->pipe != pipe) || !IoSetCancelRoutine(it->irp, nullptr)) {
                ++it;  // another pipe's, or its cancel routine ends it
                continue;
            }
            failWaiting(*it, Result{st, us}, done);
            it = waiting.erase(it);
        }
    }

    // After this, waiting INs end as not connected and every later block except an abort is
    // refused.
    void surpriseRemoved(PDEVICE_OBJECT) override
    {
        Locked l(*this);
        fGone = true;
        std::vector<Done> done;
        failWaitingOn(done, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
        finish(l, done);
    }

    // The model's notify is detached under the lock, so no notify reaches this device afterwards.
    // Removing the map entry then leaves later cancel routines with nothing to call.
    void deleted(PDEVICE_OBJECT pdo) override
    {
        {
            Locked l(*this);
            fGone = true;
            fDeleted = true;
            self.model().attach(std::function<void()>());
        }
        std::lock_guard<std::mutex> lk(g_mapMtx);
        g_byPdo.erase(pdo);
    }

    // Ends the IRP as cancelled if it is still waiting, and does nothing otherwise.
    void cancel(PIRP irp)
    {
        std::vector<Done> done;
        Locked l(*this);
        for (auto it = waiting.begin(); it != waiting.end(); ++it)
            if (it->irp == irp) {
                failWaiting(*it, Result{STATUS_CANCELLED, USBD_STATUS_CANCELED}, done);
                waiting.erase(it);
                break;
            }
        finish(l, done);
    }
};

namespace {

// Entered holding the cancel spin lock, which is released first, before any mutex is taken. A
// device no longer in the map is skipped.
VOID cancelWaiting(PDEVICE_OBJECT dev, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    UsbDevice::Impl* pi = nullptr;
    {
        std::lock_guard<std::mutex> lk(g_mapMtx);
        auto it = g_byPdo.find(dev);
        if (it != g_byPdo.end())
            pi = it->second;
    }
    if (pi)
        pi->cancel(irp);
}

}  // namespace

// The device has no physical device object until plug creates one.
UsbDevice::UsbDevice(kstub::Kernel& k, usbsim::UsbDeviceModel& model)
    : _k(k), _pmodel(&model), _pi(new Impl(*this))
{
}

UsbDevice::~UsbDevice() = default;

// Replaces the kind's knob, with counting starting at the next block. Example: nth=2, count=0 lets
// one block through and fails every block after it.
void UsbDevice::failUrb(UrbKind kind, unsigned nth, NTSTATUS st, USBD_STATUS usbd, unsigned count)
{
    std::lock_guard<std::mutex> lk(_pi->mtx);
    _pi->knobs[int(kind)] = Knob{nth, count, st, usbd};
}

void UsbDevice::clearFaults()
{
    std::lock_guard<std::mutex> lk(_pi->mtx);
    for (Knob& k : _pi->knobs)
        k = Knob{};
}

// A copy taken under the lock, oldest entry first.
std::vector<UrbRecord> UsbDevice::urbLog() const
{
    std::lock_guard<std::mutex> lk(_pi->mtx);
    return _pi->log.toVector();
}

void UsbDevice::setUrbLogCapacity(std::size_t n)
{
    std::lock_guard<std::mutex> lk(_pi->mtx);
    _pi->log.setCapacity(n);
}

uint64_t UsbDevice::urbCount() const
{
    std::lock_guard<std::mutex> lk(_pi->mtx);
    return _pi->log.total();
}

// Copies the entries of waiting transfers, clears the log, and pushes the copies back in waiting
// order under new sequence numbers, so their completion still updates them. A transfer whose entry
// was already dropped keeps kNoEntry.
void UsbDevice::clearUrbLog()
{
    std::lock_guard<std::mutex> lk(_pi->mtx);
    // Waiting transfers keep their entries (those the log still has), in
    // the order they wait.
    std::vector<std::pair<Waiting*, UrbRecord>> kept;
    for (Waiting& w : _pi->waiting) {
        if (const UrbRecord* p = _pi->log.find(w.seqLog))
            kept.emplace_back(&w, *p);
        w.seqLog = kNoEntry;
    }
    _pi->log.clear();
    for (auto& k : kept)
        k.first->seqLog = _pi->log.push_back(std::move(k.second));
}

// Counts every queued IN, including any whose cancellation is in progress.
std::size_t UsbDevice::pendingIn() const
{
    std::lock_guard<std::mutex> lk(_pi->mtx);
    return _pi->waiting.size();
}

bool UsbDevice::isGone() const
{
    std::lock_guard<std::mutex> lk(_pi->mtx);
    return _pi->fGone;
}

// Goes through the plug-and-play manager rather than setting fGone here. Does nothing once the
// device has been deleted.
void UsbDevice::surpriseRemove()
{
    if (_pi->fDeleted)
        return;
    _k.pnp().surpriseRemove(_pdo);
}

// The same entry point as the model's notify. Called inside a bus call on the lock-owning thread,
// it only sets the flag.
void UsbDevice::poll() { _pi->notifyFromModel(); }

UsbBus::UsbBus(kstub::Kernel& k) : _k(k) {}

// Collects the devices under _mtx and then works without it. The physical device object is deleted
// only when this bus's kernel is the current one. If handles keep it alive, the kernel is told to
// forget the bus. The notify is then detached and the map entry removed.
UsbBus::~UsbBus()
{
    std::vector<UsbDevice*> left;
    {
        std::lock_guard<std::mutex> lk(_mtx);
        for (auto& d : _devices)
            left.push_back(d.get());
    }
    for (UsbDevice* d : left) {
        if (d->_pi->fDeleted)
            continue;  // its model may be gone already
        if (kstub::Kernel::current() == &_k) {
            _k.pnp().deletePdo(d->_pdo);
            if (!d->_pi->fDeleted)
                _k.pnp().forgetBus(d->_pdo);  // handles still open: the kernel deletes it later
        }
        if (!d->_pi->fDeleted) {
            std::lock_guard<std::mutex> lk(d->_pi->mtx);
            d->model().attach(std::function<void()>());
        }
        std::lock_guard<std::mutex> lk(g_mapMtx);
        g_byPdo.erase(d->_pdo);
    }
}

// n comes from a counter that never decreases, so names, instance ids and generated driver keys
// are unique per bus. The vendor and product come from little-endian bytes 8 to 11 of the device
// descriptor, and are 0 when it is shorter than 12 bytes. Example: bytes 34 12 78 56 with n=3 give
// "USB\VID_1234&PID_5678\3" and "\Device\USBPDO-3".
UsbDevice& UsbBus::plug(usbsim::UsbDeviceModel& model, const DeviceProps& props)
{
    unsigned n;
    UsbDevice* pd;
    {
        std::lock_guard<std::mutex> lk(_mtx);
        n = _cPlugged++;
        _devices.push_back(std::make_unique<UsbDevice>(_k, model));
        pd = _devices.back().get();
        pd->_pi->log.setCapacity(_cUrbLog);
    }
    UsbDevice::Impl* pi = pd->_pi.get();
    std::vector<uint8_t> dd;
    {
        std::lock_guard<std::mutex> lk(pi->mtx);  // the model is called under its device's lock
        model.attach([pi] { pi->notifyFromModel(); });
        dd = model.deviceDescriptor();
    }
    unsigned vid = dd.size() >= 12 ? unsigned(dd[8] | dd[9] << 8) : 0;
    unsigned pid = dd.size() >= 12 ? unsigned(dd[10] | dd[11] << 8) : 0;
    kstub::PdoProps pp;
    pp.name = "\\Device\\USBPDO-" + std::to_string(n);
    pp.instanceId = kstub::formatString("USB\\VID_%04X&PID_%04X\\%u", vid, pid, n);
    pp.driverKey = props.driverKey.empty()
                       ? kstub::widen(kstub::formatString("{7f3a2c10-5b1e-4c2d-9a61-0b9e5d7c4a21}\\%04u", n))
                       : props.driverKey;
    pp.deviceValues = props.deviceValues;
    if (props.cardType)
        pp.deviceValues.push_back(kstub::RegValue::dword("CardType", *props.cardType));
    pp.service = props.service;
    // Impl is handed over as the bus device the kernel calls back. The returned reference stays
    // valid because _devices never drops entries.
    pd->_pdo = _k.pnp().createPdo(pp, pi);
    return *pd;
}

// Only the first unplug does anything. The device stays in _devices for find, but devices() omits
// it.
void UsbBus::unplug(UsbDevice& dev)
{
    if (!dev._pi->fDeleted)
        _k.pnp().deletePdo(dev._pdo);
}

std::vector<UsbDevice*> UsbBus::devices() const
{
    std::lock_guard<std::mutex> lk(_mtx);
    std::vector<UsbDevice*> r;
    for (const auto& d : _devices)
        if (!d->_pi->fDeleted)
            r.push_back(d.get());
    return r;
}

// Applies to devices already plugged, unplugged ones included, and to every later plug.
void UsbBus::setUrbLogCapacity(std::size_t n)
{
    std::lock_guard<std::mutex> lk(_mtx);
    _cUrbLog = n;
    for (const auto& d : _devices)
        d->setUrbLogCapacity(n);
}

// Unplugged devices are found too, since they stay in _devices.
UsbDevice* UsbBus::find(PDEVICE_OBJECT pdo) const
{
    std::lock_guard<std::mutex> lk(_mtx);
    for (const auto& d : _devices)
        if (d->_pdo == pdo)
            return d.get();
    return nullptr;
}

}  // namespace usbstub
