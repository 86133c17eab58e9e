// Requests of a board's device that the board only passes down to the bus.
#pragma once

#include <wdm.h>

NTSTATUS kwmPower(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS kwmSystemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
