// The object namespace: device objects, symbolic links, device stacks, and
// the properties and registry keys of physical device objects.
#include <cstdlib>

#include "state.h"

using namespace kstub;
using namespace kstub::detail;

namespace kstub::detail {

HANDLE openKeyHandle(const std::string& path);
void createKeyPath(const std::string& path);

// The result is null for a null device or a device without Info. Otherwise it is Info->pnode,
// which createPdo sets on bus physical device objects and deletePdoNow clears.
DevNode* nodeOf(PDEVICE_OBJECT pdo)
{
    return pdo && pdo->Info ? pdo->Info->pnode : nullptr;
}

PDEVICE_OBJECT attachedTop(PDEVICE_OBJECT dev)
{
    State& s = cur();
    // s.mtx is recursive, so callers that already hold it, such as IoAttachDeviceToDeviceStack,
    // can walk the stack. A device with nothing attached is its own top.
    std::lock_guard<std::recursive_mutex> lk(s.mtx);
    while (dev->AttachedDevice)
        dev = dev->AttachedDevice;
    return dev;
}

// Called once a deleted device has no Info references left, and for every device still in
// allDevices at teardown. It unhooks whatever still points into the device's block, then frees
// that block.
void freeDevice(PDEVICE_OBJECT dev)
{
    State& s = cur();
    {
        std::lock_guard<std::recursive_mutex> lk(s.mtx);
        s.allDevices.erase(dev);
    }
    KeRemoveQueueDpc(&dev->Dpc);
    // A timer or a deferred call inside the extension that is still set
    // would fire into freed memory: take it out and say so.
    auto* lo = static_cast<char*>(dev->Info->pAlloc);
    // Size covers the rounded device object and the rounded extension together, so lo..hi is the
    // whole block IoCreateDevice allocated.
    auto* hi = lo + dev->Size;
    auto inside = [&](const void* p) { return p >= lo && p < hi; };
    {
        std::lock_guard<std::mutex> lk(s.timerMtx);
        for (auto it = s.timers.begin(); it != s.timers.end();)
            if (inside(*it)) {
                (*it)->Inserted = 0;
                it = s.timers.erase(it);
                problem("a timer in a device extension was still set when the device was deleted");
            } else {
                ++it;
            }
    }
    {
        std::lock_guard<std::mutex> lk(s.dpcMtx);
        for (auto it = s.dpcs.begin(); it != s.dpcs.end();)
            if (inside(*it)) {
                (*it)->Inserted = 0;
                it = s.dpcs.erase(it);
                problem("a deferred call in a device extension was still queued when the device was deleted");
            } else {
                ++it;
            }
    }
    forgetRemoveLocks(lo, hi);
    // pAlloc is saved before Info is deleted, because it is a field of Info. dev itself sits at
    // the start of the block, so it must not be used after the free.
    void* pAlloc = dev->Info->pAlloc;
    delete dev->Info;
    std::free(pAlloc);
}

namespace {

void devIoDpc(PKDPC dpc, PVOID ctx, PVOID a1, PVOID a2)
{
    auto dev = static_cast<PDEVICE_OBJECT>(ctx);
    // This adapter receives the device as the KDPC context, recovers the routine
    // IoInitializeDpcRequest stored, and passes the first system argument on as the IRP.
    PIO_DPC_ROUTINE pfn = dev->Info->pfnDpc;
    pfn(dpc, dev, static_cast<PIRP>(a1), a2);
}

}  // namespace
}  // namespace kstub::detail

NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                        PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                        ULONG DeviceCharacteristics, BOOLEAN Exclusive, PDEVICE_OBJECT* DeviceObject)
{
    NTSTATUS st = STATUS_SUCCESS;
    // The CreateDevice fault may set its own status in st, which is returned unchanged.
    if (takeFault(Fault::CreateDevice, &st))
        return st;
    if (!DriverObject || !DeviceObject)
        return STATUS_INVALID_PARAMETER;
    State& s = cur();
    std::string name = narrowUs(DeviceName);
    std::lock_guard<std::recursive_mutex> lk(s.mtx);
    if (!name.empty()) {
        if (name[0] != '\\')
            return STATUS_OBJECT_PATH_SYNTAX_BAD;
        // Names are compared after upper(), so case never matters. A device name may not repeat a
        // device name or a link name.
        if (s.devices.count(upper(name)) || s.links.count(upper(name)))
            return STATUS_OBJECT_NAME_COLLISION;
    }
    // Both parts are rounded up to a multiple of 16. For example, an extension of 20 bytes takes
    // 32, and one of 32 stays 32.
    std::size_t cbDev = (sizeof(DEVICE_OBJECT) + 15) & ~std::size_t(15);
    std::size_t cbExt = (std::size_t(DeviceExtensionSize) + 15) & ~std::size_t(15);
    // One block holds the object and its extension. A zero extension size leaves DeviceExtension
    // null and the block as the object alone.
    void* p = std::aligned_alloc(16, cbDev + cbExt);
    if (!p)
        fatal("out of memory");
    std::memset(p, 0, cbDev + cbExt);
    auto dev = static_cast<PDEVICE_OBJECT>(p);
    dev->Type = 3;
    dev->Size = USHORT(cbDev + cbExt);
    dev->ReferenceCount = 0;
    dev->DriverObject = DriverObject;
    // DO_DEVICE_INITIALIZING starts set. AddDevice reports a problem when a driver leaves it set
    // on the top device.
    dev->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0);
    dev->Characteristics = DeviceCharacteristics;
    dev->DeviceExtension = DeviceExtensionSize ? static_cast<char*>(p) + cbDev : nullptr;
    dev->DeviceType = DeviceType;
    dev->StackSize = 1;
    dev->Info = new KvDeviceInfo;
    dev->Info->name = name;
    dev->Info->pAlloc = p;
    // The new device goes at the head of the driver's DeviceObject list.
    dev->NextDevice = DriverObject->DeviceObject;
    DriverObject->DeviceObject = dev;
    // Unnamed devices are kept only in allDevices.
    if (!name.empty())
        s.devices[upper(name)] = dev;
    s.allDevices.insert(dev);
    *DeviceObject = dev;
    return STATUS_SUCCESS;
}

VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject)
{
    State& s = cur();
    bool fFree = false;
    {
        std::lock_guard<std::recursive_mutex> lk(s.mtx);
        KvDeviceInfo* pi = DeviceObject->Info;
        // A second delete is fatal. Being attached below or above is only reported, and the
        // deletion still goes on.
        if (!pi || pi->fDeleted)
            fatal("IoDeleteDevice of a device that is deleted already");
        if (pi->attachedTo)
            problem("IoDeleteDevice of " + (pi->name.empty() ? std::string("a device") : pi->name) +
                    " that is still attached to a lower device");
        if (DeviceObject->AttachedDevice)
            problem("IoDeleteDevice of a device that has a device attached above it");
        pi->fDeleted = true;
        if (!pi->name.empty())
            s.devices.erase(upper(pi->name));
        PDRIVER_OBJECT drv = DeviceObject->DriverObject;
        // The walk goes through pointers to the links, so the head and a middle entry unlink the
        // same way.
        for (PDEVICE_OBJECT* pp = &drv->DeviceObject; *pp; pp = &(*pp)->NextDevice)
            if (*pp == DeviceObject) {
                *pp = DeviceObject->NextDevice;
                break;
            }
        // The block is freed now only when Info's cRef is zero. ReferenceCount, which
        // ObReferenceObject changes, plays no part here. A device kept alive stays in allDevices
        // until freeDevice runs.
        fFree = pi->cRef == 0;
    }
    if (fFree)
        freeDevice(DeviceObject);
}

namespace {

// The link must begin with a backslash, and an empty name fails too. The target is stored as given
// and not checked for existence. Both public creators end here, with no difference between them.
NTSTATUS createLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName)
{
    NTSTATUS st = STATUS_SUCCESS;
    if (takeFault(Fault::CreateSymbolicLink, &st))
        return st;
    State& s = cur();
    std::string link = narrowUs(SymbolicLinkName), target = narrowUs(DeviceName);
    if (link.empty() || link[0] != '\\')
        return STATUS_OBJECT_NAME_INVALID;
    std::lock_guard<std::recursive_mutex> lk(s.mtx);
    // A link name may not repeat a link or a device name, compared case-insensitively.
    if (s.links.count(upper(link)) || s.devices.count(upper(link)))
        return STATUS_OBJECT_NAME_COLLISION;
    s.links[upper(link)] = target;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName)
{
    return createLink(SymbolicLinkName, DeviceName);
}

NTSTATUS IoCreateUnprotectedSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName)
{
    return createLink(SymbolicLinkName, DeviceName);
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName)
{
    State& s = cur();
    std::lock_guard<std::recursive_mutex> lk(s.mtx);
    // The link is looked up case-insensitively. Only the link is dropped, never the device it
    // names.
    return s.links.erase(upper(narrowUs(SymbolicLinkName))) ? STATUS_SUCCESS
                                                            : STATUS_OBJECT_NAME_NOT_FOUND;
}

// The source goes onto the current top of the target's stack, which may sit above TargetDevice,
// and that top is returned. For example, a top with StackSize 2 gives the source 3. The result is
// null on the AttachDevice fault or for a deleted target.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice)
{
    if (takeFault(Fault::AttachDevice))
        return nullptr;
    State& s = cur();
    std::lock_guard<std::recursive_mutex> lk(s.mtx);
    if (TargetDevice->Info->fDeleted)
        return nullptr;
    PDEVICE_OBJECT top = attachedTop(TargetDevice);
    top->AttachedDevice = SourceDevice;
    SourceDevice->StackSize = CCHAR(top->StackSize + 1);
    SourceDevice->AlignmentRequirement = top->AlignmentRequirement;
    // attachedTo is what IoDeleteDevice checks and IoDetachDevice clears.
    SourceDevice->Info->attachedTo = top;
    return top;
}

VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice)
{
    State& s = cur();
    std::lock_guard<std::recursive_mutex> lk(s.mtx);
    // TargetDevice is the lower device. What is detached is the one directly above it.
    PDEVICE_OBJECT above = TargetDevice->AttachedDevice;
    if (!above)
        fatal("IoDetachDevice of a device with nothing attached");
    above->Info->attachedTo = nullptr;
    TargetDevice->AttachedDevice = nullptr;
}

PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject) { return attachedTop(DeviceObject); }

PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject)
{
    PDEVICE_OBJECT top = attachedTop(DeviceObject);
    // The caller owns this reference on the top device and drops it with ObDereferenceObject.
    ObReferenceObject(top);
    return top;
}

VOID ObReferenceObject(PVOID Object)
{
    // Every object is treated as a device, and only its ReferenceCount changes. Going below zero
    // is fatal.
    auto dev = static_cast<PDEVICE_OBJECT>(Object);
    InterlockedIncrement(&dev->ReferenceCount);
}

VOID ObDereferenceObject(PVOID Object)
{
    auto dev = static_cast<PDEVICE_OBJECT>(Object);
    if (InterlockedDecrement(&dev->ReferenceCount) < 0)
        fatal("ObDereferenceObject below zero");
}

VOID IoInitializeDpcRequest(PDEVICE_OBJECT DeviceObject, PIO_DPC_ROUTINE DpcRoutine)
{
    // The KDPC runs devIoDpc with the device as context. That adapter takes the driver's routine
    // from Info->pfnDpc.
    KeInitializeDpc(&DeviceObject->Dpc, devIoDpc, DeviceObject);
    DeviceObject->Dpc.IoRoutine = reinterpret_cast<PVOID>(DpcRoutine);
    DeviceObject->Info->pfnDpc = DpcRoutine;
}

NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                             ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength)
{
    NTSTATUS st = STATUS_SUCCESS;
    if (takeFault(Fault::GetDeviceProperty, &st))
        return st;
    // Only bus physical device objects have a node, and any other device gets
    // STATUS_INVALID_DEVICE_REQUEST.
    DevNode* pn = nodeOf(DeviceObject);
    if (!pn)
        return STATUS_INVALID_DEVICE_REQUEST;
    std::u16string text;
    switch (DeviceProperty) {
    case DevicePropertyDriverKeyName:
        if (pn->props.driverKey.empty())
            return STATUS_OBJECT_NAME_NOT_FOUND;
        text = pn->props.driverKey;
        break;
    case DevicePropertyPhysicalDeviceObjectName:
        text = widen(DeviceObject->Info->name);
        break;
    case DevicePropertyEnumeratorName: {
        std::string id = pn->props.instanceId;
        // The enumerator is the instance ID up to its first backslash, so "KV\DEVICE\3" gives
        // "KV". An ID without a backslash is used whole.
        text = widen(id.substr(0, id.find('\\')));
        break;
    }
    default:
        return STATUS_INVALID_PARAMETER;
    }
    // The length counts UTF-16 units plus the terminator, so "KV" needs (2 + 1) × 2 = 6 bytes.
    // ResultLength is set even when the buffer is too small, so the caller can size a retry.
    ULONG cb = ULONG((text.size() + 1) * 2);
    if (ResultLength)
        *ResultLength = cb;
    if (BufferLength < cb)
        return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(PropertyBuffer, text.c_str(), cb);
    return STATUS_SUCCESS;
}

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK,
                                 PHANDLE DevInstRegKey)
{
    NTSTATUS st = STATUS_SUCCESS;
    if (takeFault(Fault::OpenDeviceRegistryKey, &st))
        return st;
    DevNode* pn = nodeOf(DeviceObject);
    if (!pn || !DevInstRegKey)
        return STATUS_INVALID_DEVICE_REQUEST;
    std::string path;
    // When both flags are set, the device key wins. The access mask is ignored.
    if (DevInstKeyType & PLUGPLAY_REGKEY_DEVICE)
        path = "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + pn->props.instanceId +
               "\\Device Parameters";
    else if (DevInstKeyType & PLUGPLAY_REGKEY_DRIVER) {
        if (pn->props.driverKey.empty())
            return STATUS_OBJECT_NAME_NOT_FOUND;
        path = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\" +
               narrow(pn->props.driverKey);
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    // The key path is created first, so the open that follows finds it even for a device that
    // never wrote one.
    createKeyPath(path);
    *DevInstRegKey = openKeyHandle(path);
    return STATUS_SUCCESS;
}

namespace kstub {

PDEVICE_OBJECT Kernel::findDevice(const std::string& name) const
{
    std::lock_guard<std::recursive_mutex> lk(_ps->mtx);
    // Lookup is case-insensitive and covers named devices that are not deleted, since
    // IoDeleteDevice drops the name at once.
    auto it = _ps->devices.find(upper(name));
    return it == _ps->devices.end() ? nullptr : it->second;
}

std::optional<std::string> Kernel::linkTarget(const std::string& link) const
{
    std::lock_guard<std::recursive_mutex> lk(_ps->mtx);
    auto it = _ps->links.find(upper(link));
    if (it == _ps->links.end())
        return std::nullopt;
    return it->second;
}

std::size_t Kernel::deviceCount() const
{
    std::lock_guard<std::recursive_mutex> lk(_ps->mtx);
    // The count includes deleted devices whose block is kept alive by a nonzero cRef.
    return _ps->allDevices.size();
}

std::size_t Kernel::openHandles() const
{
    std::lock_guard<std::recursive_mutex> lk(_ps->mtx);
    return _ps->fileHandles.size();
}

}  // namespace kstub
