// A board's removal while a request that pends is still to be completed:
// the manager's plain removal with a handle opened after it counted none.
// A PCI request that waits (a get with nothing queued, a put without a free
// down buffer, an exchange waiting for its answer) is cancelled by the
// kernel or given up by its caller, and its cancel routine is held at each
// point of its road; the removal waits until the routine has completed the
// request and let the board go. A USB get waiting for data (given up by its
// caller or not, which changes nothing: it has no cancel routine) and a
// read held after its print keep the board the same way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pci_support.h"
#include "qirc.h"
#include "wmusb.h"

namespace {

using drvtest::AsyncIoctl;
using drvtest::Bufs;
using drvtest::PointHold;
using drvtest::RemovalAfterCount;
using kvtest::JoiningThread;

enum class Kind { Get, Put, Xch };
enum class Giver { Kernel, Caller };  // IoCancelIrp, or the caller's cancel of its handle

struct CancelRace {
    Kind eKind;
    Giver eGiver;
    WmPoint ePoint;  // where the cancel routine is held while the removal comes
};

std::string nameOf(const CancelRace& c)
{
    static const char* const mpszKind[] = {"Get", "Put", "Xch"};
    std::string sgPoint = c.ePoint == eWmPointBusCancel         ? "BeforeItSynchronizes"
                          : c.ePoint == eWmPointBusCancelLogged ? "BetweenItsLogAndItsCompletion"
                                                                : "AfterItsCompletion";
    return std::string(mpszKind[static_cast<int>(c.eKind)]) +
           (c.eGiver == Giver::Kernel ? "CancelledByTheKernel" : "GivenUpByItsCaller") + sgPoint;
}

void PrintTo(const CancelRace& c, std::ostream* pos)
{
    *pos << nameOf(c);
}

std::vector<CancelRace> cancelRaces()
{
    std::vector<CancelRace> r;
    for (Kind e : {Kind::Get, Kind::Put, Kind::Xch})
        for (Giver g : {Giver::Kernel, Giver::Caller})
            for (WmPoint p : {eWmPointBusCancel, eWmPointBusCancelLogged, eWmPointBusCancelled})
                r.push_back(CancelRace{e, g, p});
    return r;
}

class PciCancelRemovalTest : public drvtest::PciTest, public ::testing::WithParamInterface<CancelRace> {
protected:
    // Makes a request of the kind wait on channel 0: a put finds every down
    // buffer held by a load, an exchange waits for the timer step that
    // answers it, a get finds nothing queued.
    std::unique_ptr<AsyncIoctl> pend(Kind e, HANDLE h)
    {
        if (e == Kind::Put) {
            for (uint32_t i = 0; i < 4; ++i) {
                drvtest::PioRead r(i);
                EXPECT_EQ(ioctl(h, IOCTL_YEK_PUT, _bLoads.put(&r, sizeof r)), STATUS_SUCCESS) << i;
            }
            drvtest::PioRead r(4);
            _b.put(&r, sizeof r);
            return std::make_unique<AsyncIoctl>(h, IOCTL_YEK_PUT, &_b.ioc);
        }
        if (e == Kind::Xch) {
            drvtest::PioWait w(1000);
            _b.xch(&w, sizeof w);
            return std::make_unique<AsyncIoctl>(h, IOCTL_YEK_XCH, &_b.ioc);
        }
        return pendGet(h, _b);
    }

    Bufs _bLoads;
    Bufs _b;
};

TEST_P(PciCancelRemovalTest, TheRemovalWaitsUntilTheCancelRoutineHasLetTheBoardGo)
{
    const CancelRace& c = GetParam();
    plugAndLoad();
    Card* pca = card();
    RemovalAfterCount removal(k(), pdev->pdo());
    ASSERT_TRUE(removal.isCounted());
    HANDLE h = openOk();
    std::unique_ptr<AsyncIoctl> req = pend(c.eKind, h);
    ASSERT_TRUE(req && waitPended(1));
    PIRP pIrp = card()->_mpChan[0].pIrp();
    ASSERT_NE(pIrp, nullptr);
    PointHold hold(c.ePoint);
    JoiningThread tCancel(
        [&] {
            if (c.eGiver == Giver::Kernel)
                IoCancelIrp(pIrp);
            else
                kstub::io::cancel(h);
        },
        [&] { hold.release(); });
    ASSERT_TRUE(hold.waitHeld());
    // The line comes before the completion, which may let the handle close
    // and the board go.
    bool fLogged = c.ePoint != eWmPointBusCancel;
    EXPECT_EQ(logHas("completed=1"), fLogged);
    if (c.ePoint == eWmPointBusCancelled) {
        EXPECT_EQ(req->result(), STATUS_CANCELLED) << "completed at the point";
    }
    removal.go();
    EXPECT_TRUE(removal.waitsFor(pca->_rml)) << "the board was removed while its cancel routine ran";
    EXPECT_NE(fdo(), nullptr);
    hold.release();
    tCancel.join();
    // Before it synchronized, the removal's stop ended the request first.
    EXPECT_EQ(req->result(), c.ePoint == eWmPointBusCancel ? STATUS_DEVICE_NOT_CONNECTED : STATUS_CANCELLED);
    EXPECT_EQ(removal.result(), STATUS_SUCCESS);
    EXPECT_EQ(fdo(), nullptr) << "removed";
    EXPECT_EQ(log().count("completed=1"), 1u);
    EXPECT_TRUE(k().problems().empty()) << ::testing::PrintToString(k().problems());
}

INSTANTIATE_TEST_SUITE_P(Cases, PciCancelRemovalTest, ::testing::ValuesIn(cancelRaces()),
                         [](const ::testing::TestParamInfo<CancelRace>& i) { return nameOf(i.param); });

// A get waiting for data at the bus while the removal comes: the removal's
// deconfigure ends its transfer, and the get with it as a request of a
// removed board (as a PCI request the removal's stop ends); the removal
// waits until the get is completed. A caller that gave the get up changes
// nothing.
class UsbPendingRemovalTest : public drvtest::DriverTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UsbPendingRemovalTest, TheRemovalWaitsForAGetWaitingForData)
{
    const bool fGivenUp = GetParam();
    plugAndLoad();
    Card* pca = static_cast<Card*>(fdo()->DeviceExtension);
    RemovalAfterCount removal(k(), pdev->pdo());
    ASSERT_TRUE(removal.isCounted());
    HANDLE h = openOk();
    Bufs b;
    AsyncIoctl get(h, IOCTL_YEK_GET, &b.get(), cbYekIoc, [this] { pdev->surpriseRemove(); });
    ASSERT_TRUE(kvtest::eventually([this] { return pdev->pendingIn() == 1; })) << "the get waits for data";
    if (fGivenUp) {
        EXPECT_EQ(kstub::io::cancel(h), STATUS_SUCCESS);
        EXPECT_EQ(pdev->pendingIn(), 1u) << "no cancel routine ends it";
        EXPECT_FALSE(get.isDone());
    }
    PointHold hold(eWmPointIoctlFinished);
    removal.go();
    ASSERT_TRUE(hold.waitHeld()) << "the removal's stop ended the transfer";
    EXPECT_TRUE(removal.waitsFor(pca->_rml)) << "the board was removed while its get was not completed";
    EXPECT_NE(fdo(), nullptr);
    hold.release();
    EXPECT_EQ(get.result(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(removal.result(), STATUS_SUCCESS);
    EXPECT_EQ(fdo(), nullptr) << "removed";
    EXPECT_TRUE(k().problems().empty()) << ::testing::PrintToString(k().problems());
}

INSTANTIATE_TEST_SUITE_P(Cases, UsbPendingRemovalTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "GivenUpByItsCaller" : "Waiting");
                         });

// A read held once it has printed the board's part of its text, while the
// removal comes: the removal waits until the read is completed, on either
// board.
template <class Base>
class ReadRemovalTest : public Base {
protected:
    void run(const std::string& sgRest)
    {
        Card* pca = static_cast<Card*>(this->fdo()->DeviceExtension);
        RemovalAfterCount removal(this->k(), this->pdev->pdo());
        ASSERT_TRUE(removal.isCounted());
        HANDLE h = this->openOk(sgRest);
        PointHold hold(eWmPointReadPrinted);
        char mpch[cbYekReadMin] = {};
        ULONG_PTR cb = 0;
        NTSTATUS st = STATUS_PENDING;
        JoiningThread tRead([&] { st = kstub::io::read(h, mpch, sizeof mpch, &cb); }, [&] { hold.release(); });
        ASSERT_TRUE(hold.waitHeld());
        removal.go();
        EXPECT_TRUE(removal.waitsFor(pca->_rml)) << "the board was removed while a read used it";
        EXPECT_NE(this->fdo(), nullptr);
        hold.release();
        tRead.join();
        EXPECT_EQ(st, STATUS_SUCCESS);
        EXPECT_NE(std::string(mpch, cb).find(" id="), std::string::npos) << std::string(mpch, cb);
        EXPECT_EQ(removal.result(), STATUS_SUCCESS);
        EXPECT_EQ(this->fdo(), nullptr) << "removed";
        EXPECT_TRUE(this->k().problems().empty()) << ::testing::PrintToString(this->k().problems());
    }
};

class UsbReadRemovalTest : public ReadRemovalTest<drvtest::DriverTest> {};

TEST_F(UsbReadRemovalTest, TheRemovalWaitsForAReadAfterItsPrint)
{
    plugAndLoad();
    run("\\qir\\0");
}

class PciReadRemovalTest : public ReadRemovalTest<drvtest::PciTest> {};

TEST_F(PciReadRemovalTest, TheRemovalWaitsForAReadAfterItsPrint)
{
    plugAndLoad();
    run("\\pio\\0");
}

}  // namespace
