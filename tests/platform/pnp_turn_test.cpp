// The plug-and-play manager's turn asked for where it cannot be waited for:
// on the thread whose request is inside the device's stack, or by a driver's
// code while another thread's request is inside. A bus's report (a surprise
// removal, the bus's deletion) is queued and runs once the request inside
// has returned; any other request is refused and listed as a problem.
// Nothing enters the driver under the request inside.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "kv_eventually.h"
#include "kv_joining_thread.h"
#include "kv_kernel.h"
#include "test_driver.h"

namespace {

using kvtest::eventually;

constexpr NTSTATUS kStatusInvalidDeviceState = NTSTATUS(0xC0000184L);

std::vector<UCHAR> pnpMinorsSince(std::size_t iFirst)
{
    std::lock_guard<std::mutex> lk(testdrv::record().mtx);
    std::vector<UCHAR> r;
    const std::vector<testdrv::Seen>& seen = testdrv::record().seen;
    for (std::size_t i = iFirst; i < seen.size(); ++i)
        if (seen[i].major == IRP_MJ_PNP)
            r.push_back(seen[i].minor);
    return r;
}

std::size_t seenCount()
{
    std::lock_guard<std::mutex> lk(testdrv::record().mtx);
    return testdrv::record().seen.size();
}

bool hasRefusal(const std::vector<std::string>& problems)
{
    return problems.size() == 1 && problems[0].find("refused") != std::string::npos;
}

// The test driver's device, started (null when the driver does not load).
PDEVICE_OBJECT startedPdo(kstub::Kernel& k)
{
    testdrv::reset();
    if (k.loadDriver(testdrv::DriverEntry, "testdrv") != STATUS_SUCCESS)
        return nullptr;
    return k.pnp().createPdo(kstub::PdoProps{});
}

// The same, with a handle open on it.
HANDLE openStarted(kstub::Kernel& k, PDEVICE_OBJECT* ppdo)
{
    *ppdo = startedPdo(k);
    if (!*ppdo)
        return INVALID_HANDLE_VALUE;
    return CreateFileA("\\\\.\\TESTDEV_0", 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// A stop asked for from the driver's code: nothing of it reached the driver,
// the device stays started, and the refusal is listed.
void expectStopRefused(kstub::Kernel& k, PDEVICE_OBJECT pdo, std::size_t iFirst)
{
    EXPECT_TRUE(pnpMinorsSince(iFirst).empty());
    EXPECT_EQ(k.pnp().state(pdo), kstub::DevState::Started);
    EXPECT_TRUE(hasRefusal(k.problems())) << ::testing::PrintToString(k.problems());
}

// What the driver's code asks for: the bus's report, or a stop.
NTSTATUS reportOrStop(kstub::Kernel& k, PDEVICE_OBJECT pdo, bool fReport)
{
    return fReport ? k.pnp().surpriseRemove(pdo) : k.pnp().stop(pdo);
}

// Runs fn inside the driver's dispatch routine of a device control.
void inDispatch(HANDLE h, std::function<void()> fn)
{
    testdrv::record().onProbes = std::move(fn);
    char mpch[8] = {};
    DWORD cb = 0;
    DeviceIoControl(h, testdrv::kIoctlProbeBoth, mpch, sizeof mpch, mpch, sizeof mpch, &cb, nullptr);
    testdrv::record().onProbes = nullptr;
}

struct Inner {
    const char* szWhat;
    std::function<NTSTATUS(kstub::Kernel&, PDEVICE_OBJECT)> ask;
    bool fQueued;                 // else refused
    std::vector<UCHAR> mpuAfter;  // what reaches the driver once the request inside has returned
    bool fDeleted;
};

NTSTATUS deleteIt(kstub::Kernel& k, PDEVICE_OBJECT pdo)
{
    k.pnp().deletePdo(pdo);
    return STATUS_PENDING;
}

const Inner inners[] = {
    {"a surprise removal", [](kstub::Kernel& k, PDEVICE_OBJECT pdo) { return k.pnp().surpriseRemove(pdo); }, true,
     {IRP_MN_SURPRISE_REMOVAL, IRP_MN_REMOVE_DEVICE}, false},
    {"the bus's deletion", deleteIt, true, {IRP_MN_SURPRISE_REMOVAL, IRP_MN_REMOVE_DEVICE}, true},
    {"a stop", [](kstub::Kernel& k, PDEVICE_OBJECT pdo) { return k.pnp().stop(pdo); }, false, {}, false},
    {"a start", [](kstub::Kernel& k, PDEVICE_OBJECT pdo) { return k.pnp().start(pdo); }, false, {}, false},
    {"a removal", [](kstub::Kernel& k, PDEVICE_OBJECT pdo) { return k.pnp().remove(pdo); }, false, {}, false},
    {"AddDevice", [](kstub::Kernel& k, PDEVICE_OBJECT pdo) { return k.pnp().addDevice(pdo); }, false, {}, false},
    {"a test's request",
     [](kstub::Kernel& k, PDEVICE_OBJECT pdo) { return k.pnp().sendMinor(pdo, IRP_MN_QUERY_PNP_DEVICE_STATE); },
     false, {}, false},
};

// Asked for by the driver, on the thread of a request of a test that is
// inside the stack.
TEST(PlatformPnpTurn, ARequestFromInsideARequestIsQueuedOrRefused)
{
    for (const Inner& c : inners) {
        SCOPED_TRACE(c.szWhat);
        kstub::Kernel k;
        PDEVICE_OBJECT pdo = startedPdo(k);
        ASSERT_NE(pdo, nullptr);
        ASSERT_EQ(k.pnp().state(pdo), kstub::DevState::Started);
        bool fAsked = false;
        NTSTATUS stInner = STATUS_UNSUCCESSFUL;
        std::size_t cSeenBefore = 0, cSeenAfter = 0;
        testdrv::record().onPnp = [&](UCHAR uMinor) {
            if (uMinor != IRP_MN_QUERY_CAPABILITIES || fAsked)
                return;
            fAsked = true;
            cSeenBefore = seenCount();
            stInner = c.ask(k, pdo);
            cSeenAfter = seenCount();
        };
        std::size_t iFirst = seenCount();
        k.pnp().sendMinor(pdo, IRP_MN_QUERY_CAPABILITIES);
        testdrv::record().onPnp = nullptr;
        ASSERT_TRUE(fAsked);
        EXPECT_EQ(cSeenAfter, cSeenBefore) << "a request entered the driver under the one inside";
        std::vector<UCHAR> mpuAfter = c.mpuAfter;
        mpuAfter.insert(mpuAfter.begin(), IRP_MN_QUERY_CAPABILITIES);
        EXPECT_EQ(pnpMinorsSince(iFirst), mpuAfter);
        if (c.fQueued) {
            EXPECT_EQ(stInner, STATUS_PENDING);
            EXPECT_TRUE(k.problems().empty()) << ::testing::PrintToString(k.problems());
        } else {
            EXPECT_EQ(stInner, kStatusInvalidDeviceState);
            EXPECT_TRUE(hasRefusal(k.problems())) << ::testing::PrintToString(k.problems());
        }
        if (c.fDeleted) {
            EXPECT_TRUE(k.pnp().pdos().empty());
        } else {
            EXPECT_EQ(k.pnp().state(pdo), c.fQueued ? kstub::DevState::Removed : kstub::DevState::Started);
        }
        EXPECT_EQ(k.irpsOutstanding(), 0u);
    }
}

// Asked for by the driver's dispatch routine, which the request of another
// thread inside the stack may wait for: not waited for either. The bus's
// report runs on that thread once its request has returned; the removal it
// brings follows the last close.
TEST(PlatformPnpTurn, ARequestFromADriversCodeWhileAnotherIsInsideIsQueuedOrRefused)
{
    for (bool fReport : {true, false}) {
        SCOPED_TRACE(fReport ? "a surprise removal" : "a stop");
        kstub::Kernel k;
        PDEVICE_OBJECT pdo = nullptr;
        HANDLE h = openStarted(k, &pdo);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        std::atomic<bool> fInside{false}, fRelease{false};
        testdrv::record().onPnp = [&](UCHAR uMinor) {
            if (uMinor == IRP_MN_QUERY_CAPABILITIES && !fInside.exchange(true))
                eventually([&] { return fRelease.load(); });
        };
        kvtest::JoiningThread inside([&] { k.pnp().sendMinor(pdo, IRP_MN_QUERY_CAPABILITIES); },
                                     [&] { fRelease = true; });
        ASSERT_TRUE(eventually([&] { return fInside.load(); }));
        std::size_t iFirst = seenCount();
        NTSTATUS stInner = STATUS_UNSUCCESSFUL;
        inDispatch(h, [&] { stInner = reportOrStop(k, pdo, fReport); });
        EXPECT_EQ(stInner, fReport ? STATUS_PENDING : kStatusInvalidDeviceState);
        EXPECT_TRUE(pnpMinorsSince(iFirst).empty()) << "a request entered the driver while another was inside";
        fRelease = true;
        inside.join();
        testdrv::record().onPnp = nullptr;
        if (fReport) {
            EXPECT_EQ(pnpMinorsSince(iFirst), std::vector<UCHAR>{IRP_MN_SURPRISE_REMOVAL});
            EXPECT_EQ(k.pnp().state(pdo), kstub::DevState::SurpriseRemoved);
            EXPECT_TRUE(k.problems().empty()) << ::testing::PrintToString(k.problems());
        } else {
            expectStopRefused(k, pdo, iFirst);
        }
        CloseHandle(h);
        if (fReport) {
            EXPECT_EQ(pnpMinorsSince(iFirst), (std::vector<UCHAR>{IRP_MN_SURPRISE_REMOVAL, IRP_MN_REMOVE_DEVICE}));
        }
        EXPECT_EQ(k.irpsOutstanding(), 0u);
    }
}

// Asked for by the driver's dispatch routine while no request is inside the
// stack: a bus's report runs on a worker of the manager, as the platform
// hands it to a thread of its own, beside the routine and never inside it;
// any other request is refused and listed.
TEST(PlatformPnpTurn, ARequestFromADriversCodeWhileNoneIsInsideRunsOnAWorkerOrIsRefused)
{
    for (bool fReport : {true, false}) {
        SCOPED_TRACE(fReport ? "a surprise removal" : "a stop");
        kstub::Kernel k;
        PDEVICE_OBJECT pdo = nullptr;
        HANDLE h = openStarted(k, &pdo);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        std::atomic<bool> fSurpriseRemoved{false}, fCounted{false};
        k.setHook(kstub::Hook::SurpriseRemovalCounted, [&] { fCounted = true; });
        std::thread::id idRemoval;
        testdrv::record().onPnp = [&](UCHAR uMinor) {
            if (uMinor == IRP_MN_SURPRISE_REMOVAL) {
                idRemoval = std::this_thread::get_id();
                fSurpriseRemoved = true;
            }
        };
        std::size_t iFirst = seenCount();
        NTSTATUS stInner = STATUS_UNSUCCESSFUL;
        bool fBeside = false;
        std::thread::id idDispatch;
        inDispatch(h, [&] {
            idDispatch = std::this_thread::get_id();
            stInner = reportOrStop(k, pdo, fReport);
            // Still inside the routine: the report reaches the driver beside it.
            fBeside = fReport && eventually([&] { return fSurpriseRemoved.load(); });
        });
        if (fReport) {
            EXPECT_EQ(stInner, STATUS_PENDING);
            EXPECT_TRUE(fBeside) << "the report did not come while the routine was inside";
            EXPECT_NE(idRemoval, idDispatch) << "the report ran inside the routine";
            EXPECT_EQ(pnpMinorsSince(iFirst), std::vector<UCHAR>{IRP_MN_SURPRISE_REMOVAL});
            EXPECT_TRUE(k.problems().empty()) << ::testing::PrintToString(k.problems());
        } else {
            EXPECT_EQ(stInner, kStatusInvalidDeviceState);
            expectStopRefused(k, pdo, iFirst);
        }
        // The worker has counted the open files: the last close brings the removal.
        EXPECT_TRUE(!fReport || eventually([&] { return fCounted.load(); }));
        CloseHandle(h);
        testdrv::record().onPnp = nullptr;
        k.setHook(kstub::Hook::SurpriseRemovalCounted, nullptr);
        if (fReport) {
            EXPECT_EQ(pnpMinorsSince(iFirst), (std::vector<UCHAR>{IRP_MN_SURPRISE_REMOVAL, IRP_MN_REMOVE_DEVICE}));
        }
        EXPECT_EQ(k.irpsOutstanding(), 0u);
    }
}

}  // namespace
