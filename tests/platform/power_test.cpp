// The power manager's and WMI's requests: sent to the top of a stack, they
// reach the bus driver unless a driver above keeps them; a driver with no
// routine of its own for them keeps them with the system's default,
// STATUS_INVALID_DEVICE_REQUEST.
#include <gtest/gtest.h>

#include "kv_kernel.h"
#include "test_driver.h"

namespace {

// Only DeviceState is set, for requests of type DevicePowerState; the rest stays zeroed.
POWER_STATE deviceState(DEVICE_POWER_STATE e)
{
    POWER_STATE s{};
    s.DeviceState = e;
    return s;
}

TEST(PlatformPower, TheBusDriverAnswersWhatReachesItAndRecordsIt)
{
    kstub::Kernel k;
    PDEVICE_OBJECT pdo = k.pnp().createPdo(kstub::PdoProps{});  // no function driver: the bus is the top
    POWER_STATE sleep{};
    sleep.SystemState = PowerSystemSleeping3;
    // The last two arguments are the shutdown type and system context, recorded as
    // PowerActionSleep and 7. The D2 request below passes neither and records PowerActionNone.
    EXPECT_EQ(k.pnp().sendPower(pdo, IRP_MN_QUERY_POWER, SystemPowerState, sleep, PowerActionSleep, 7),
              STATUS_SUCCESS);
    EXPECT_EQ(k.pnp().sendPower(pdo, IRP_MN_SET_POWER, DevicePowerState, deviceState(PowerDeviceD2)),
              STATUS_SUCCESS);
    EXPECT_EQ(k.pnp().sendPower(pdo, IRP_MN_WAIT_WAKE, SystemPowerState, sleep), STATUS_NOT_SUPPORTED)
        << "what the bus does not handle keeps the status it came with";
    // Lists, in the order sent, every power request that reached the bus driver, including the
    // wait-wake it did not handle.
    std::vector<kstub::PowerRecord> seen = k.pnp().powerRequests(pdo);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].minor, IRP_MN_QUERY_POWER);
    EXPECT_EQ(seen[0].type, SystemPowerState);
    EXPECT_EQ(seen[0].state.SystemState, PowerSystemSleeping3);
    EXPECT_EQ(seen[0].shutdownType, PowerActionSleep);
    EXPECT_EQ(seen[0].systemContext, 7u);
    EXPECT_EQ(seen[1].minor, IRP_MN_SET_POWER);
    EXPECT_EQ(seen[1].type, DevicePowerState);
    EXPECT_EQ(seen[1].state.DeviceState, PowerDeviceD2);
    EXPECT_EQ(seen[1].shutdownType, PowerActionNone);
    EXPECT_EQ(seen[2].minor, IRP_MN_WAIT_WAKE);
    EXPECT_TRUE(k.problems().empty()) << ::testing::PrintToString(k.problems());
}

TEST(PlatformPower, TheBusDriverIsNoWmiProviderAndRecordsWhatReachesIt)
{
    kstub::Kernel k;
    PDEVICE_OBJECT pdo = k.pnp().createPdo(kstub::PdoProps{});
    // The bus driver answers each WMI request with STATUS_NOT_SUPPORTED but still records its
    // minor and provider id.
    EXPECT_EQ(k.pnp().sendSystemControl(pdo, IRP_MN_REGINFO_EX, 0x1234), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(k.pnp().sendSystemControl(pdo, IRP_MN_QUERY_ALL_DATA, 0x5678), STATUS_NOT_SUPPORTED);
    std::vector<kstub::SystemControlRecord> seen = k.pnp().systemControlRequests(pdo);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].minor, IRP_MN_REGINFO_EX);
    EXPECT_EQ(seen[0].providerId, 0x1234u);
    EXPECT_EQ(seen[1].minor, IRP_MN_QUERY_ALL_DATA);
    EXPECT_EQ(seen[1].providerId, 0x5678u);
    EXPECT_TRUE(k.pnp().powerRequests(pdo).empty()) << "kept apart from the power requests";
    EXPECT_TRUE(k.problems().empty()) << ::testing::PrintToString(k.problems());
}

TEST(PlatformPower, ADriverWithoutAPowerRoutineKeepsThemWithTheSystemsDefault)
{
    kstub::Kernel k;
    testdrv::reset();
    ASSERT_EQ(k.loadDriver(testdrv::DriverEntry, "testdrv"), STATUS_SUCCESS);
    PDEVICE_OBJECT pdo = k.pnp().createPdo(kstub::PdoProps{});
    // A top other than the PDO shows the test driver attached above the bus, so requests start at
    // the test driver's device.
    ASSERT_NE(k.pnp().top(pdo), pdo);
    // The test driver keeps the request with STATUS_INVALID_DEVICE_REQUEST, so nothing reaches the
    // bus and its power list stays empty. The same holds for the WMI request below.
    EXPECT_EQ(k.pnp().sendPower(pdo, IRP_MN_SET_POWER, DevicePowerState, deviceState(PowerDeviceD3)),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(k.pnp().powerRequests(pdo).empty());
    EXPECT_EQ(k.pnp().sendSystemControl(pdo, IRP_MN_QUERY_ALL_DATA, 1), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(k.pnp().systemControlRequests(pdo).empty());
    EXPECT_TRUE(k.problems().empty()) << ::testing::PrintToString(k.problems());
}

}  // namespace
