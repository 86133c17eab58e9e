// The bridge: what the test's bus driver does in place of what wine 8 does
// not do, each piece in a file of its own named after the wine behaviour it
// answers. The bus calls these at its own steps.
#pragma once

#include <wdm.h>

// wine_preload.cpp: loads the function driver kavorqir.sys into this process
// before the board's device is reported, so that its imports can be pointed
// at the bridge before its AddDevice runs.
void bridgeLoadFunctionDriver(PDRIVER_OBJECT drvBus);

// wine_names.cpp: the names below the board's device.
void bridgeMakeNames(PDRIVER_OBJECT drvBus, PDRIVER_OBJECT drvFunction);
void bridgeBoardStarted();
NTSTATUS bridgeNameDispatch(PDEVICE_OBJECT alias, PIRP irp);

// wine_usermem_drv.cpp: the function driver's device control with the
// caller's memory.
void bridgeWrapDeviceControl(PDRIVER_OBJECT drvFunction);
