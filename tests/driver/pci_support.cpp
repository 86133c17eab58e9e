/*
 * Helpers for the PCI board tests. AsyncIoctl issues a device control on a thread of its own, so a
 * test can leave a request waiting in the driver; unless the test supplies another release, it
 * cancels the request on the handle until it ends. PciTest loads the image, resets the board's
 * knobs, and turns on every debug line class. It plugs a PCI board, loads the driver through the
 * framework entry with the test's card module, and finds the device object and card by device
 * name. TearDown closes the handles still open and checks, once only, that the world is torn down
 * with nothing left.
 */
#include "pci_support.h"

#include "kv_kmdf_stub.h"

namespace drvtest {

AsyncIoctl::AsyncIoctl(HANDLE h, ULONG uCode, void* pvBlock, ULONG cb, std::function<void()> release)
    : _h(h),
      _t(
          [this, uCode, pvBlock, cb] {
              // The block is both input and output, so the reply lands in the same buffers.
              _st = kstub::io::ioctl(_h, uCode, pvBlock, cb, pvBlock, cb);
              _fDone = true;
          },
          release ? std::move(release) : [this] { cancelUntilDone(); })
{
}

NTSTATUS AsyncIoctl::result()
{
    // The wait is bounded. A request still waiting after it yields STATUS_PENDING and its thread
    // is not joined here.
    if (!kvtest::eventually([this] { return isDone(); }))
        return STATUS_PENDING;
    _t.join();
    return _st.load();
}

void AsyncIoctl::cancelUntilDone()
{
    // The cancel is repeated each round until the request ends or the bounded wait runs out; a
    // finished request is not cancelled.
    kvtest::eventually([this] {
        if (!isDone())
            kstub::io::cancel(_h);
        return isDone();
    });
}

PciTest::PciTest()
{
    wmImageLoad();
    pioReset();
    // Every class of line, the scheduler's among them.
    world.setDebug(0x3FF);
}

PciTest::~PciTest()
{
    wmSetCardModule(nullptr);
}

NTSTATUS PciTest::loadDriver()
{
    wmSetCardModule(cardModule());
    return world.loadDriver(FxDriverEntry);
}

pcistub::PciDevice& PciTest::plugAndLoad(pcistub::PciProps props)
{
    pdev = &world.plugPci(board, props);
    EXPECT_EQ(loadDriver(), STATUS_SUCCESS);
    return *pdev;
}

pcistub::PciDevice& PciTest::plugAndAdd(pcistub::PciProps props)
{
    k().pnp().setAutoEnumerate(false);
    pdev = &world.plugPci(board, props);
    EXPECT_EQ(loadDriver(), STATUS_SUCCESS);
    EXPECT_EQ(k().pnp().addDevice(pdev->pdo()), STATUS_SUCCESS);
    return *pdev;
}

PDEVICE_OBJECT PciTest::fdo()
{
    return k().findDevice("\\Device\\ZEDOZ_EVU_0");
}

CardBus* PciTest::card()
{
    PDEVICE_OBJECT p = fdo();
    // The extension is read as a Card and then cast down to CardBus. The result is null once the
    // device object is gone.
    return p ? static_cast<CardBus*>(static_cast<Card*>(p->DeviceExtension)) : nullptr;
}

NTSTATUS PciTest::open(HANDLE* ph, const std::string& sgRest)
{
    return _handles.open("\\\\.\\ZEDOZ_EVU_0" + sgRest, ph);
}

HANDLE PciTest::openOk(const std::string& sgRest)
{
    HANDLE h = nullptr;
    EXPECT_EQ(open(&h, sgRest), STATUS_SUCCESS) << sgRest;
    return h;
}

NTSTATUS PciTest::close(HANDLE h)
{
    return _handles.close(h);
}

NTSTATUS PciTest::ioctl(HANDLE h, ULONG uCode, void* pvBlock, ULONG cb)
{
    return ioctlInOut(h, uCode, pvBlock, cb);
}

std::string PciTest::readText(HANDLE h)
{
    char mpch[1024] = {};
    ULONG_PTR cb = 0;
    EXPECT_EQ(kstub::io::read(h, mpch, sizeof mpch, &cb), STATUS_SUCCESS);
    return std::string(mpch, cb);
}

std::unique_ptr<AsyncIoctl> PciTest::pendGet(HANDLE h, Bufs& b)
{
    // The "pend (" lines are counted before the get, so waitPended waits for exactly the one this
    // get adds. If the get does not pend in time, the function returns null and the AsyncIoctl is
    // destroyed, which runs its release.
    size_t cPended = log().count("pend (");
    auto get = std::make_unique<AsyncIoctl>(h, IOCTL_YEK_GET, &b.get());
    return waitPended(cPended + 1) ? std::move(get) : nullptr;
}

void PciTest::finish()
{
    // This guard makes finish run once, whether the test calls it or TearDown does.
    if (_fFinished)
        return;
    _fFinished = true;
    _handles.closeAll();
    expectCleanTeardown(world);
}

void PciTest::TearDown()
{
    finish();
}

}  // namespace drvtest
