// The Win32 stand-in's slim reader/writer lock (exclusive): a second thread
// waits while the lock is held and takes it when it is released; misuse ends
// the process. And the hook that holds a thread in GetTickCount.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "kv_clock.h"
#include "kv_eventually.h"
#include "kv_joining_thread.h"
#include "kv_win32_test.h"

namespace {

TEST(PlatformSrwLock, ASecondThreadWaitsUntilTheLockIsReleased)
{
    SRWLOCK srw = SRWLOCK_INIT;
    SRWLOCK srwOther = SRWLOCK_INIT;
    AcquireSRWLockExclusive(&srw);
    std::atomic<bool> fHeld{false};
    kvtest::JoiningThread t(
        [&] {
            // Another lock is free: taken at once.
            AcquireSRWLockExclusive(&srwOther);
            ReleaseSRWLockExclusive(&srwOther);
            AcquireSRWLockExclusive(&srw);
            fHeld = true;
            ReleaseSRWLockExclusive(&srw);
        },
        [&] { ReleaseSRWLockExclusive(&srw); });  // a test that returns early still holds it
    ASSERT_TRUE(kvtest::eventually([] { return kvwin32::srwWaiters() == 1; }));
    EXPECT_FALSE(fHeld);
    ReleaseSRWLockExclusive(&srw);
    t.join();
    EXPECT_TRUE(fHeld);
    EXPECT_EQ(kvwin32::srwWaiters(), 0u);
    // Free again.
    AcquireSRWLockExclusive(&srw);
    ReleaseSRWLockExclusive(&srw);
}

TEST(PlatformSrwLockDeathTest, MisuseEndsTheProcess)
{
    EXPECT_DEATH(
        {
            SRWLOCK srw = SRWLOCK_INIT;
            AcquireSRWLockExclusive(&srw);
            AcquireSRWLockExclusive(&srw);
        },
        "AcquireSRWLockExclusive: the thread holds the lock already");
    EXPECT_DEATH(
        {
            SRWLOCK srw = SRWLOCK_INIT;
            ReleaseSRWLockExclusive(&srw);
        },
        "ReleaseSRWLockExclusive: the lock is not held");
    EXPECT_DEATH(
        {
            SRWLOCK srw = SRWLOCK_INIT;
            std::thread t([&] { AcquireSRWLockExclusive(&srw); });
            t.join();
            ReleaseSRWLockExclusive(&srw);
        },
        "ReleaseSRWLockExclusive: another thread holds the lock");
}

TEST(PlatformTickHook, HoldsTheThreadThatAsksForTheTickCount)
{
    kvclock::ManualClock clock(4321);
    std::mutex mtx;
    std::condition_variable cv;
    bool fAt = false, fGo = false;
    // The hook goes before what it refers to, on every path.
    struct HookReset {
        ~HookReset() { kvwin32::setTickCountHook(nullptr); }
    } reset;
    kvwin32::setTickCountHook([&] {
        std::unique_lock<std::mutex> lk(mtx);
        fAt = true;
        cv.notify_all();
        cv.wait(lk, [&] { return fGo; });
    });
    auto release = [&] {
        std::lock_guard<std::mutex> lk(mtx);
        fGo = true;
        cv.notify_all();
    };
    std::atomic<DWORD> dwTick{0};
    kvtest::JoiningThread t([&] { dwTick = GetTickCount(); }, release);
    {
        std::unique_lock<std::mutex> lk(mtx);
        ASSERT_TRUE(cv.wait_for(lk, kvtest::kWaitBound, [&] { return fAt; }));
    }
    EXPECT_EQ(dwTick, 0u) << "held before the clock is read";
    EXPECT_EQ(GetTickCount64(), 4321u) << "GetTickCount64 passes no hook";
    release();
    t.join();
    EXPECT_EQ(dwTick, 4321u);
    kvwin32::setTickCountHook(nullptr);
    EXPECT_EQ(GetTickCount(), 4321u);
}

}  // namespace
