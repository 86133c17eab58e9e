// Pool accounting and injected failures: every leak check of later tests
// relies on these counts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kv_kernel.h"

namespace {

TEST(PlatformPool, CountsBlocksAndBytesUntilFreed)
{
    kstub::Kernel k;
    // Two live blocks of 100 and 20 bytes give 2 outstanding and 120 bytes. After a is freed, 1
    // block and 20 bytes remain. allocations() counts every allocation ever made, so it still
    // reads 2 once both are freed.
    void* a = ExAllocatePoolWithTag(NonPagedPool, 100, 0x74736554);
    void* b = ExAllocatePool2(POOL_FLAG_NON_PAGED, 20, 0x74736554);
    ASSERT_TRUE(a && b);
    // The block must come back on a 16-byte boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
    EXPECT_EQ(k.pool().outstanding(), 2u);
    EXPECT_EQ(k.pool().outstandingBytes(), 120u);
    EXPECT_EQ(static_cast<unsigned char*>(a)[99], 0xA5);  // never handed out zeroed
    EXPECT_EQ(static_cast<unsigned char*>(b)[19], 0);     // ExAllocatePool2 zeroes
    ExFreePool(a);
    EXPECT_EQ(k.pool().outstanding(), 1u);
    EXPECT_EQ(k.pool().outstandingBytes(), 20u);
    ExFreePoolWithTag(b, 0x74736554);
    EXPECT_EQ(k.pool().outstanding(), 0u);
    EXPECT_EQ(k.pool().allocations(), 2u);
}

// A block freed with a tag other than the one it was allocated with is
// listed (and freed); the same tag, or no tag, is fine.
TEST(PlatformPool, AFreeWithAnotherTagIsListed)
{
    kstub::Kernel k;
    void* a = ExAllocatePoolWithTag(NonPagedPoolNx, 8, 0x74736554);  // 'Test'
    void* b = ExAllocatePoolWithTag(NonPagedPoolNx, 8, 0x74736554);
    void* c = ExAllocatePoolWithTag(NonPagedPoolNx, 8, 0x74736554);
    ASSERT_TRUE(a && b && c);
    ExFreePoolWithTag(a, 0x74736554);
    // ExFreePool passes no tag, so there is nothing to compare: neither this free nor the matching
    // tagged one above lists a problem.
    ExFreePool(b);
    EXPECT_TRUE(k.problems().empty()) << ::testing::PrintToString(k.problems());
    // The mismatched free is listed but still releases the block, which is why outstanding reads
    // zero afterwards; the listed text shows both tags as four characters.
    ExFreePoolWithTag(c, 0x6E71766B);  // 'kvqn'
    EXPECT_EQ(k.problems(),
              std::vector<std::string>{"ExFreePoolWithTag of a block allocated with tag 'Test', freed with tag 'kvqn'"});
    EXPECT_EQ(k.pool().outstanding(), 0u);
}

TEST(PlatformPool, CountsAllocationsFromExecutablePool)
{
    kstub::Kernel k;
    struct Row {
        const char* szWhat;
        void* (*pfn)();
        std::size_t cExecutable;
    };
    // Only executable pool counts. NonPagedPoolNx and ExAllocatePool2 with POOL_FLAG_NON_PAGED add
    // nothing, while NonPagedPool adds one with or without a tag. Each row measures the change
    // around its own allocation, so earlier rows do not carry over.
    const Row mp[] = {
        {"non-paged, not executable", [] { return ExAllocatePoolWithTag(NonPagedPoolNx, 8, 0x74736554); }, 0},
        {"ExAllocatePool2", [] { return ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, 0x74736554); }, 0},
        {"non-paged, executable", [] { return ExAllocatePoolWithTag(NonPagedPool, 8, 0x74736554); }, 1},
        {"without a tag", [] { return ExAllocatePool(NonPagedPool, 8); }, 1},
    };
    for (const Row& r : mp) {
        std::size_t cBefore = k.pool().executableAllocations();
        void* p = r.pfn();
        ASSERT_NE(p, nullptr) << r.szWhat;
        EXPECT_EQ(k.pool().executableAllocations() - cBefore, r.cExecutable) << r.szWhat;
        ExFreePool(p);
    }
}

TEST(PlatformPool, FailsTheNthAllocationAndAllocationsOfOneSize)
{
    kstub::Kernel k;
    // failNth(2) fails only the second allocation after it: a succeeds, b is null, c succeeds
    // again.
    k.pool().failNth(2);
    void* a = ExAllocatePool(NonPagedPool, 8);
    void* b = ExAllocatePool(NonPagedPool, 8);
    void* c = ExAllocatePool(NonPagedPool, 8);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(c, nullptr);
    // Every request of exactly 64 bytes fails until clearFaults, however many are made, while 63
    // bytes still succeeds.
    k.pool().failSize(64);
    EXPECT_EQ(ExAllocatePool(NonPagedPool, 64), nullptr);
    EXPECT_EQ(ExAllocatePool(NonPagedPool, 64), nullptr);
    void* d = ExAllocatePool(NonPagedPool, 63);
    EXPECT_NE(d, nullptr);
    k.pool().clearFaults();
    void* e = ExAllocatePool(NonPagedPool, 64);
    EXPECT_NE(e, nullptr);
    // Three failures are b and the two 64-byte requests. Outstanding is 4 (a, c, d, e) because a
    // failed request holds no block.
    EXPECT_EQ(k.pool().failures(), 3u);
    EXPECT_EQ(k.pool().outstanding(), 4u);
    for (void* p : {a, c, d, e})
        ExFreePool(p);
    EXPECT_EQ(k.pool().outstanding(), 0u);
}

TEST(PlatformPool, StringConversionsAllocateFromThePool)
{
    kstub::Kernel k;
    ANSI_STRING as;
    RtlInitAnsiString(&as, "\\Device\\ZEDOZ_EVU_3");
    UNICODE_STRING us;
    // TRUE makes the conversion allocate the buffer from the pool, which is why one block stays
    // outstanding until RtlFreeUnicodeString.
    ASSERT_EQ(RtlAnsiStringToUnicodeString(&us, &as, TRUE), STATUS_SUCCESS);
    // Length is in bytes, two per UTF-16 unit, so 19 characters give 38.
    EXPECT_EQ(us.Length, 2 * 19);
    EXPECT_EQ(std::u16string(us.Buffer), u"\\Device\\ZEDOZ_EVU_3");
    EXPECT_EQ(k.pool().outstanding(), 1u);
    RtlFreeUnicodeString(&us);
    EXPECT_EQ(k.pool().outstanding(), 0u);
    k.pool().failNth(1);
    // With its only allocation failed, the conversion returns STATUS_NO_MEMORY and leaves nothing
    // outstanding.
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&us, &as, TRUE), STATUS_NO_MEMORY);
    EXPECT_EQ(k.pool().outstanding(), 0u);
}

TEST(PlatformPoolDeathTest, DoubleAndUnknownFreesStopTheTest)
{
    // Each case builds its own Kernel inside EXPECT_DEATH, so the process that stops is the child.
    // A second free of the same pointer must stop with text containing "freed twice". A stack
    // address the pool never handed out must stop with "not allocated".
    EXPECT_DEATH(
        {
            kstub::Kernel k;
            void* p = ExAllocatePool(NonPagedPool, 4);
            ExFreePool(p);
            ExFreePool(p);
        },
        "freed twice");
    EXPECT_DEATH(
        {
            kstub::Kernel k;
            int x = 0;
            ExFreePool(&x);
        },
        "not allocated");
}

}  // namespace
