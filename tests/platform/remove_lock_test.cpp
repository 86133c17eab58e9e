// Remove locks: the removal waits for every holder, and no acquire succeeds
// once it has begun; misuse is listed or stops the test.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "kv_eventually.h"
#include "kv_joining_thread.h"
#include "kv_kernel.h"

namespace {

// The tag every lock in this file is initialized with; the case that re-initializes a removed lock
// expects it back in its message, printed in hex.
const ULONG uTag = 0x74736574;  // 'test'

// Each test gets its own stub kernel and a lock initialized against it; the kernel lists misuse in
// k.problems(), which most tests expect to stay empty.
class RemoveLockTest : public ::testing::Test {
protected:
    // The body runs after k and lock are constructed, because members are built in declaration
    // order and k comes first, so the stub kernel exists when the lock is set up.
    RemoveLockTest() { IoInitializeRemoveLock(&lock, uTag, 0, 0); }

    // Every hold taken through this helper uses the null tag, so the tests count holds rather than
    // tell holders apart; each successful acquire needs one release.
    NTSTATUS acquire() { return IoAcquireRemoveLock(&lock, nullptr); }
    void release() { IoReleaseRemoveLock(&lock, nullptr); }
    // True once exactly one thread waits on the lock's RemoveEvent, which is where the tests
    // expect IoReleaseRemoveLockAndWait to block while other holds remain.
    bool removalWaits() const { return k.waitersOn(&lock.RemoveEvent) == 1; }

    kstub::Kernel k;
    IO_REMOVE_LOCK lock;
};

// Three holds: the removal gives back its own and waits; the main thread releases the other two
// one at a time and checks the removal only returns after the last.
TEST_F(RemoveLockTest, TheRemovalWaitsForEveryOtherHolderAndLetsNoNewOneIn)
{
    ASSERT_EQ(acquire(), STATUS_SUCCESS);  // the removal's own
    ASSERT_EQ(acquire(), STATUS_SUCCESS);
    ASSERT_EQ(acquire(), STATUS_SUCCESS);
    std::atomic<bool> fReturned{false};
    // The second function gives back the two holds the main thread keeps, for a test that ends
    // before join; without it the removal thread would wait for ever.
    kvtest::JoiningThread t(
        [&] {
            IoReleaseRemoveLockAndWait(&lock, nullptr);
            fReturned = true;
        },
        [&] {
            release();
            release();
        });
    // The condition also accepts a return, so a removal that wrongly goes on at once fails the
    // next check instead of timing out here.
    ASSERT_TRUE(kvtest::eventually([&] { return removalWaits() || fReturned; }));
    EXPECT_FALSE(fReturned) << "the removal went on while two held the lock";
    // A refused acquire takes no hold. With two holds left, this fails and the release below drops
    // the count to one; if the refused acquire had counted, the removal would still wait after
    // both releases.
    EXPECT_EQ(acquire(), STATUS_DELETE_PENDING);
    release();
    EXPECT_TRUE(removalWaits()) << "one holder is left";
    EXPECT_EQ(acquire(), STATUS_DELETE_PENDING);
    release();
    EXPECT_TRUE(kvtest::eventually([&] { return fReturned.load(); }));
    t.join();
    // After the removal has finished, the lock stays closed for good.
    EXPECT_EQ(acquire(), STATUS_DELETE_PENDING);
    EXPECT_TRUE(k.problems().empty()) << ::testing::PrintToString(k.problems());
}

// The acquire and release pair first shows the count back at zero. Then the removal's own hold is
// the only one, so the call returns on this thread; a wait here would hang the test.
TEST_F(RemoveLockTest, TheRemovalOfTheOnlyHolderGoesOnAtOnce)
{
    ASSERT_EQ(acquire(), STATUS_SUCCESS);
    release();
    ASSERT_EQ(acquire(), STATUS_SUCCESS);
    IoReleaseRemoveLockAndWait(&lock, nullptr);
    EXPECT_EQ(acquire(), STATUS_DELETE_PENDING);
    EXPECT_TRUE(k.problems().empty()) << ::testing::PrintToString(k.problems());
}

// The same tag held twice (a routine that passes its request down holds the
// lock with the request as its tag, and so does the request while it
// pends): each release takes one hold.
TEST_F(RemoveLockTest, ATagHeldTwiceIsReleasedTwice)
{
    // The variable's address serves as the tag, as a request's address would.
    int iIrp = 0;
    ASSERT_EQ(IoAcquireRemoveLock(&lock, &iIrp), STATUS_SUCCESS);
    ASSERT_EQ(IoAcquireRemoveLock(&lock, &iIrp), STATUS_SUCCESS);
    IoReleaseRemoveLock(&lock, &iIrp);
    // Now the tag holds once and the null tag once; the null hold is the one the removal gives
    // back.
    ASSERT_EQ(acquire(), STATUS_SUCCESS);  // the removal's own
    std::atomic<bool> fReturned{false};
    kvtest::JoiningThread t(
        [&] {
            IoReleaseRemoveLockAndWait(&lock, nullptr);
            fReturned = true;
        },
        [&] { IoReleaseRemoveLock(&lock, &iIrp); });
    ASSERT_TRUE(kvtest::eventually([&] { return removalWaits() || fReturned; }));
    EXPECT_FALSE(fReturned) << "the removal went on while the tag held the lock once more";
    // The last hold of the tag; only after it may the removal return.
    IoReleaseRemoveLock(&lock, &iIrp);
    EXPECT_TRUE(kvtest::eventually([&] { return fReturned.load(); }));
    t.join();
    EXPECT_TRUE(k.problems().empty()) << ::testing::PrintToString(k.problems());
}

// A removal whose caller holds no hold of its tag, beside another holder:
// listed at once with the tag, and the removal still waits for the holder.
TEST_F(RemoveLockTest, ARemovalWithoutItsOwnAcquireIsListedAtOnceAndStillWaits)
{
    // Two distinct addresses give two tags; iRemoval is never acquired, so the removal gives back
    // a hold it does not have.
    int iHolder = 0, iRemoval = 0;
    ASSERT_EQ(IoAcquireRemoveLock(&lock, &iHolder), STATUS_SUCCESS);
    std::atomic<bool> fReturned{false};
    kvtest::JoiningThread t(
        [&] {
            IoReleaseRemoveLockAndWait(&lock, &iRemoval);
            fReturned = true;
        },
        [&] { IoReleaseRemoveLock(&lock, &iHolder); });
    ASSERT_TRUE(kvtest::eventually([&] { return removalWaits() || fReturned; }));
    EXPECT_FALSE(fReturned) << "the removal went on while another held the lock";
    // The problem is already listed while the removal still waits, and its tag is formatted with
    // %p as the stub kernel formats it.
    EXPECT_EQ(k.problems(), std::vector<std::string>{"IoReleaseRemoveLockAndWait of tag " +
                                                     kstub::formatString("%p", &iRemoval) + ", never acquired"});
    IoReleaseRemoveLock(&lock, &iHolder);
    EXPECT_TRUE(kvtest::eventually([&] { return fReturned.load(); }));
    t.join();
}

// One case of the table: a name for SCOPED_TRACE, what to do to a freshly initialized lock, and
// the single problem line the kernel must list for it.
struct Misuse {
    const char* szName;
    std::function<void(PIO_REMOVE_LOCK)> fn;
    std::string sgProblem;
};

// Tags of the table's cases.
int g_iTagA = 0, g_iTagB = 0;

// The tags are formatted the same way the kernel formats them, so the expected strings match the
// listed ones character for character.
std::string tagA()
{
    return kstub::formatString("%p", &g_iTagA);
}

std::string tagB()
{
    return kstub::formatString("%p", &g_iTagB);
}

// Each is listed at once with its tag, while another tag holds the lock:
// the count alone would not show it.
TEST(RemoveLockMisuse, WhatTheKernelSurvivesIsListed)
{
    // In the cases with another tag holding, the total count never goes below zero, so only
    // per-tag bookkeeping can catch them.
    const std::vector<Misuse> cases = {
        {"a release without an acquire", [](PIO_REMOVE_LOCK pl) { IoReleaseRemoveLock(pl, nullptr); },
         "IoReleaseRemoveLock of tag " + kstub::formatString("%p", nullptr) + ", never acquired"},
        {"a release of a tag never acquired, another tag holding",
         [](PIO_REMOVE_LOCK pl) {
             // Tag A keeps the count at 1, so releasing B does not underflow it; B is caught only
             // because it was never acquired.
             IoAcquireRemoveLock(pl, &g_iTagA);
             IoReleaseRemoveLock(pl, &g_iTagB);
         },
         "IoReleaseRemoveLock of tag " + tagB() + ", never acquired"},
        {"a second release of a tag, another tag holding",
         [](PIO_REMOVE_LOCK pl) {
             // After A and B acquire, the count is 2; the first release of B leaves 1, and the
             // second still finds A holding, so only B's own record shows it was released already.
             IoAcquireRemoveLock(pl, &g_iTagA);
             IoAcquireRemoveLock(pl, &g_iTagB);
             IoReleaseRemoveLock(pl, &g_iTagB);
             IoReleaseRemoveLock(pl, &g_iTagB);
         },
         "IoReleaseRemoveLock of tag " + tagB() + ", released already"},
        {"a removal by a caller that does not hold the lock",
         [](PIO_REMOVE_LOCK pl) { IoReleaseRemoveLockAndWait(pl, &g_iTagA); },
         "IoReleaseRemoveLockAndWait of tag " + tagA() + ", never acquired"},
        {"a second removal",
         [](PIO_REMOVE_LOCK pl) {
             // The first removal gives back A's hold and returns at once, because no other holder
             // remains; the second finds the removal already begun.
             IoAcquireRemoveLock(pl, &g_iTagA);
             IoReleaseRemoveLockAndWait(pl, &g_iTagA);
             IoReleaseRemoveLockAndWait(pl, &g_iTagA);
         },
         "IoReleaseRemoveLockAndWait of a lock whose removal has begun already"},
        {"an initialization of a lock already removed",
         [](PIO_REMOVE_LOCK pl) {
             IoAcquireRemoveLock(pl, &g_iTagA);
             IoReleaseRemoveLockAndWait(pl, &g_iTagA);
             // Re-initializing a removed lock is listed with the tag it is given, 0x74736574.
             IoInitializeRemoveLock(pl, uTag, 0, 0);
         },
         "IoInitializeRemoveLock of a lock already removed, tag 0x74736574"},
        {"an acquire of a lock not initialized",
         [](PIO_REMOVE_LOCK pl) {
             *pl = IO_REMOVE_LOCK{};
             // The lock was overwritten with a value-initialized one just above, so the acquire
             // finds a lock that was never set up.
             IoAcquireRemoveLock(pl, nullptr);
         },
         "IoAcquireRemoveLock of a lock not initialized"},
    };
    // Each case gets its own kernel and lock, so a problem listed by one case cannot show up in
    // the next; the expectation asks for exactly one problem.
    for (const Misuse& c : cases) {
        SCOPED_TRACE(c.szName);
        kstub::Kernel k;
        IO_REMOVE_LOCK l;
        IoInitializeRemoveLock(&l, uTag, 0, 0);
        c.fn(&l);
        EXPECT_EQ(k.problems(), std::vector<std::string>{c.sgProblem});
    }
}

// EXPECT_DEATH runs each block in a child process and matches the message, so each block builds
// its own kernel and lock.
TEST(RemoveLockDeathTest, MisuseTheKernelStopsOnEndsTheTest)
{
    // Raising to DISPATCH_LEVEL just before the removal makes the wait illegal, and the kernel
    // stops there instead of listing it.
    EXPECT_DEATH(
        {
            kstub::Kernel k;
            IO_REMOVE_LOCK l;
            IoInitializeRemoveLock(&l, uTag, 0, 0);
            IoAcquireRemoveLock(&l, nullptr);
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            IoReleaseRemoveLockAndWait(&l, nullptr);
        },
        "IoReleaseRemoveLockAndWait above PASSIVE_LEVEL");
    // The Ex form is given a lock size one byte short of the structure, which the kernel refuses
    // by stopping.
    EXPECT_DEATH(
        {
            kstub::Kernel k;
            IO_REMOVE_LOCK l;
            IoInitializeRemoveLockEx(&l, uTag, 0, 0, sizeof l - 1);
        },
        "IoInitializeRemoveLock: a lock of");
}

}  // namespace
