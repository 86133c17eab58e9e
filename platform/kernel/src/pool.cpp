// Non-paged pool with accounting and failure injection.
#include <cstdlib>
#include <sstream>

#include "state.h"

namespace kstub {
namespace detail {

namespace {

// A pool tag as its four characters, in memory order; '.' for one that
// does not print.
std::string tagText(ULONG t)
{
    std::string sg;
    for (int i = 0; i < 4; ++i) {
        char c = char((t >> (8 * i)) & 0xFF);
        sg += c < 0x20 || c > 0x7E ? '.' : c;
    }
    return sg;
}

}  // namespace

// Every call is counted in cAlloc, failed ones included. Only calls with fCanFail consult the
// injected faults. failNth counts down on each such call, so with failNth 3 the third one fails
// and the count then rests at 0, disarmed. A size fault keeps failing every request of that exact
// size until clearFaults.
void* poolAlloc(std::size_t cb, ULONG tag, bool fZero, bool fCanFail)
{
    State& s = cur();
    {
        std::lock_guard<std::mutex> lk(s.poolMtx);
        ++s.cAlloc;
        bool fFail = false;
        if (fCanFail && s.failNth > 0 && --s.failNth == 0)
            fFail = true;
        if (fCanFail && s.fFailSize && cb == s.cbFail)
            fFail = true;
        if (fFail) {
            ++s.cFail;
            return nullptr;
        }
    }
    // Rounds up to a multiple of 16, the alignment passed to aligned_alloc. For example, 20 bytes
    // become 32, and a zero-byte request gets 16, so it still yields a distinct block.
    std::size_t cbAlloc = (cb + 15) & ~std::size_t(15);
    if (cbAlloc == 0)
        cbAlloc = 16;
    void* p = std::aligned_alloc(16, cbAlloc);
    if (!p)
        fatal("out of memory");
    // Blocks not asked to be zeroed are filled with 0xA5, padding included, so reads of memory
    // never written show a fixed pattern.
    std::memset(p, fZero ? 0 : 0xA5, cbAlloc);
    std::lock_guard<std::mutex> lk(s.poolMtx);
    // The map keeps the size asked for, not the rounded one; poolFree and outstandingBytes both
    // use it.
    s.blocks[p] = {cb, tag};
    return p;
}

// A null pointer, or one not in the map, ends the run. A tag mismatch is only listed, and the
// block is freed anyway.
void poolFree(void* p, const ULONG* pTag)
{
    if (!p)
        fatal("ExFreePool of a null pointer");
    State& s = cur();
    std::size_t cb = 0;
    ULONG tag = 0;
    {
        std::lock_guard<std::mutex> lk(s.poolMtx);
        auto it = s.blocks.find(p);
        if (it == s.blocks.end())
            fatal("ExFreePool of a block that is not allocated (freed twice, or never allocated)");
        cb = it->second.first;
        tag = it->second.second;
        s.blocks.erase(it);
    }
    if (pTag && *pTag != tag)
        problem("ExFreePoolWithTag of a block allocated with tag '" + tagText(tag) + "', freed with tag '" +
                tagText(*pTag) + "'");
    // Remove locks initialized inside this block stop being tracked, so a later block at the same
    // address starts with no stale record.
    forgetRemoveLocks(p, static_cast<char*>(p) + cb);
    std::free(p);
}

}  // namespace detail

using namespace detail;

std::size_t Pool::outstanding() const
{
    std::lock_guard<std::mutex> lk(_s.poolMtx);
    return _s.blocks.size();
}

std::size_t Pool::outstandingBytes() const
{
    std::lock_guard<std::mutex> lk(_s.poolMtx);
    std::size_t cb = 0;
    for (const auto& b : _s.blocks)
        cb += b.second.first;
    return cb;
}

// Includes the requests that failed by injection.
std::size_t Pool::allocations() const
{
    std::lock_guard<std::mutex> lk(_s.poolMtx);
    return _s.cAlloc;
}

std::size_t Pool::failures() const
{
    std::lock_guard<std::mutex> lk(_s.poolMtx);
    return _s.cFail;
}

std::size_t Pool::executableAllocations() const
{
    std::lock_guard<std::mutex> lk(_s.poolMtx);
    return _s.cExecutable;
}

// Zero disarms the countdown.
void Pool::failNth(unsigned n)
{
    std::lock_guard<std::mutex> lk(_s.poolMtx);
    _s.failNth = n;
}

void Pool::failSize(std::size_t cb)
{
    std::lock_guard<std::mutex> lk(_s.poolMtx);
    _s.fFailSize = true;
    _s.cbFail = cb;
}

void Pool::clearFaults()
{
    std::lock_guard<std::mutex> lk(_s.poolMtx);
    _s.failNth = 0;
    _s.fFailSize = false;
}

// One line per live block, in the map's address order.
std::string Pool::describeOutstanding() const
{
    std::lock_guard<std::mutex> lk(_s.poolMtx);
    std::ostringstream os;
    for (const auto& b : _s.blocks)
        os << "'" << tagText(b.second.second) << "' " << b.second.first << " bytes\n";
    return os.str();
}

}  // namespace kstub

using namespace kstub::detail;

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    // Only NonPagedPool requests are counted, before the allocation, so one that then fails by
    // injection still counts; these blocks are not zeroed.
    if (PoolType == NonPagedPool) {
        State& s = cur();
        std::lock_guard<std::mutex> lk(s.poolMtx);
        ++s.cExecutable;
    }
    return poolAlloc(NumberOfBytes, Tag, false);
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes)
{
    return ExAllocatePoolWithTag(PoolType, NumberOfBytes, 0x656E6F4E);  // 'None'
}

PVOID ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag)
{
    return poolAlloc(NumberOfBytes, Tag, (Flags & POOL_FLAG_UNINITIALIZED) == 0);
}

VOID ExFreePool(PVOID P) { poolFree(P); }

VOID ExFreePoolWithTag(PVOID P, ULONG Tag) { poolFree(P, &Tag); }
