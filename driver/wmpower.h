// Power requests of a board's device.
#pragma once

#include <wdm.h>

NTSTATUS kwmPower(PDEVICE_OBJECT DeviceObject, PIRP Irp);
