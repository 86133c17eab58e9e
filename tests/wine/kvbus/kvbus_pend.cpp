// kvbus.sys, kernel half: the bulk INs the bus pends, and the work item that
// completes the waiting ones later, as a host controller does. A driver above
// a real bus gets STATUS_PENDING for nearly every transfer and its completion
// from another context; here every n-th bulk IN pends (IOCTL_KVBUS_PEND).
#include "kvbus_dev.h"

#include "kvbus.h"
#include "kvbus_log.h"

namespace {

volatile LONG g_nEvery;      // every n-th bulk IN pends
volatile LONG g_cBulkIn;     // bulk INs since the share was set
volatile LONG g_fLaterQueued;

void NTAPI laterWork(PDEVICE_OBJECT, PVOID ctx)
{
    // Cleared first: a transfer that comes while this one polls queues the
    // next poll.
    InterlockedExchange(&g_fLaterQueued, 0);
    kvPollWaiting();
    IoFreeWorkItem(static_cast<PIO_WORKITEM>(ctx));
}

}  // namespace

void kvPendEvery(ULONG n)
{
    InterlockedExchange(&g_cBulkIn, 0);
    InterlockedExchange(&g_nEvery, static_cast<LONG>(n));
    if (n)
        kvbusLog("one bulk IN in %lu pends\n", n);
    else
        kvbusLog("no bulk IN pends\n");
}

bool kvPendThis()
{
    LONG n = ReadAcquire(&g_nEvery);
    return n > 0 && InterlockedIncrement(&g_cBulkIn) % n == 0;
}

void kvCompleteLater()
{
    if (InterlockedExchange(&g_fLaterQueued, 1))
        return;
    PIO_WORKITEM w = IoAllocateWorkItem(g_kv.fdo);
    if (!w) {
        InterlockedExchange(&g_fLaterQueued, 0);
        kvbusLog("error: no work item to complete the waiting bulk INs\n");
        return;
    }
    IoQueueWorkItem(w, laterWork, DelayedWorkQueue, w);
}
