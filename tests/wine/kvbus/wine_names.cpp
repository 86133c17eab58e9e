// Wine 8's object manager finds no name below a device: "\\.\ZEDOZ_EVU_0\qir\0"
// is not found where Windows hands the device the rest of the name, and
// wine's IRP_MJ_CREATE carries no file name. Nor does wine wait for the
// create's result: a create the driver refuses still gives the caller a
// handle.
// The bridge makes the names objects of their own: a directory
// \KvBridge\ZEDOZ_EVU_0 with one device of the bus for each name the test
// opens below the board. Such a device hands every request to kavorqir's
// routine with kavorqir's device: the create with the rest of the name as the
// file object's name, as on Windows. A handle whose create kavorqir refused
// gets that create's status for every request, and its cleanup and close do
// not reach kavorqir: on Windows there would be no such handle. The file is
// one of the bus's device, so nothing of wine holds kavorqir's device for it:
// the bridge holds it referenced from the create to the close, as a file
// object does on Windows (wine removes a device while handles are open).
// Once the board's device starts, the bridge finds the link kavorqir's
// AddDevice made, \??\ZEDOZ_EVU_0 (kavorqir never uses it again), requires
// that it names kavorqir's device, \Device\ZEDOZ_EVU_0 (the link's target,
// and the name of kavorqir's device above the board), and only then points
// the link at the directory; any other finding is an error record, and the
// link stays as it was.
#include <wdm.h>

#include "kvbus_dev.h"
#include "kvbus_log.h"
#include "wine_bridge.h"

// Of ntifs.h, which the toolchain's wdm.h does not take.
extern "C" NTSTATUS NTAPI ObQueryNameString(PVOID pv, POBJECT_NAME_INFORMATION poni, ULONG cb, PULONG pcb);

namespace {

const ULONG uTag = 0x6E62766B;  // 'kvbn'

// The names the test opens below the board, and their directories.
const WCHAR* const mpwszDir[] = {L"\\KvBridge", L"\\KvBridge\\ZEDOZ_EVU_0", L"\\KvBridge\\ZEDOZ_EVU_0\\qir",
                                 L"\\KvBridge\\ZEDOZ_EVU_0\\vaq"};
const WCHAR* const mpwszRest[] = {L"\\qir\\0", L"\\qir\\1", L"\\qir\\2", L"\\vaq\\0"};

PDRIVER_OBJECT g_drvFunction;

// A file opened through a name: kavorqir's device, the create's status, the
// name handed over.
struct NameFile {
    const WCHAR* wszRest;
    PDEVICE_OBJECT fdo;
    NTSTATUS stCreate;
    PWCHAR pwchName;
};

void makeDirectory(const WCHAR* wsz)
{
    UNICODE_STRING us;
    RtlInitUnicodeString(&us, wsz);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE | OBJ_PERMANENT, nullptr, nullptr);
    HANDLE h = nullptr;
    NTSTATUS st = ZwCreateDirectoryObject(&h, DIRECTORY_ALL_ACCESS, &oa);
    if (NT_SUCCESS(st))
        ZwClose(h);
    kvbusLog("bridge: directory %ls: 0x%lx\n", wsz, st);
}

NTSTATUS create(KvExt* x, PIRP irp, PFILE_OBJECT pfo)
{
    auto* nf = static_cast<NameFile*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(NameFile), uTag));
    if (!nf)
        return kvComplete(irp, STATUS_INSUFFICIENT_RESOURCES);
    nf->wszRest = x->wszRest;
    nf->fdo = kvStartedFunction();
    nf->stCreate = STATUS_NO_SUCH_DEVICE;
    USHORT cb = 0;
    while (x->wszRest[cb / sizeof(WCHAR)])
        cb += sizeof(WCHAR);
    nf->pwchName = static_cast<PWCHAR>(ExAllocatePoolWithTag(NonPagedPool, cb, uTag));
    pfo->FsContext2 = nf;
    kvbusLog("bridge: create %ls as wine hands it: file name length %u\n", x->wszRest, pfo->FileName.Length);
    if (!nf->fdo || !nf->pwchName) {
        if (nf->fdo)
            ObDereferenceObject(nf->fdo);
        nf->fdo = nullptr;
        return kvComplete(irp, nf->stCreate);
    }
    RtlCopyMemory(nf->pwchName, x->wszRest, cb);
    pfo->FileName.Buffer = nf->pwchName;
    pfo->FileName.Length = cb;
    pfo->FileName.MaximumLength = cb;
    nf->stCreate = g_drvFunction->MajorFunction[IRP_MJ_CREATE](nf->fdo, irp);
    kvbusLog("bridge: kavorqir's create of %ls: 0x%lx\n", x->wszRest, nf->stCreate);
    if (!NT_SUCCESS(nf->stCreate)) {
        ObDereferenceObject(nf->fdo);
        nf->fdo = nullptr;
    }
    return nf->stCreate;
}

NTSTATUS close(PIRP irp, PFILE_OBJECT pfo)
{
    auto* nf = static_cast<NameFile*>(pfo->FsContext2);
    pfo->FsContext2 = nullptr;
    if (!nf)
        return kvComplete(irp, STATUS_SUCCESS);
    pfo->FileName.Buffer = nullptr;
    pfo->FileName.Length = pfo->FileName.MaximumLength = 0;
    kvbusLog("bridge: close of %ls%s\n", nf->wszRest, nf->fdo ? " handed to kavorqir" : ", which kavorqir refused");
    NTSTATUS st = nf->fdo ? g_drvFunction->MajorFunction[IRP_MJ_CLOSE](nf->fdo, irp) : kvComplete(irp, STATUS_SUCCESS);
    if (nf->fdo)
        ObDereferenceObject(nf->fdo);
    if (nf->pwchName)
        ExFreePoolWithTag(nf->pwchName, uTag);
    ExFreePoolWithTag(nf, uTag);
    return st;
}

// The image's link, as its AddDevice makes it, the device it must name, and
// the bridge's names the link is pointed at once found so.
const WCHAR wszLink[] = L"\\??\\ZEDOZ_EVU_0";
const WCHAR wszDevice[] = L"\\Device\\ZEDOZ_EVU_0";
const WCHAR wszBridge[] = L"\\KvBridge\\ZEDOZ_EVU_0";
bool g_fLinkFound;

int cch(const UNICODE_STRING& us)
{
    return static_cast<int>(us.Length / sizeof(WCHAR));
}

// The target of a symbolic link, into pusTarget's room.
NTSTATUS readLink(PUNICODE_STRING pusLink, PUNICODE_STRING pusTarget)
{
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, pusLink, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE h = nullptr;
    NTSTATUS st = ZwOpenSymbolicLinkObject(&h, SYMBOLIC_LINK_QUERY, &oa);
    if (!NT_SUCCESS(st))
        return st;
    st = ZwQuerySymbolicLinkObject(h, pusTarget, nullptr);
    ZwClose(h);
    return st;
}

// The name of kavorqir's device above the started board, into pusName's room.
NTSTATUS functionDeviceName(PUNICODE_STRING pusName)
{
    PDEVICE_OBJECT fdo = kvStartedFunction();
    if (!fdo)
        return STATUS_NO_SUCH_DEVICE;
    union {
        OBJECT_NAME_INFORMATION oni;
        char mpch[sizeof(OBJECT_NAME_INFORMATION) + 256];
    } u;
    ULONG cb = 0;
    NTSTATUS st = ObQueryNameString(fdo, &u.oni, sizeof u, &cb);
    ObDereferenceObject(fdo);
    if (NT_SUCCESS(st))
        RtlCopyUnicodeString(pusName, &u.oni.Name);
    return st;
}

}  // namespace

void bridgeMakeNames(PDRIVER_OBJECT drvBus, PDRIVER_OBJECT drvFunction)
{
    g_drvFunction = drvFunction;
    for (const WCHAR* wsz : mpwszDir)
        makeDirectory(wsz);
    for (const WCHAR* wszRest : mpwszRest) {
        WCHAR wszName[64] = L"\\KvBridge\\ZEDOZ_EVU_0";
        size_t n = 0;
        while (wszName[n])
            ++n;
        for (size_t i = 0; wszRest[i] && n + 1 < sizeof wszName / sizeof(WCHAR); ++i)
            wszName[n++] = wszRest[i];
        wszName[n] = 0;
        UNICODE_STRING us;
        RtlInitUnicodeString(&us, wszName);
        PDEVICE_OBJECT dev = nullptr;
        NTSTATUS st = IoCreateDevice(drvBus, sizeof(KvExt), &us, FILE_DEVICE_UNKNOWN, 0, FALSE, &dev);
        kvbusLog("bridge: name %ls: 0x%lx\n", wszName, st);
        if (!NT_SUCCESS(st))
            continue;
        KvExt* x = kvExt(dev);
        x->kind = eKvAlias;
        x->lower = nullptr;
        x->wszRest = wszRest;
        dev->Flags |= DO_BUFFERED_IO;
        dev->Flags &= ~static_cast<ULONG>(DO_DEVICE_INITIALIZING);
    }
}

void bridgeBoardStarted()
{
    UNICODE_STRING usLink, usDevice, usBridge;
    RtlInitUnicodeString(&usLink, wszLink);
    RtlInitUnicodeString(&usDevice, wszDevice);
    RtlInitUnicodeString(&usBridge, wszBridge);
    WCHAR wszTarget[128];
    UNICODE_STRING usTarget = {0, sizeof wszTarget, wszTarget};
    NTSTATUS st = readLink(&usLink, &usTarget);
    if (!NT_SUCCESS(st)) {
        kvbusLog("error: bridge: kavorqir made no link %ls (0x%lx)\n", wszLink, st);
        return;
    }
    if (g_fLinkFound && RtlEqualUnicodeString(&usTarget, &usBridge, TRUE)) {
        kvbusLog("bridge: link %ls names %.*ls since an earlier start\n", wszLink, cch(usTarget), usTarget.Buffer);
        return;
    }
    if (!RtlEqualUnicodeString(&usTarget, &usDevice, TRUE)) {
        kvbusLog("error: bridge: kavorqir's link %ls names %.*ls, not %ls\n", wszLink, cch(usTarget), usTarget.Buffer,
                 wszDevice);
        return;
    }
    WCHAR wszName[128];
    UNICODE_STRING usName = {0, sizeof wszName, wszName};
    st = functionDeviceName(&usName);
    if (!NT_SUCCESS(st) || !RtlEqualUnicodeString(&usName, &usDevice, TRUE)) {
        kvbusLog("error: bridge: %ls is not kavorqir's device (its device: %.*ls, 0x%lx)\n", wszDevice, cch(usName),
                 usName.Buffer, st);
        return;
    }
    g_fLinkFound = true;
    NTSTATUS stDelete = IoDeleteSymbolicLink(&usLink);
    st = IoCreateSymbolicLink(&usLink, &usBridge);
    kvbusLog("bridge: kavorqir's link %ls names its device %.*ls: pointed at %ls (0x%lx, 0x%lx)\n", wszLink,
             cch(usTarget), usTarget.Buffer, wszBridge, stDelete, st);
    if (!NT_SUCCESS(stDelete) || !NT_SUCCESS(st))
        kvbusLog("error: bridge: the link %ls could not be pointed at %ls\n", wszLink, wszBridge);
}

NTSTATUS bridgeNameDispatch(PDEVICE_OBJECT alias, PIRP irp)
{
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    PFILE_OBJECT pfo = sl->FileObject;
    if (!pfo || !g_drvFunction)
        return kvComplete(irp, STATUS_NO_SUCH_DEVICE);
    if (sl->MajorFunction == IRP_MJ_CREATE)
        return create(kvExt(alias), irp, pfo);
    if (sl->MajorFunction == IRP_MJ_CLOSE)
        return close(irp, pfo);
    auto* nf = static_cast<NameFile*>(pfo->FsContext2);
    if (!nf)
        return kvComplete(irp, STATUS_NO_SUCH_DEVICE);
    if (!nf->fdo)
        return kvComplete(irp, sl->MajorFunction == IRP_MJ_CLEANUP ? STATUS_SUCCESS : nf->stCreate);
    return g_drvFunction->MajorFunction[sl->MajorFunction](nf->fdo, irp);
}
