// A board unplugged on another thread while a plug-and-play request is
// inside its stack, held at a named point of the driver: a first start, a
// restart and a restart that fails, at each point of either board's start,
// and every other request that can be inside the stack (query stop, stop,
// query remove, surprise removal, the removal after the last close, one the
// driver passes down), with a get waiting on an open handle beside them
// (and, for the starts, also without any handle). The manager takes one
// request at a time for a device: the unplug waits until the held request
// has returned, but the bus has lost the board at once, so every transfer
// the held request makes once it goes on fails (a start's or a removal's
// request blocks, a start's port reads). No fault, no hang, every request
// ends, and the board is removed and deleted once its last handle is closed.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "pci_support.h"
#include "qirc.h"
#include "wmusb.h"

namespace {

using drvtest::AsyncIoctl;
using drvtest::Bufs;
using drvtest::PointHold;
using kvtest::JoiningThread;

enum class Road { FirstStart, Restart, FailingRestart, QueryStop, Stop, QueryRemove, SurpriseRemoval, Removal, Other };

struct UnplugRace {
    Road eRoad;
    WmPoint ePoint;  // where the request is held while the unplug comes
    int cPass;       // passes of the point let through first
    bool fHandle;    // a handle open with a get waiting
};

std::string nameOf(const UnplugRace& c)
{
    static const char* const mpszRoad[] = {"FirstStart",  "Restart",         "FailingRestart",
                                           "QueryStop",   "Stop",            "QueryRemove",
                                           "SurpriseRemoval", "RemovalAfterTheLastClose", "PassedDown"};
    std::string sgPoint;
    switch (c.ePoint) {
    case eWmPointUsbSelectConfiguration: sgPoint = "BeforeSelectConfiguration"; break;
    case eWmPointUsbIdleDownload: sgPoint = "BeforeIdleDownload"; break;
    case eWmPointUsbDownload: sgPoint = "InsideIdleDownload"; break;
    case eWmPointBusStart: sgPoint = "AtItsBeginning"; break;
    case eWmPointBusBound: sgPoint = "OnceBound"; break;
    default: break;
    }
    return std::string(mpszRoad[static_cast<int>(c.eRoad)]) + sgPoint +
           (c.fHandle ? "WithAGetWaiting" : "WithoutHandles");
}

void PrintTo(const UnplugRace& c, std::ostream* pos)
{
    *pos << nameOf(c);
}

// The rows of a board: its start points, and the other requests.
std::vector<UnplugRace> races(const std::vector<WmPoint>& mpStart, WmPoint eFailingRestart)
{
    std::vector<UnplugRace> r;
    for (bool fHandle : {false, true}) {
        for (WmPoint p : mpStart) {
            r.push_back(UnplugRace{Road::FirstStart, p, 0, fHandle});
            r.push_back(UnplugRace{Road::Restart, p, 0, fHandle});
        }
        r.push_back(UnplugRace{Road::FailingRestart, eFailingRestart, 0, fHandle});
    }
    // QUERY_STOP then STOP; QUERY_REMOVE (refused: a handle is open);
    // SURPRISE_REMOVAL; the REMOVE of the last close; a request passed down.
    r.push_back(UnplugRace{Road::QueryStop, eWmPointPnp, 0, true});
    r.push_back(UnplugRace{Road::Stop, eWmPointPnp, 1, true});
    r.push_back(UnplugRace{Road::QueryRemove, eWmPointPnp, 0, true});
    r.push_back(UnplugRace{Road::SurpriseRemoval, eWmPointPnp, 0, true});
    r.push_back(UnplugRace{Road::Removal, eWmPointPnp, 0, true});
    r.push_back(UnplugRace{Road::Other, eWmPointPnp, 0, true});
    return r;
}

template <class Base>
class UnplugRaceTest : public Base, public ::testing::WithParamInterface<UnplugRace> {
protected:
    // The board plugged, the driver loaded and the device added.
    virtual void plugAndAdd() = 0;
    // The restart that follows fails.
    virtual void failRestart() = 0;
    virtual void unplug() = 0;
    virtual std::string rest() const = 0;
    // A get on the handle, and whether it waits now.
    virtual std::unique_ptr<AsyncIoctl> waitingGet(HANDLE h, Bufs& b) = 0;
    virtual bool getWaits() = 0;
    // Marks where the board's transfers stand; the transfers made since the
    // mark, and those of them that failed as transfers to a board the bus
    // has lost.
    virtual void markTransfers() = 0;
    virtual size_t transfersSinceMark() = 0;
    virtual size_t failedSinceMark() = 0;
    // Whether the held request makes a transfer once it goes on.
    virtual bool transfersAfter(const UnplugRace& c) const = 0;

    void run();
};

template <class Base>
void UnplugRaceTest<Base>::run()
{
    const UnplugRace& c = this->GetParam();
    kstub::Kernel& k = this->k();
    plugAndAdd();
    PDEVICE_OBJECT pdo = this->pdev->pdo();
    if (c.eRoad != Road::FirstStart) {
        ASSERT_EQ(this->start(), STATUS_SUCCESS);
    }
    HANDLE h = nullptr;
    Bufs b;
    std::unique_ptr<AsyncIoctl> get;
    if (c.fHandle && c.eRoad != Road::FirstStart) {
        ASSERT_EQ(kstub::io::create(("\\\\.\\ZEDOZ_EVU_0" + rest()).c_str(), &h), STATUS_SUCCESS);
        get = waitingGet(h, b);
        ASSERT_TRUE(get && kvtest::eventually([&] { return getWaits(); })) << "the get waits";
    }
    if (c.eRoad == Road::Restart || c.eRoad == Road::FailingRestart) {
        ASSERT_EQ(k.pnp().stop(pdo), STATUS_SUCCESS);
    }
    if (c.eRoad == Road::FailingRestart)
        failRestart();
    if (c.eRoad == Road::Removal) {
        ASSERT_EQ(k.pnp().surpriseRemove(pdo), STATUS_SUCCESS);
        EXPECT_NE(get->result(), STATUS_PENDING) << "the surprise removal ends the get";
    }
    std::atomic<int> cWaits{0};
    drvtest::KernelHookSet waits(k, kstub::Hook::PnpWaits, [&] { ++cWaits; });
    PointHold hold(c.ePoint, c.cPass);
    std::atomic<bool> fHeldBack{false};
    std::atomic<size_t> cHeldTransfers{0};
    HANDLE hBeside = nullptr;
    NTSTATUS stBeside = STATUS_PENDING;
    JoiningThread tHeld(
        [&] {
            switch (c.eRoad) {
            case Road::FirstStart:
            case Road::Restart:
            case Road::FailingRestart: k.pnp().start(pdo); break;
            case Road::QueryStop:
            case Road::Stop: k.pnp().stop(pdo); break;
            case Road::QueryRemove: EXPECT_EQ(k.pnp().remove(pdo), STATUS_ACCESS_DENIED); break;
            case Road::SurpriseRemoval: k.pnp().surpriseRemove(pdo); break;
            case Road::Removal: EXPECT_EQ(kstub::io::close(h), STATUS_SUCCESS); break;
            case Road::Other: k.pnp().sendMinor(pdo, IRP_MN_QUERY_CAPABILITIES); break;
            }
            cHeldTransfers = transfersSinceMark();
            fHeldBack = true;
        },
        [&] { hold.release(); });
    ASSERT_TRUE(hold.waitHeld());
    if (c.eRoad == Road::Removal)
        h = nullptr;
    // An open beside a first start waits for it, at the board's open lock.
    std::unique_ptr<JoiningThread> tBeside;
    if (c.fHandle && c.eRoad == Road::FirstStart) {
        tBeside.reset(new JoiningThread(
            [&] { stBeside = kstub::io::create(("\\\\.\\ZEDOZ_EVU_0" + rest()).c_str(), &hBeside); }));
        const KMUTEX* pmtxOpen = &static_cast<Card*>(this->fdo()->DeviceExtension)->_mtxOpen;
        EXPECT_TRUE(kvtest::eventually([&] { return k.waitersOn(pmtxOpen) == 1; })) << "the open did not wait";
    }
    std::atomic<bool> fUnplugged{false};
    JoiningThread tUnplug([&] {
        unplug();
        fUnplugged = true;
    });
    EXPECT_TRUE(kvtest::eventually([&] { return cWaits.load() >= 1 || fUnplugged; }));
    EXPECT_FALSE(fUnplugged) << "the unplug went on while a request was inside the stack";
    EXPECT_FALSE(fHeldBack);
    markTransfers();
    hold.release();
    tHeld.join();
    tUnplug.join();
    if (tBeside) {
        tBeside->join();
        EXPECT_NE(stBeside, STATUS_PENDING);
        if (NT_SUCCESS(stBeside)) {
            EXPECT_EQ(kstub::io::close(hBeside), STATUS_SUCCESS);
        }
    }
    if (get) {
        EXPECT_NE(get->result(), STATUS_PENDING) << "the get ended";
    }
    if (h) {
        EXPECT_EQ(kstub::io::close(h), STATUS_SUCCESS);
    }
    // The bus lost the board before the held request went on.
    if (transfersAfter(c)) {
        EXPECT_GE(cHeldTransfers.load(), 1u) << "the held request made no transfer";
    }
    EXPECT_EQ(failedSinceMark(), transfersSinceMark()) << "a transfer reached the board the bus had lost";
    EXPECT_EQ(this->fdo(), nullptr) << "removed";
    EXPECT_TRUE(k.pnp().pdos().empty()) << "deleted";
    EXPECT_EQ(k.irpsOutstanding(), 0u);
    EXPECT_TRUE(k.problems().empty()) << ::testing::PrintToString(k.problems());
}

class UsbUnplugRaceTest : public UnplugRaceTest<drvtest::DriverTest> {
protected:
    void plugAndAdd() override { drvtest::DriverTest::plugAndAdd(); }
    void failRestart() override { pdev->failUrb(usbstub::UrbKind::SelectConfiguration); }
    void unplug() override { world.usb().unplug(*pdev); }
    std::string rest() const override { return "\\qir\\0"; }
    std::unique_ptr<AsyncIoctl> waitingGet(HANDLE h, Bufs& b) override
    {
        return std::make_unique<AsyncIoctl>(h, IOCTL_YEK_GET, &b.get(), cbYekIoc, [this] { pdev->surpriseRemove(); });
    }
    bool getWaits() override { return pdev->pendingIn() == 1; }
    // The request blocks but the aborts, which the bus carries out on a
    // lost device too.
    void markTransfers() override { _cMark = pdev->urbCount(); }
    size_t transfersSinceMark() override { return count([](const usbstub::UrbRecord&) { return true; }); }
    size_t failedSinceMark() override
    {
        return count([](const usbstub::UrbRecord& r) {
            return r.fDone && r.status == STATUS_DEVICE_NOT_CONNECTED && r.usbdStatus == USBD_STATUS_DEVICE_GONE;
        });
    }
    // A start sends its select configuration or its download, a removal its
    // deconfigure (a stop passes its request down and sends nothing).
    bool transfersAfter(const UnplugRace& c) const override
    {
        return c.eRoad == Road::FirstStart || c.eRoad == Road::Restart || c.eRoad == Road::FailingRestart ||
               c.eRoad == Road::Removal;
    }

private:
    template <class Pred>
    size_t count(Pred fWanted)
    {
        // The log and its count of one moment: the unplug may be sending.
        std::vector<usbstub::UrbRecord> log;
        uint64_t cTotal = 0;
        do {
            cTotal = pdev->urbCount();
            log = pdev->urbLog();
        } while (pdev->urbCount() != cTotal);
        size_t n = 0;
        for (size_t i = 0; i < log.size(); ++i)
            if (cTotal - log.size() + i >= _cMark && log[i].kind != usbstub::UrbKind::AbortPipe && fWanted(log[i]))
                ++n;
        return n;
    }

    uint64_t _cMark = 0;
};

TEST_P(UsbUnplugRaceTest, TheUnplugWaitsForTheRequestInsideTheStack)
{
    run();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsbUnplugRaceTest,
    ::testing::ValuesIn(races({eWmPointUsbSelectConfiguration, eWmPointUsbIdleDownload, eWmPointUsbDownload},
                              eWmPointUsbSelectConfiguration)),
    [](const ::testing::TestParamInfo<UnplugRace>& i) { return nameOf(i.param); });

class PciUnplugRaceTest : public UnplugRaceTest<drvtest::PciTest> {
protected:
    void plugAndAdd() override { drvtest::PciTest::plugAndAdd(); }
    void failRestart() override { k().failNext(kstub::Fault::ConnectInterrupt); }
    void unplug() override { world.pci().unplug(*pdev); }
    std::string rest() const override { return "\\pio\\0"; }
    std::unique_ptr<AsyncIoctl> waitingGet(HANDLE h, Bufs& b) override { return pendGet(h, b); }
    bool getWaits() override { return true; }
    // The reads of the board's ports: all ones from a lost board.
    void markTransfers() override { k().ports().clearLog(); }
    size_t transfersSinceMark() override { return count(false); }
    size_t failedSinceMark() override { return count(true); }
    // A start held at its beginning reads the board's registers.
    bool transfersAfter(const UnplugRace& c) const override { return c.ePoint == eWmPointBusStart; }

private:
    size_t count(bool fAllOnes)
    {
        size_t n = 0;
        for (const kstub::PortAccess& a : pdev->accesses())
            if (!a.fWrite && (!fAllOnes || a.value == (a.size == 4 ? 0xFFFFFFFFu : (1u << (8 * a.size)) - 1)))
                ++n;
        return n;
    }
};

TEST_P(PciUnplugRaceTest, TheUnplugWaitsForTheRequestInsideTheStack)
{
    run();
}

INSTANTIATE_TEST_SUITE_P(Cases, PciUnplugRaceTest,
                         ::testing::ValuesIn(races({eWmPointBusStart, eWmPointBusBound}, eWmPointBusStart)),
                         [](const ::testing::TestParamInfo<UnplugRace>& i) { return nameOf(i.param); });

}  // namespace
