// Power and system-control (WMI) requests: the board handles none itself,
// and every driver of a plug-and-play stack passes on what it does not
// handle, so each goes down to the bus unchanged (for power the form of
// Windows Vista and later: the stack location skipped, IoCallDriver). The
// board's remove lock is held while it is passed, with the request as its
// tag; once the removal has begun a request is completed with
// STATUS_DELETE_PENDING and not passed.
#include "wmpassdown.h"

#include "wmcard.h"

namespace {

NTSTATUS passDown(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    Card* pca = static_cast<Card*>(DeviceObject->DeviceExtension);
    NTSTATUS st = IoAcquireRemoveLock(&pca->_rml, Irp);
    if (!NT_SUCCESS(st))
        return completeIrp(Irp, st, 0);
    IoSkipCurrentIrpStackLocation(Irp);
    st = IoCallDriver(pca->lower(), Irp);
    IoReleaseRemoveLock(&pca->_rml, Irp);
    return st;
}

}  // namespace

NTSTATUS kwmPower(PDEVICE_OBJECT DeviceObject, PIRP Irp) { return passDown(DeviceObject, Irp); }

NTSTATUS kwmSystemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) { return passDown(DeviceObject, Irp); }
