// The power manager's and WMI's requests: sent to the top of a device's
// stack, passed down by its drivers, and seen by the bus driver at the
// bottom.
#include "state.h"

using namespace kstub;
using namespace kstub::detail;

namespace kstub::detail {

// Records the request on the physical device's node when it has one, then completes it. Set-power
// and query-power succeed; any other minor code keeps the status already in the request.
NTSTATUS pdoPower(PDEVICE_OBJECT dev, PIRP irp)
{
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    if (DevNode* pn = nodeOf(dev)) {
        std::lock_guard<std::mutex> lk(pn->mtxPower);
        pn->powerSeen.push_back(PowerRecord{sl->MinorFunction, sl->Parameters.Power.Type, sl->Parameters.Power.State,
                                            sl->Parameters.Power.ShutdownType, sl->Parameters.Power.SystemContext});
    }
    // The test's hook runs after the record is stored and before completion, so powerRequests
    // already shows this request.
    passHook(Hook::BusPowerOrSystemControl);
    NTSTATUS st = irp->IoStatus.Status;
    if (sl->MinorFunction == IRP_MN_SET_POWER || sl->MinorFunction == IRP_MN_QUERY_POWER)
        st = STATUS_SUCCESS;
    irp->IoStatus.Status = st;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return st;
}

// The status the request carries is passed back unchanged; only the record is added.
NTSTATUS pdoSystemControl(PDEVICE_OBJECT dev, PIRP irp)
{
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    if (DevNode* pn = nodeOf(dev)) {
        std::lock_guard<std::mutex> lk(pn->mtxPower);
        pn->systemControlSeen.push_back(SystemControlRecord{sl->MinorFunction, sl->Parameters.WMI.ProviderId});
    }
    passHook(Hook::BusPowerOrSystemControl);
    NTSTATUS st = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return st;
}

}  // namespace kstub::detail

namespace kstub {

// Fatal unless pdo is a bus's physical device object and the caller is at PASSIVE_LEVEL. The
// request goes to the top of the stack, so every attached driver sees it before pdoPower does.
NTSTATUS Pnp::sendPower(PDEVICE_OBJECT pdo, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state,
                        POWER_ACTION shutdownType, ULONG systemContext)
{
    if (!nodeOf(pdo))
        fatal("not a physical device object of a bus");
    if (irql() != PASSIVE_LEVEL)
        fatal("power requests are sent at PASSIVE_LEVEL here");
    PDEVICE_OBJECT top = attachedTop(pdo);
    PIRP irp = managerRequest(top, IRP_MJ_POWER, minor);
    // Parameters go into the next stack location, the one the top driver reads as its current
    // location.
    PIO_STACK_LOCATION sl = IoGetNextIrpStackLocation(irp);
    sl->Parameters.Power.SystemContext = systemContext;
    sl->Parameters.Power.Type = type;
    sl->Parameters.Power.State = state;
    sl->Parameters.Power.ShutdownType = shutdownType;
    // callAndWait frees the request and returns its final status.
    return callAndWait(top, irp);
}

NTSTATUS Pnp::sendSystemControl(PDEVICE_OBJECT pdo, UCHAR minor, ULONG_PTR providerId)
{
    if (!nodeOf(pdo))
        fatal("not a physical device object of a bus");
    if (irql() != PASSIVE_LEVEL)
        fatal("system-control requests are sent at PASSIVE_LEVEL here");
    PDEVICE_OBJECT top = attachedTop(pdo);
    PIRP irp = managerRequest(top, IRP_MJ_SYSTEM_CONTROL, minor);
    IoGetNextIrpStackLocation(irp)->Parameters.WMI.ProviderId = providerId;
    return callAndWait(top, irp);
}

// Returns a copy taken under mtxPower, so later requests do not change what the caller holds.
std::vector<SystemControlRecord> Pnp::systemControlRequests(PDEVICE_OBJECT pdo) const
{
    DevNode* pn = nodeOf(pdo);
    if (!pn)
        fatal("not a physical device object of a bus");
    std::lock_guard<std::mutex> lk(pn->mtxPower);
    return pn->systemControlSeen;
}

std::vector<PowerRecord> Pnp::powerRequests(PDEVICE_OBJECT pdo) const
{
    DevNode* pn = nodeOf(pdo);
    if (!pn)
        fatal("not a physical device object of a bus");
    std::lock_guard<std::mutex> lk(pn->mtxPower);
    return pn->powerSeen;
}

}  // namespace kstub
