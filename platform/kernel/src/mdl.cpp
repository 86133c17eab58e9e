// Memory descriptor lists and the probe of user addresses.
#include "state.h"

using namespace kstub;
using namespace kstub::detail;

namespace {

// Ranges are half-open, from lo up to but not including hi, and a match needs at least one shared
// byte. For example, with the range {0x1000, 0x2000}, the query 0x1FFF..0x2001 overlaps it, while
// 0x2000..0x3000 does not.
bool overlaps(const std::vector<Range>& v, uintptr_t lo, uintptr_t hi)
{
    for (const Range& r : v)
        if (lo < r.hi && r.lo < hi)
            return true;
    return false;
}

// The refusal is counted under memMtx, the lock that Memory::refusals reads, and that lock is let
// go before the throw. The KvSehException then carries STATUS_ACCESS_VIOLATION to the caller's
// handler.
[[noreturn]] void refuse(State& s)
{
    {
        std::lock_guard<std::mutex> lk(s.memMtx);
        ++s.cRefused;
    }
    throw KvSehException{STATUS_ACCESS_VIOLATION};
}

}  // namespace

// When the AllocateMdl fault is taken, the result is nullptr. Every MDL that is made goes into
// s.mdls, so IoFreeMdl can tell whether it owns one.
PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN,
                   struct _IRP* Irp)
{
    if (takeFault(Fault::AllocateMdl))
        return nullptr;
    State& s = cur();
    auto* pm = new MDL{};
    uintptr_t va = reinterpret_cast<uintptr_t>(VirtualAddress);
    pm->Size = sizeof(MDL);
    // The address is split into its page and an offset. With a PAGE_SIZE of 0x1000, va 0x12345
    // gives StartVa 0x12000 and ByteOffset 0x345.
    pm->StartVa = reinterpret_cast<PVOID>(va & ~uintptr_t(PAGE_SIZE - 1));
    pm->ByteOffset = ULONG(va & (PAGE_SIZE - 1));
    pm->ByteCount = Length;
    {
        std::lock_guard<std::mutex> lk(s.objMtx);
        s.mdls.insert(pm);
    }
    if (Irp) {
        // A secondary buffer is appended at the end of the IRP's existing chain. A primary one
        // replaces MdlAddress. A secondary buffer passed while MdlAddress is null is linked
        // nowhere.
        if (SecondaryBuffer && Irp->MdlAddress) {
            PMDL p = Irp->MdlAddress;
            while (p->Next)
                p = p->Next;
            p->Next = pm;
        } else if (!SecondaryBuffer) {
            Irp->MdlAddress = pm;
        }
    }
    return pm;
}

VOID IoFreeMdl(PMDL Mdl)
{
    State& s = cur();
    {
        std::lock_guard<std::mutex> lk(s.objMtx);
        // erase returns 0 for a pointer that is not in the set, which is how a second free is
        // caught.
        if (s.mdls.erase(Mdl) == 0)
            fatal("IoFreeMdl of an MDL that is not allocated (freed twice?)");
    }
    if (Mdl->MdlFlags & MDL_PAGES_LOCKED)
        fatal("IoFreeMdl of an MDL whose pages are still locked (MmUnlockPages missing)");
    delete Mdl;
}

VOID MmProbeAndLockPages(PMDL Mdl, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation)
{
    State& s = cur();
    {
        std::lock_guard<std::mutex> lk(s.memMtx);
        // Every call is counted, including probes that are refused later.
        ++s.cProbe;
    }
    if (Mdl->MdlFlags & MDL_PAGES_LOCKED)
        fatal("MmProbeAndLockPages of an MDL whose pages are locked already");
    if (takeFault(Fault::ProbeAndLockPages))
        refuse(s);
    uintptr_t lo = reinterpret_cast<uintptr_t>(MmGetMdlVirtualAddress(Mdl));
    uintptr_t cb = Mdl->ByteCount;
    // hi is exclusive. With lo 0x10000 and ByteCount 0x200, hi is 0x10200. A range that runs past
    // the top of the address space wraps, so hi comes out below lo.
    uintptr_t hi = lo + cb;
    // IoWriteAccess and IoModifyAccess both count as writes, and only writes are checked against
    // the read-only ranges.
    bool fWrite = Operation != IoReadAccess;
    // A zero ByteCount skips every check and only sets the locked flag.
    if (cb != 0) {
        if (hi < lo)
            refuse(s);  // the range wraps
        if (AccessMode == UserMode && (lo < kLowestUserAddress || hi > kUserProbeAddress))
            refuse(s);
        if (lo < kLowestUserAddress)
            refuse(s);  // the null page region is never valid
        if (AccessMode == KernelMode && lo >= kKernelHalfStart) {
            // No memory of this process lies in the kernel half (the
            // kernel's is the process's own): the address came from a
            // caller, whose buffer a probe on Windows must check in UserMode.
            problem(formatString("a probe in KernelMode of the kernel-half address 0x%llX (%lu bytes): an address "
                                 "a caller handed in, probed as the kernel's own",
                                 static_cast<unsigned long long>(lo), static_cast<unsigned long>(cb)));
            refuse(s);
        }
        {
            std::lock_guard<std::mutex> lk(s.memMtx);
            // This path throws directly instead of calling refuse, because memMtx is already held
            // here. refuse would lock the non-recursive mutex a second time.
            if (overlaps(s.forbidden, lo, hi) || (fWrite && overlaps(s.readOnly, lo, hi))) {
                ++s.cRefused;
                throw KvSehException{STATUS_ACCESS_VIOLATION};
            }
        }
        if (!userPagesAccessible(lo, hi, fWrite))
            refuse(s);
    }
    // The flag is set only once every check has passed. After a refused probe it stays clear, so a
    // later MmUnlockPages on that MDL is fatal.
    Mdl->MdlFlags |= MDL_PAGES_LOCKED;
}

VOID MmUnlockPages(PMDL Mdl)
{
    if (!(Mdl->MdlFlags & MDL_PAGES_LOCKED))
        fatal("MmUnlockPages of an MDL whose pages are not locked");
    // The mapping flag and address are cleared together with the lock, so a system mapping never
    // outlives it.
    Mdl->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA);
    Mdl->MappedSystemVa = nullptr;
}

VOID MmBuildMdlForNonPagedPool(PMDL Mdl)
{
    // A nonpaged-pool source stands in for a lock when the MDL is mapped. Its system address is
    // the buffer address, which is StartVa plus ByteOffset.
    Mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
    Mdl->MappedSystemVa = MmGetMdlVirtualAddress(Mdl);
}

PVOID MmMapLockedPagesSpecifyCache(PMDL Mdl, KPROCESSOR_MODE, MEMORY_CACHING_TYPE, PVOID, ULONG,
                                   ULONG Priority)
{
    if (!(Mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL)))
        fatal("MmMapLockedPagesSpecifyCache of an MDL whose pages are not locked");
    // The executable mapping is counted and reported before the fault check, so it is counted even
    // when the fault makes the call return nullptr.
    if (!(Priority & MdlMappingNoExecute)) {
        State& s = cur();
        {
            std::lock_guard<std::mutex> lk(s.memMtx);
            ++s.cExecutableMappings;
        }
        problem(formatString("an executable mapping of locked pages: MmMapLockedPagesSpecifyCache with "
                             "the page priority 0x%X, without MdlMappingNoExecute",
                             unsigned(Priority)));
    }
    if (takeFault(Fault::MapLockedPages))
        return nullptr;
    // The system address of a user buffer is the buffer itself: one process
    // holds both halves here.
    Mdl->MappedSystemVa = MmGetMdlVirtualAddress(Mdl);
    Mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    return Mdl->MappedSystemVa;
}

VOID MmUnmapLockedPages(PVOID, PMDL Mdl)
{
    // The base-address argument is ignored, and MDL_PAGES_LOCKED is left as it is.
    Mdl->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
    Mdl->MappedSystemVa = nullptr;
}

namespace kstub {

// Each call adds one range, from p up to p plus cb, on which every probe is refused. readOnly adds
// ranges on which only write probes are refused. Both lists grow until clear() empties them.
void Memory::forbid(const void* p, std::size_t cb)
{
    std::lock_guard<std::mutex> lk(_s.memMtx);
    uintptr_t lo = reinterpret_cast<uintptr_t>(p);
    _s.forbidden.push_back(detail::Range{lo, lo + cb});
}

void Memory::readOnly(const void* p, std::size_t cb)
{
    std::lock_guard<std::mutex> lk(_s.memMtx);
    uintptr_t lo = reinterpret_cast<uintptr_t>(p);
    _s.readOnly.push_back(detail::Range{lo, lo + cb});
}

void Memory::clear()
{
    std::lock_guard<std::mutex> lk(_s.memMtx);
    // Only the range lists are emptied. The probe, refusal and mapping counters keep their values.
    _s.forbidden.clear();
    _s.readOnly.clear();
}

std::size_t Memory::probes() const
{
    std::lock_guard<std::mutex> lk(_s.memMtx);
    return _s.cProbe;
}

std::size_t Memory::refusals() const
{
    std::lock_guard<std::mutex> lk(_s.memMtx);
    return _s.cRefused;
}

std::size_t Memory::executableMappings() const
{
    std::lock_guard<std::mutex> lk(_s.memMtx);
    return _s.cExecutableMappings;
}

std::size_t Memory::systemCalls() const
{
    // This atomic is read without memMtx. Relaxed order gives the count alone, with no ordering
    // against other state.
    return detail::g_cUserMemoryCalls.load(std::memory_order_relaxed);
}

bool Memory::reachableWithoutTouch(const void* p, std::size_t cb, bool fWrite)
{
    uintptr_t lo = reinterpret_cast<uintptr_t>(p);
    // A wrapping range fails here without a call. A zero cb passes the first test and asks about
    // an empty range. The fourth argument is false, a value the probe's three-argument call leaves
    // at its default.
    return lo + cb >= lo && detail::userPagesAccessible(lo, lo + cb, fWrite, false);
}

}  // namespace kstub
