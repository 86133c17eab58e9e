// Power and system-control (WMI) requests on either board: each goes down
// to the bus unchanged, with the status the bus gave it, and keeps none of
// the board's remove lock once it has returned, but holds it while it is
// inside the bus, so that the removal waits for it; once the removal has
// begun one is refused with STATUS_DELETE_PENDING and the bus sees nothing
// of it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "pci_support.h"
#include "qirc.h"

namespace {

using kvtest::JoiningThread;

struct PowerCase {
    const char* szWhat;
    UCHAR uMinor;
    POWER_STATE_TYPE eType;
    int iState;  // a device or a system power state, as the type says
    POWER_ACTION eAction;
    ULONG uContext;
    NTSTATUS st;  // the bus's answer
};

POWER_STATE powerState(const PowerCase& c)
{
    POWER_STATE s{};
    if (c.eType == DevicePowerState)
        s.DeviceState = static_cast<DEVICE_POWER_STATE>(c.iState);
    else
        s.SystemState = static_cast<SYSTEM_POWER_STATE>(c.iState);
    return s;
}

const PowerCase powerCases[] = {
    {"query of sleep", IRP_MN_QUERY_POWER, SystemPowerState, PowerSystemSleeping3, PowerActionSleep, 0x11, STATUS_SUCCESS},
    {"system to sleep", IRP_MN_SET_POWER, SystemPowerState, PowerSystemSleeping3, PowerActionSleep, 0x22, STATUS_SUCCESS},
    {"device to D3", IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD3, PowerActionSleep, 0, STATUS_SUCCESS},
    {"device to D0", IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD0, PowerActionNone, 0, STATUS_SUCCESS},
    {"system to working", IRP_MN_SET_POWER, SystemPowerState, PowerSystemWorking, PowerActionNone, 0x33, STATUS_SUCCESS},
    {"query of hibernation", IRP_MN_QUERY_POWER, SystemPowerState, PowerSystemHibernate, PowerActionHibernate, 0,
     STATUS_SUCCESS},
    {"wait-wake, which the bus does not support", IRP_MN_WAIT_WAKE, SystemPowerState, PowerSystemSleeping1,
     PowerActionNone, 0, STATUS_NOT_SUPPORTED},
};

// The bus is no WMI provider: each keeps the status it came with.
struct SystemControlCase {
    const char* szWhat;
    UCHAR uMinor;
    ULONG_PTR uProvider;
};

const SystemControlCase systemControlCases[] = {
    {"registration", IRP_MN_REGINFO_EX, 0},
    {"query of all data", IRP_MN_QUERY_ALL_DATA, 0x77},
    {"events enabled", IRP_MN_ENABLE_EVENTS, 0x88},
};

// The requests held inside the bus while the removal comes.
struct HeldInBus {
    const char* szWhat;
    bool fPower;
    bool fSystemControl;
};

const HeldInBus heldInBus[] = {
    {"Power", true, false},
    {"SystemControl", false, true},
    {"PowerAndSystemControl", true, true},
};

void PrintTo(const HeldInBus& c, std::ostream* pos)
{
    *pos << c.szWhat;
}

template <class Base>
class PowerTest : public Base {
protected:
    // The board plugged and added, its first start to fail.
    virtual void plugAndAddToFail() = 0;
    virtual std::string rest() const = 0;
    // What the open held at the failed first start gets once it goes on.
    virtual NTSTATUS heldOpenStatus() const = 0;

    PDEVICE_OBJECT pdo() { return this->pdev->pdo(); }
    Card* card() { return static_cast<Card*>(this->fdo()->DeviceExtension); }

    NTSTATUS send(const PowerCase& c)
    {
        return this->k().pnp().sendPower(pdo(), c.uMinor, c.eType, powerState(c), c.eAction, c.uContext);
    }

    void passedDownUnchanged()
    {
        this->plugAndLoad();
        HANDLE h = this->openOk(rest());
        for (const PowerCase& c : powerCases) {
            SCOPED_TRACE(c.szWhat);
            size_t cSeen = this->k().pnp().powerRequests(pdo()).size();
            EXPECT_EQ(send(c), c.st);
            std::vector<kstub::PowerRecord> seen = this->k().pnp().powerRequests(pdo());
            ASSERT_EQ(seen.size(), cSeen + 1) << "the bus got it";
            const kstub::PowerRecord& r = seen.back();
            EXPECT_EQ(r.minor, c.uMinor);
            EXPECT_EQ(r.type, c.eType);
            EXPECT_EQ(c.eType == DevicePowerState ? int(r.state.DeviceState) : int(r.state.SystemState), c.iState);
            EXPECT_EQ(r.shutdownType, c.eAction);
            EXPECT_EQ(r.systemContext, c.uContext);
        }
        for (const SystemControlCase& c : systemControlCases) {
            SCOPED_TRACE(c.szWhat);
            size_t cSeen = this->k().pnp().systemControlRequests(pdo()).size();
            EXPECT_EQ(this->k().pnp().sendSystemControl(pdo(), c.uMinor, c.uProvider), STATUS_NOT_SUPPORTED);
            std::vector<kstub::SystemControlRecord> seen = this->k().pnp().systemControlRequests(pdo());
            ASSERT_EQ(seen.size(), cSeen + 1) << "the bus got it";
            EXPECT_EQ(seen.back().minor, c.uMinor);
            EXPECT_EQ(seen.back().providerId, c.uProvider);
        }
        EXPECT_EQ(this->close(h), STATUS_SUCCESS);
        // No request kept the remove lock: the removal, which waits for its
        // holders, goes through.
        EXPECT_EQ(this->k().pnp().remove(pdo()), STATUS_SUCCESS);
        EXPECT_EQ(this->fdo(), nullptr) << "removed";
        EXPECT_TRUE(this->k().problems().empty()) << ::testing::PrintToString(this->k().problems());
    }

    // Requests held inside the bus, passed down by the board: the manager's
    // removal waits for the board's remove lock until they have returned,
    // and only then removes the board.
    void removalWaitsForTheRequestsInsideTheBus(const HeldInBus& c)
    {
        this->plugAndLoad();
        kstub::Kernel& k = this->k();
        IO_REMOVE_LOCK* prml = &card()->_rml;
        const int cHeld = (c.fPower ? 1 : 0) + (c.fSystemControl ? 1 : 0);
        std::atomic<int> cInBus{0};
        std::atomic<bool> fRelease{false};
        drvtest::KernelHookSet inBus(k, kstub::Hook::BusPowerOrSystemControl, [&] {
            ++cInBus;
            kvtest::eventually([&] { return fRelease.load(); });
        });
        auto release = [&] { fRelease = true; };
        const PowerCase& pc = powerCases[1];  // the system to sleep
        NTSTATUS stPower = STATUS_PENDING, stSystemControl = STATUS_PENDING, stRemoval = STATUS_PENDING;
        std::atomic<bool> fRemoved{false};
        std::unique_ptr<JoiningThread> tPower, tSystemControl;
        if (c.fPower)
            tPower.reset(new JoiningThread([&] { stPower = send(pc); }, release));
        if (c.fSystemControl)
            tSystemControl.reset(new JoiningThread(
                [&] { stSystemControl = k.pnp().sendSystemControl(pdo(), IRP_MN_QUERY_ALL_DATA, 0x77); }, release));
        ASSERT_TRUE(kvtest::eventually([&] { return cInBus.load() == cHeld; })) << "not inside the bus";
        JoiningThread tRemoval(
            [&] {
                stRemoval = k.pnp().remove(pdo());
                fRemoved = true;
            },
            release);
        EXPECT_TRUE(kvtest::eventually([&] { return fRemoved || k.waitersOn(&prml->RemoveEvent) == 1; }));
        EXPECT_FALSE(fRemoved) << "the board was removed while a request it passed down was inside the bus";
        EXPECT_NE(this->fdo(), nullptr);
        fRelease = true;
        tRemoval.join();
        if (tPower)
            tPower->join();
        if (tSystemControl)
            tSystemControl->join();
        EXPECT_EQ(stRemoval, STATUS_SUCCESS);
        if (c.fPower) {
            EXPECT_EQ(stPower, pc.st);
        }
        if (c.fSystemControl) {
            EXPECT_EQ(stSystemControl, STATUS_NOT_SUPPORTED);
        }
        EXPECT_EQ(this->fdo(), nullptr) << "removed";
        EXPECT_EQ(k.irpsOutstanding(), 0u);
        EXPECT_TRUE(k.problems().empty()) << ::testing::PrintToString(k.problems());
    }

    // An open held inside the board's create routine keeps the removal that
    // follows the failed first start waiting; a power or system-control
    // request then is refused, and the bus sees nothing of it.
    void refusedOnceTheRemovalHasBegun()
    {
        plugAndAddToFail();
        kstub::Kernel& k = this->k();
        IO_REMOVE_LOCK* prml = &card()->_rml;
        drvtest::PointHold hold(eWmPointDispatch);
        HANDLE h = nullptr;
        NTSTATUS stOpen = STATUS_PENDING;
        JoiningThread tOpen([&] { stOpen = this->open(&h, rest()); }, [&] { hold.release(); });
        ASSERT_TRUE(hold.waitHeld());
        NTSTATUS stStart = STATUS_PENDING;
        JoiningThread tStart([&] { stStart = this->start(); }, [&] { hold.release(); });
        ASSERT_TRUE(kvtest::eventually([&] { return k.waitersOn(&prml->RemoveEvent) == 1; }));
        for (const PowerCase& c : powerCases) {
            SCOPED_TRACE(c.szWhat);
            EXPECT_EQ(send(c), STATUS_DELETE_PENDING);
        }
        for (const SystemControlCase& c : systemControlCases) {
            SCOPED_TRACE(c.szWhat);
            EXPECT_EQ(k.pnp().sendSystemControl(pdo(), c.uMinor, c.uProvider), STATUS_DELETE_PENDING);
        }
        EXPECT_TRUE(k.pnp().powerRequests(pdo()).empty()) << "nothing passed down";
        EXPECT_TRUE(k.pnp().systemControlRequests(pdo()).empty()) << "nothing passed down";
        hold.release();
        tOpen.join();
        tStart.join();
        EXPECT_EQ(stOpen, heldOpenStatus());
        EXPECT_FALSE(NT_SUCCESS(stStart));
        EXPECT_EQ(this->fdo(), nullptr) << "removed";
        if (NT_SUCCESS(stOpen)) {
            EXPECT_EQ(this->close(h), STATUS_SUCCESS);
        }
        EXPECT_TRUE(k.problems().empty()) << ::testing::PrintToString(k.problems());
    }
};

class UsbPowerTest : public PowerTest<drvtest::DriverTest> {
protected:
    void plugAndAddToFail() override
    {
        plugAndAdd();
        pdev->failUrb(usbstub::UrbKind::SelectConfiguration);
    }
    std::string rest() const override { return "\\qir\\0"; }
    // The removal has begun: refused as an open of a removed board.
    NTSTATUS heldOpenStatus() const override { return STATUS_NO_SUCH_DEVICE; }
};

TEST_F(UsbPowerTest, EveryRequestGoesDownToTheBusUnchanged)
{
    passedDownUnchanged();
}

TEST_F(UsbPowerTest, ARequestOnceTheRemovalHasBegunIsRefusedAndNotPassed)
{
    refusedOnceTheRemovalHasBegun();
}

class UsbPowerInBusTest : public UsbPowerTest, public ::testing::WithParamInterface<HeldInBus> {};

TEST_P(UsbPowerInBusTest, TheRemovalWaitsForTheRequestsInsideTheBus)
{
    removalWaitsForTheRequestsInsideTheBus(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, UsbPowerInBusTest, ::testing::ValuesIn(heldInBus),
                         [](const ::testing::TestParamInfo<HeldInBus>& i) { return std::string(i.param.szWhat); });

class PciPowerTest : public PowerTest<drvtest::PciTest> {
protected:
    void plugAndAddToFail() override
    {
        pcistub::PciProps props;
        props.fInterrupt = false;
        plugAndAdd(props);
    }
    std::string rest() const override { return "\\pio\\0"; }
    // No channel opens on a board that is not started.
    NTSTATUS heldOpenStatus() const override { return STATUS_NO_SUCH_DEVICE; }
};

TEST_F(PciPowerTest, EveryRequestGoesDownToTheBusUnchanged)
{
    passedDownUnchanged();
}

TEST_F(PciPowerTest, ARequestOnceTheRemovalHasBegunIsRefusedAndNotPassed)
{
    refusedOnceTheRemovalHasBegun();
}

class PciPowerInBusTest : public PciPowerTest, public ::testing::WithParamInterface<HeldInBus> {};

TEST_P(PciPowerInBusTest, TheRemovalWaitsForTheRequestsInsideTheBus)
{
    removalWaitsForTheRequestsInsideTheBus(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Cases, PciPowerInBusTest, ::testing::ValuesIn(heldInBus),
                         [](const ::testing::TestParamInfo<HeldInBus>& i) { return std::string(i.param.szWhat); });

}  // namespace
