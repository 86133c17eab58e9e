// Remove locks: a count of the holders, one more until the removal begins,
// and the event the removal waits on until the last holder has left. Each
// tag held is tracked, as the platform's checked build does: misuse is
// listed at once, with the tag.
#include <algorithm>

#include "state.h"

using namespace kstub;
using namespace kstub::detail;

namespace {

void checkSize(ULONG cb, const char* what)
{
    if (cb != sizeof(IO_REMOVE_LOCK))
        fatal(std::string(what) + ": a lock of " + std::to_string(cb) + " bytes, not " +
              std::to_string(sizeof(IO_REMOVE_LOCK)));
}

bool isRemoved(const IO_REMOVE_LOCK* pl)
{
    return __atomic_load_n(&pl->Removed, __ATOMIC_SEQ_CST) != 0;
}

std::string tagText(const void* pvTag)
{
    return formatString("%p", pvTag);
}

// One holder less; the last one of a removed lock lets the removal go on.
void leave(PIO_REMOVE_LOCK pl)
{
    if (InterlockedDecrement(&pl->IoCount) == 0)
        KeSetEvent(&pl->RemoveEvent, IO_NO_INCREMENT, FALSE);
}

std::vector<std::pair<const void*, unsigned>>::iterator heldOf(RemoveLockRec& r, const void* pvTag)
{
    return std::find_if(r.held.begin(), r.held.end(), [pvTag](const auto& h) { return h.first == pvTag; });
}

bool releasedLately(const RemoveLockRec& r, const void* pvTag)
{
    auto itEnd = r.released.begin() + std::min(r.iReleased, r.released.size());
    return std::find(r.released.begin(), itEnd, pvTag) != itEnd;
}

// Takes one hold of the tag off the lock's record; false (listed) when the
// tag holds none.
bool releaseTag(const IO_REMOVE_LOCK* pl, const void* pvTag, const char* what)
{
    State& s = cur();
    std::string sgProblem;
    {
        std::lock_guard<std::mutex> lk(s.rmlMtx);
        auto itLock = s.removeLocks.find(pl);
        if (itLock == s.removeLocks.end()) {
            sgProblem = std::string(what) + " of a lock not initialized, tag " + tagText(pvTag);
        } else {
            RemoveLockRec& r = itLock->second;
            auto it = heldOf(r, pvTag);
            if (it != r.held.end()) {
                if (--it->second == 0) {
                    *it = r.held.back();
                    r.held.pop_back();
                    r.released[r.iReleased++ % r.released.size()] = pvTag;
                }
                return true;
            }
            sgProblem = std::string(what) + " of tag " + tagText(pvTag) +
                        (releasedLately(r, pvTag) ? ", released already" : ", never acquired");
        }
    }
    problem(sgProblem);
    return false;
}

}  // namespace

namespace kstub::detail {

void forgetRemoveLocks(const void* lo, const void* hi)
{
    State& s = cur();
    std::lock_guard<std::mutex> lk(s.rmlMtx);
    s.removeLocks.erase(s.removeLocks.lower_bound(lo), s.removeLocks.lower_bound(hi));
}

}  // namespace kstub::detail

VOID IoInitializeRemoveLockEx(PIO_REMOVE_LOCK Lock, ULONG AllocateTag, ULONG, ULONG, ULONG RemlockSize)
{
    checkSize(RemlockSize, "IoInitializeRemoveLock");
    State& s = cur();
    bool fRemoved = false;
    {
        std::lock_guard<std::mutex> lk(s.rmlMtx);
        RemoveLockRec& r = s.removeLocks[Lock];
        fRemoved = r.fRemoved;
        r = RemoveLockRec{};
    }
    if (fRemoved)
        problem("IoInitializeRemoveLock of a lock already removed, tag " + formatString("0x%08X", AllocateTag));
    __atomic_store_n(&Lock->Removed, BOOLEAN(FALSE), __ATOMIC_SEQ_CST);
    __atomic_store_n(&Lock->IoCount, 1, __ATOMIC_SEQ_CST);
    KeInitializeEvent(&Lock->RemoveEvent, NotificationEvent, FALSE);
}

NTSTATUS IoAcquireRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, PCSTR, ULONG, ULONG RemlockSize)
{
    checkSize(RemlockSize, "IoAcquireRemoveLock");
    State& s = cur();
    bool fInitialized = false;
    {
        // The removal begins under the same lock: a tag is recorded only
        // for an acquire that succeeds.
        std::lock_guard<std::mutex> lk(s.rmlMtx);
        auto it = s.removeLocks.find(RemoveLock);
        LONG c = InterlockedIncrement(&RemoveLock->IoCount);
        bool fRemoved = isRemoved(RemoveLock);
        // Known to the kernel, and not cleared since (no holder, no removal).
        fInitialized = it != s.removeLocks.end() && (c != 1 || fRemoved);
        if (fInitialized && !fRemoved) {
            RemoveLockRec& r = it->second;
            auto itHeld = heldOf(r, Tag);
            if (itHeld != r.held.end())
                ++itHeld->second;
            else
                r.held.emplace_back(Tag, 1);
            return STATUS_SUCCESS;
        }
    }
    if (fInitialized) {
        leave(RemoveLock);
    } else {
        problem("IoAcquireRemoveLock of a lock not initialized");
        InterlockedDecrement(&RemoveLock->IoCount);
    }
    return STATUS_DELETE_PENDING;
}

VOID IoReleaseRemoveLockEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize)
{
    checkSize(RemlockSize, "IoReleaseRemoveLock");
    if (releaseTag(RemoveLock, Tag, "IoReleaseRemoveLock"))
        leave(RemoveLock);
}

VOID IoReleaseRemoveLockAndWaitEx(PIO_REMOVE_LOCK RemoveLock, PVOID Tag, ULONG RemlockSize)
{
    checkSize(RemlockSize, "IoReleaseRemoveLockAndWait");
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        fatal("IoReleaseRemoveLockAndWait above PASSIVE_LEVEL");
    State& s = cur();
    {
        std::lock_guard<std::mutex> lk(s.rmlMtx);
        if (__atomic_exchange_n(&RemoveLock->Removed, BOOLEAN(TRUE), __ATOMIC_SEQ_CST)) {
            problem("IoReleaseRemoveLockAndWait of a lock whose removal has begun already");
            return;
        }
        auto it = s.removeLocks.find(RemoveLock);
        if (it != s.removeLocks.end())
            it->second.fRemoved = true;
    }
    // The caller's own hold, then the one the lock keeps until now.
    if (releaseTag(RemoveLock, Tag, "IoReleaseRemoveLockAndWait"))
        InterlockedDecrement(&RemoveLock->IoCount);
    if (InterlockedDecrement(&RemoveLock->IoCount) > 0)
        KeWaitForSingleObject(&RemoveLock->RemoveEvent, Executive, KernelMode, FALSE, nullptr);
}
