// kvbus.sys, kernel half: the bus's devices and what its files share.
#pragma once

#include <wdm.h>

// The devices of the bus driver: the bus's function device on the root
// device, the board's child device, the control device of the test programs,
// and the bridge's names (wine_names.cpp).
enum KvKind { eKvFdo = 1, eKvChild, eKvControl, eKvAlias };

struct KvExt {
    KvKind kind;
    PDEVICE_OBJECT lower;  // the function device: the root device below it
    const WCHAR* wszRest;  // an alias: the rest of the name it stands for
};

// Plug and play, the requests and the control device run in threads of
// their own: what they share is read with acquiring loads and written with
// interlocked operations.
struct KvBus {
    PDEVICE_OBJECT rootPdo;
    PDEVICE_OBJECT fdo;           // the bus's function device
    PVOID volatile child;         // the board's device while it exists
    volatile LONG fPresent;       // the bus reports the board
    volatile LONG fStarted;       // the board's device was started
    volatile LONG fGoneQueued;    // its removal is on its way
    KSPIN_LOCK lockStarted;       // the start's end, against kvStartedFunction
};
extern KvBus g_kv;

inline PDEVICE_OBJECT kvChild() { return static_cast<PDEVICE_OBJECT>(ReadPointerAcquire(&g_kv.child)); }
inline bool kvPresent() { return ReadAcquire(&g_kv.fPresent) != 0; }
inline bool kvStarted() { return ReadAcquire(&g_kv.fStarted) != 0; }
// The board's device started, or no longer: under lockStarted.
void kvSetStarted(bool fStarted);
// The function device above the board's started device, referenced, or null.
// Its surprise removal and removal end the start first, under the same lock,
// and the function driver detaches and deletes its device only once the
// removal has reached the bus: a device referenced here was alive.
PDEVICE_OBJECT kvStartedFunction();

inline KvExt* kvExt(PDEVICE_OBJECT dev) { return static_cast<KvExt*>(dev->DeviceExtension); }

NTSTATUS kvComplete(PIRP irp, NTSTATUS st, ULONG_PTR info = 0);

NTSTATUS kvFdoPnp(PDEVICE_OBJECT fdo, PIRP irp);
NTSTATUS kvChildPnp(PDEVICE_OBJECT child, PIRP irp);
// The function driver's URBs (IOCTL_INTERNAL_USB_SUBMIT_URB).
NTSTATUS kvChildInternal(PIRP irp);
// A URB the bus takes: its members of the bus stack must be zero (an error
// line names those that are not), then get what the stack writes; a control
// transfer that failed moved nothing (kvbus_urb_fields.cpp).
void kvTakeUrb(PIRP irp, struct _URB* urb);
void kvUrbFailed(struct _URB* urb);
// Ends the bulk INs still waiting when the board's device goes.
void kvFailWaiting();
// Tries the waiting bulk INs (the oldest of each endpoint first) and
// completes those that ended.
void kvPollWaiting();

// The counts of the bulk INs that did not end at once since the last call;
// they start anew.
struct KvBusPended;
void kvTakePended(KvBusPended* pp);

// The bulk INs the bus pends (kvbus_pend.cpp). Every n-th bulk IN pends from now on (0: none).
void kvPendEvery(ULONG n);
// This bulk IN pends. Under kvh_lock.
bool kvPendThis();
// A work item of the bus's polls the waiting bulk INs later (kvPollWaiting),
// as a host controller completes its transfers; once queued, it is not
// queued again before it runs.
void kvCompleteLater();
// The bus reports the board gone, from a work item: the removal requests
// must not run inside the request whose transfer found it gone.
void kvReportGone();

NTSTATUS kvMakeControl(PDRIVER_OBJECT drv);
NTSTATUS kvControl(PIRP irp);
