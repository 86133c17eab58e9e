// Knobs of the Win32 stand-in for tests. The clock has its own header,
// kv_clock.h.
#pragma once

#include <cstddef>
#include <functional>

#ifdef KERNEL32_EXPORTS
#define KV_W32TEST_API __attribute__((visibility("default")))
#else
#define KV_W32TEST_API
#endif

namespace kvwin32 {

// _kbhit returns v from now on (0: no key waits).
KV_W32TEST_API void setKbhit(int v);
// _kbhit returns 0 for the next n calls and 1 from then on.
KV_W32TEST_API void setKbhitAfter(unsigned n);

// Calls f (empty: nothing) on every thread that calls GetTickCount, before
// the clock is read; f may hold that thread until the test lets it go on.
KV_W32TEST_API void setTickCountHook(std::function<void()> f);
// The threads waiting now in AcquireSRWLockExclusive for a lock another
// thread holds, over all locks: a test sees another thread wait there.
KV_W32TEST_API std::size_t srwWaiters();

}  // namespace kvwin32
