// Slim reader/writer locks, exclusive only: the owner of each lock that is
// held, kept by the lock's address; the lock's own field stays untouched.
#include <windows.h>

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "kv_kernel.h"
#include "kv_win32_test.h"

namespace {

struct Locks {
    std::mutex mtx;
    std::condition_variable cv;
    std::map<const void*, std::thread::id> mpOwner;  // the locks held
    std::size_t cWaiting = 0;
};

Locks& locks()
{
    static Locks* p = new Locks;  // outlives every static object that locks
    return *p;
}

}  // namespace

void WINAPI AcquireSRWLockExclusive(PSRWLOCK SRWLock)
{
    Locks& l = locks();
    std::unique_lock<std::mutex> lk(l.mtx);
    auto it = l.mpOwner.find(SRWLock);
    if (it != l.mpOwner.end() && it->second == std::this_thread::get_id())
        kstub::fatal("AcquireSRWLockExclusive: the thread holds the lock already and would wait for itself");
    ++l.cWaiting;
    l.cv.wait(lk, [&] { return l.mpOwner.count(SRWLock) == 0; });
    --l.cWaiting;
    l.mpOwner[SRWLock] = std::this_thread::get_id();
}

void WINAPI ReleaseSRWLockExclusive(PSRWLOCK SRWLock)
{
    Locks& l = locks();
    std::lock_guard<std::mutex> lk(l.mtx);
    auto it = l.mpOwner.find(SRWLock);
    if (it == l.mpOwner.end())
        kstub::fatal("ReleaseSRWLockExclusive: the lock is not held");
    if (it->second != std::this_thread::get_id())
        kstub::fatal("ReleaseSRWLockExclusive: another thread holds the lock");
    l.mpOwner.erase(it);
    l.cv.notify_all();
}

namespace kvwin32 {

std::size_t srwWaiters()
{
    Locks& l = locks();
    std::lock_guard<std::mutex> lk(l.mtx);
    return l.cWaiting;
}

}  // namespace kvwin32
