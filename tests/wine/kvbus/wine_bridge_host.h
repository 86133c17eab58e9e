// The bridge's routines of the host half (windows.h), for the kernel half.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// wine_imports.cpp: points the import <module>!<name> of kavorqir.sys, loaded
// in this process, at pfn; the routine it pointed at before, or null.
void* bridgePointImport(const char* szModule, const char* szName, void* pfn);

// wine_driverkey.cpp: IoGetDeviceProperty of kavorqir.sys answers the driver
// key. Nonzero when done.
int bridgeAnswerDriverKey(void);

// wine_usermem_host.cpp: MmProbeAndLockPages, MmUnlockPages and
// MmMapLockedPagesSpecifyCache of kavorqir.sys reach the caller's memory.
// Nonzero when done.
int bridgeReachCallerMemory(void);
// While the function driver's device control runs in this thread, every
// address outside the control block's copy (pvBlock, cbBlock) is one of the
// calling process pid. A token for bridgeEndCaller, null when the caller is
// this process.
void* bridgeBeginCaller(void* pvBlock, unsigned long cbBlock, unsigned long pid);
void bridgeEndCaller(void* token);

#ifdef __cplusplus
}
#endif
