// The request blocks the USB board sends: the platform's build macros set the
// named fields only, so the driver clears each block first. Every block of a
// board's life (start, downloads, an exchange, the surprise removal's aborts
// and the removal's deconfigure) reaches the bus with its reserved members
// zero, though the stack the driver builds them on held a pattern and the
// bus wrote its own members into each block it took (a block built again
// without being cleared, as the start's configuration reads could be,
// carries them).
#include <gtest/gtest.h>

#include <set>

#include "drv_support.h"

namespace {

using drvtest::Bufs;
using drvtest::DriverTest;
using usbstub::UrbKind;

// Fills the stack below the caller with a pattern: a block the driver builds
// on this thread's stack afterwards starts from it, not from zeros.
__attribute__((noinline)) void paintStack()
{
    volatile unsigned char mpb[64 * 1024];
    for (auto& b : mpb)
        b = 0xA5;
}

class UrbTest : public DriverTest {};

TEST_F(UrbTest, EveryBlockReachesTheBusWithItsReservedMembersZero)
{
    plugAndAdd();
    paintStack();
    ASSERT_EQ(start(), STATUS_SUCCESS);  // descriptors, configuration, idle download
    paintStack();
    HANDLE h = openOk();  // operating download
    Bufs b;
    std::vector<char> w = drvtest::qirWrite(3, 0x1234);
    paintStack();
    ASSERT_EQ(ioctl(h, IOCTL_YEK_XCH, b.xch(w.data(), w.size())), STATUS_SUCCESS);
    paintStack();
    pdev->surpriseRemove();  // the pipes aborted
    paintStack();
    EXPECT_EQ(close(h), STATUS_SUCCESS);  // the removal: deconfigure
    std::vector<usbstub::UrbRecord> log = pdev->urbLog();
    ASSERT_EQ(log.size(), pdev->urbCount()) << "every block kept";
    std::set<UrbKind> kinds;
    for (size_t i = 0; i < log.size(); ++i) {
        kinds.insert(log[i].kind);
        EXPECT_EQ(log[i].reservedSet, "") << "block " << i << ", function 0x" << std::hex << log[i].function;
    }
    EXPECT_EQ(kinds, (std::set<UrbKind>{UrbKind::GetDescriptor, UrbKind::SelectConfiguration, UrbKind::Deconfigure,
                                        UrbKind::VendorOut, UrbKind::BulkOut, UrbKind::BulkIn, UrbKind::AbortPipe}));
}

}  // namespace
