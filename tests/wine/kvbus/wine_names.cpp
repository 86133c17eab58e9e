// Wine 8's object manager finds no name below a device: "\\.\ZEDOZ_EVU_0\qir\0"
// is not found where Windows hands the device the rest of the name, and
// wine's IRP_MJ_CREATE carries no file name. Nor does wine wait for the
// create's result: a create the driver refuses still gives the caller a
// handle.
// The bridge makes the names objects of their own: a directory
// \KvBridge\ZEDOZ_EVU_0 with one device of the bus for each name the test
// opens below the board, and, once kavorqir's AddDevice has made its link
// \??\ZEDOZ_EVU_0 (it never uses the link again), points the link at that
// directory. Such a device hands every request to kavorqir's routine with
// kavorqir's device: the create with the rest of the name as the file
// object's name, as on Windows. A handle whose create kavorqir refused gets
// that create's status for every request, and its cleanup and close do not
// reach kavorqir: on Windows there would be no such handle. The file is one
// of the bus's device, so nothing of wine holds kavorqir's device for it:
// the bridge holds it referenced from the create to the close, as a file
// object does on Windows (wine removes a device while handles are open).
#include <wdm.h>

#include "kvbus_dev.h"
#include "kvbus_log.h"
#include "wine_bridge.h"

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
    UNICODE_STRING usLink, usTarget;
    RtlInitUnicodeString(&usLink, L"\\??\\ZEDOZ_EVU_0");
    RtlInitUnicodeString(&usTarget, L"\\KvBridge\\ZEDOZ_EVU_0");
    NTSTATUS stDelete = IoDeleteSymbolicLink(&usLink);
    NTSTATUS st = IoCreateSymbolicLink(&usLink, &usTarget);
    kvbusLog("bridge: link \\??\\ZEDOZ_EVU_0 -> \\KvBridge\\ZEDOZ_EVU_0 (kavorqir's deleted: 0x%lx): 0x%lx\n",
             stDelete, st);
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
