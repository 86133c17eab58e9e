/*
 * Helpers shared by the driver tests build request blocks in a Bufs, encode device messages, and
 * track open handles so that teardown can close them. They can also park a driver thread at a
 * named point, or a removal after it counts files, so tests can check what runs beside it.
 * DriverTest ties them together: each test gets a fresh image and board, plugs and loads through
 * plugAndLoad or plugAndAdd, and finish closes leftover handles and checks teardown once.
 */
#include "drv_support.h"

#include <algorithm>
#include <cstring>

#include "kv_eventually.h"
#include "kv_joining_thread.h"
#include "kv_kmdf_stub.h"
#include "yekpro_qir.h"

namespace drvtest {

// Pointers run buffer limit, data limit, base: record(p, 16, 0) gives {p + 16, p, p}, an empty
// record with 16 bytes of room.
YekMemStruct record(void* pv, size_t cbBuf, size_t cbData)
{
    char* pch = static_cast<char*>(pv);
    return YekMemStruct{pch + cbBuf, pch + cbData, pch};
}

YekIoc& Bufs::put(const void* pvCtrl, size_t cbCtrl, size_t cbData)
{
    ioc = YekIoc{};
    // cbCtrl must fit in ctrlDown. The data record points at dataDown, but its contents are not
    // set here.
    std::memcpy(ctrlDown, pvCtrl, cbCtrl);
    ioc._cd = record(ctrlDown, cbCtrl, cbCtrl);
    ioc._dd = record(dataDown, cbData, cbData);
    return ioc;
}

YekIoc& Bufs::get()
{
    ioc = YekIoc{};
    ioc._cu = record(ctrlUp, sizeof ctrlUp, 0);
    ioc._du = record(dataUp, sizeof dataUp, 0);
    return ioc;
}

YekIoc& Bufs::xch(const void* pvCtrl, size_t cbCtrl, size_t cbData)
{
    put(pvCtrl, cbCtrl, cbData);
    // An exchange is a put plus empty up records spanning the whole up buffers.
    ioc._cu = record(ctrlUp, sizeof ctrlUp, 0);
    ioc._du = record(dataUp, sizeof dataUp, 0);
    return ioc;
}

YekIoc& Bufs::prochk(const std::string& sgSig)
{
    // Copies the terminating zero too, so the record spans size + 1 bytes.
    std::memcpy(sig, sgSig.c_str(), sgSig.size() + 1);
    return prochkBytes(sgSig.size() + 1);
}

YekIoc& Bufs::prochkBytes(size_t cb)
{
    ioc = YekIoc{};
    ioc._dd = record(sig, cb, cb);
    return ioc;
}

std::vector<char> qirWrite(unsigned uPort, unsigned uVal)
{
    KVdepQir100::QirWrite w;
    w.iPort(uPort);
    w.iVal(uVal);
    const char* pch = reinterpret_cast<const char*>(&w);
    return std::vector<char>(pch, pch + sizeof w);
}

std::vector<char> qirRead(unsigned uPort)
{
    KVdepQir100::QirRead r;
    r.iPort(uPort);
    const char* pch = reinterpret_cast<const char*>(&r);
    return std::vector<char>(pch, pch + sizeof r);
}

NTSTATUS OpenHandles::open(const std::string& sgPath, HANDLE* ph)
{
    *ph = nullptr;
    NTSTATUS st = kstub::io::create(sgPath.c_str(), ph);
    // Only handles that actually opened are tracked.
    if (NT_SUCCESS(st))
        _mph.push_back(*ph);
    return st;
}

NTSTATUS OpenHandles::close(HANDLE h)
{
    _mph.erase(std::remove(_mph.begin(), _mph.end(), h), _mph.end());
    return kstub::io::close(h);
}

void OpenHandles::closeAll()
{
    // Iterates over a copy, because close erases from _mph.
    for (HANDLE h : std::vector<HANDLE>(_mph))
        close(h);
}

NTSTATUS ioctlInOut(HANDLE h, ULONG uCode, void* pvBlock, ULONG cb)
{
    return kstub::io::ioctl(h, uCode, pvBlock, cb, pvBlock, cb);
}

namespace {
// One PointHold at a time; the hook finds it through this pointer.
std::atomic<PointHold*> g_pHold{nullptr};
std::atomic<int> g_cInHook{0};  // threads inside atPoint
}  // namespace

PointHold::PointHold(WmPoint ePoint, int cPass) : _ePoint(ePoint), _cPass(cPass)
{
    g_pHold = this;
    wmSetPointHook(atPoint);
}

PointHold::~PointHold()
{
    release();
    wmSetPointHook(nullptr);
    g_pHold = nullptr;
    // Waits until no thread is inside atPoint, so that none reads this object after it is gone.
    kvtest::eventually([] { return g_cInHook == 0; });
}

bool PointHold::waitHeld() const
{
    return kvtest::eventually([this] { return _fHeld.load(); });
}

void PointHold::atPoint(WmPoint ePoint)
{
    ++g_cInHook;
    PointHold* ph = g_pHold.load();
    // fetch_sub returns the old count: with cPass 1, the first arrival sees 1 and passes and the
    // second sees 0. Clearing the armed flag by exchange lets only one thread be held.
    if (ph && ePoint == ph->_ePoint && ph->_cPass.fetch_sub(1) <= 0 && ph->_fArmed.exchange(false)) {
        ph->_fHeld = true;
        kvtest::eventually([ph] { return ph->_fRelease.load(); });
    }
    --g_cInHook;
}

// Runs held until it parks at the point, then runs beside. Returns true only when beside blocks as
// the single waiter on pmtx; returns false if beside returns first or no thread reaches the point.
bool besideHeld(kstub::Kernel& k, WmPoint ePoint, const KMUTEX* pmtx, std::function<void()> held,
                std::function<void()> beside)
{
    PointHold hold(ePoint);
    kvtest::JoiningThread tHeld(std::move(held), [&] { hold.release(); });
    if (!hold.waitHeld()) {
        ADD_FAILURE() << "no thread came to the point";
        return false;
    }
    std::atomic<bool> fReturned{false};
    kvtest::JoiningThread tBeside(
        [&] {
            beside();
            fReturned = true;
        },
        [&] { hold.release(); });
    bool fWaited = false;
    EXPECT_TRUE(kvtest::eventually([&] {
        fWaited = k.waitersOn(pmtx) == 1;
        return fReturned || fWaited;
    })) << "the thread beside neither returned nor waits";
    // The held thread stays parked until this release, so it comes before the joins.
    hold.release();
    tHeld.join();
    tBeside.join();
    return fWaited;
}

namespace {
// The thread of a RemovalAfterCount, held at its count.
thread_local bool t_fRemovalAfterCount = false;
}  // namespace

RemovalAfterCount::RemovalAfterCount(kstub::Kernel& k, PDEVICE_OBJECT pdo) : _k(k)
{
    // Only the removal's own thread, and only on its first count, waits for go; every other thread
    // passes straight through.
    k.setHook(kstub::Hook::FilesCounted, [this] {
        if (t_fRemovalAfterCount && !_fCounted.exchange(true))
            kvtest::eventually([this] { return _fGo.load(); });
    });
    _pt.reset(new kvtest::JoiningThread(
        [this, pdo] {
            t_fRemovalAfterCount = true;
            _st = _k.pnp().remove(pdo);
            _fDone = true;
        },
        [this] { go(); }));
    // On return, the removal is parked just after counting the open files.
    EXPECT_TRUE(kvtest::eventually([this] { return isCounted(); })) << "the removal did not count the files";
}

RemovalAfterCount::~RemovalAfterCount()
{
    // Joins the removal thread before clearing the hook, since the hook uses this.
    _pt.reset();
    _k.setHook(kstub::Hook::FilesCounted, nullptr);
}

bool RemovalAfterCount::waitsFor(const IO_REMOVE_LOCK& rml) const
{
    bool fWaits = false;
    EXPECT_TRUE(kvtest::eventually([&] {
        fWaits = _k.waitersOn(&rml.RemoveEvent) == 1;
        return fWaits || isDone();
    })) << "the removal neither returned nor waits for the board";
    // A removal that has already returned does not count as waiting.
    return fWaits && !isDone();
}

NTSTATUS RemovalAfterCount::result()
{
    _pt->join();
    return _st.load();
}

void expectCleanTeardown(kvworld::World& world)
{
    kvworld::Report r = world.teardown();
    EXPECT_TRUE(r.clean()) << r.text();
    EXPECT_EQ(world.kernel().pool().outstanding(), 0u) << world.kernel().pool().describeOutstanding();
    EXPECT_EQ(world.kernel().pool().executableAllocations(), 0u) << "blocks of executable pool";
}

DriverTest::DriverTest() : board(KVdepSim100::makeHix5316())
{
    // A fresh image for every test: the slots and the module choice.
    wmImageLoad();
}

DriverTest::~DriverTest()
{
    wmSetCardModule(nullptr);
}

NTSTATUS DriverTest::loadDriver()
{
    // The card module is chosen before the driver entry runs.
    wmSetCardModule(cardModule());
    return world.loadDriver(FxDriverEntry);
}

usbstub::UsbDevice& DriverTest::plugAndLoad(KVdepSim100::EzUsbBoard* pboard)
{
    pdev = &world.plug(pboard ? *pboard : *board, 0u);
    EXPECT_EQ(loadDriver(), STATUS_SUCCESS);
    return *pdev;
}

usbstub::UsbDevice& DriverTest::plugAndAdd(std::optional<uint32_t> cardType, const std::u16string& driverKey)
{
    // With auto-enumeration off, the test calls addDevice itself once the driver is loaded.
    k().pnp().setAutoEnumerate(false);
    pdev = &world.plug(*board, cardType, driverKey);
    EXPECT_EQ(loadDriver(), STATUS_SUCCESS);
    EXPECT_EQ(k().pnp().addDevice(pdev->pdo()), STATUS_SUCCESS);
    return *pdev;
}

std::vector<usbstub::UrbRecord> DriverTest::urbs(usbstub::UrbKind kind) const
{
    std::vector<usbstub::UrbRecord> r;
    for (const usbstub::UrbRecord& u : pdev->urbLog())
        if (u.kind == kind)
            r.push_back(u);
    return r;
}

std::vector<usbstub::UrbRecord> DriverTest::bulk() const
{
    std::vector<usbstub::UrbRecord> r;
    for (const usbstub::UrbRecord& u : pdev->urbLog())
        if (u.kind == usbstub::UrbKind::BulkIn || u.kind == usbstub::UrbKind::BulkOut)
            r.push_back(u);
    return r;
}

PDEVICE_OBJECT DriverTest::fdo(int iSlot)
{
    // The slot becomes the name's suffix; slot 0 gives \Device\ZEDOZ_EVU_0.
    return k().findDevice("\\Device\\ZEDOZ_EVU_" + std::to_string(iSlot));
}

NTSTATUS DriverTest::open(HANDLE* ph, const std::string& sgRest, int iSlot)
{
    return _handles.open("\\\\.\\ZEDOZ_EVU_" + std::to_string(iSlot) + sgRest, ph);
}

HANDLE DriverTest::openOk(const std::string& sgRest, int iSlot)
{
    HANDLE h = nullptr;
    EXPECT_EQ(open(&h, sgRest, iSlot), STATUS_SUCCESS) << sgRest;
    return h;
}

NTSTATUS DriverTest::close(HANDLE h)
{
    return _handles.close(h);
}

NTSTATUS DriverTest::ioctl(HANDLE h, ULONG uCode, void* pvBlock, ULONG cb)
{
    return ioctlInOut(h, uCode, pvBlock, cb);
}

void DriverTest::finish()
{
    // May run from a test and again from TearDown; only the first call does anything.
    if (_fFinished)
        return;
    _fFinished = true;
    _handles.closeAll();
    expectCleanTeardown(world);
}

void DriverTest::TearDown()
{
    finish();
}

}  // namespace drvtest
