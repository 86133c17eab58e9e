// kvbus.sys, host half: the simulated HIX-5316 of the project's sim/, made
// as the demo makes it (tools/hixburst), behind the C interface of kvbus.h.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hixburst_board.h"
#include "kvbus.h"
#include "kvbus_log.h"
#include "sim/sim_boards.h"

namespace {

// Recursive, because the kernel half takes it through kvh_lock and then calls functions here that
// lock it again on the same thread, such as kvh_board_gone in submitUrb and kvh_board_received in
// the control device's IOCTL_KVBUS_RECEIVED.
std::recursive_mutex g_mx;
// Null until kvh_board_make runs when the bus starts; kvh_board_gone, kvh_board_state and
// kvh_board_received test for that.
std::unique_ptr<KVdepSim100::EzUsbBoard> g_board;

// The KVH_ constants in kvbus.h follow usbsim::UsbXfer's order, so the cast keeps each result's
// meaning.
int xferOf(usbsim::UsbXfer x) { return static_cast<int>(x); }

// Copies at most cbMax bytes and returns the count copied; an 18-byte descriptor asked for with
// cbMax 8 gives 8. With a null p nothing is copied, but the clipped count is still returned.
unsigned copyOut(const std::vector<uint8_t>& v, unsigned char* p, unsigned cbMax)
{
    unsigned cb = static_cast<unsigned>(v.size() < cbMax ? v.size() : cbMax);
    if (cb && p)
        std::memcpy(p, v.data(), cb);
    return cb;
}

// A download ends when a write to the CPU's control lets it run: the image
// the board recognised.
void logDownload(unsigned bRequest, unsigned wValue, const void* p, unsigned cb, int x)
{
    // Only a successful firmware request that writes the single byte 0 to the CPU control address
    // counts as the end of a download; every other vendor write returns here without a log line.
    if (bRequest != KVdepSim100::bRequestFirmware || wValue != KVdepSim100::addrCpuControl || cb != 1 ||
        *static_cast<const uint8_t*>(p) != 0 || x != KVH_OK)
        return;
    // The board keeps one download in its log (setLogCapacity(1) in kvh_board_make), so back() is
    // the one that just ended.
    std::vector<KVdepSim100::Download> v = g_board->downloads();
    if (v.empty())
        return;
    kvbusLog("board runs %s (%u writes)\n", v.back()._sgImage.empty() ? "no image" : v.back()._sgImage.c_str(),
             static_cast<unsigned>(v.back()._cWrites));
}

}  // namespace

extern "C" {

void kvh_lock(void) { g_mx.lock(); }
void kvh_unlock(void) { g_mx.unlock(); }

void kvh_board_make(void)
{
    std::lock_guard<std::recursive_mutex> lk(g_mx);
    // Replaces any earlier board; the default options give the demo's inputs before a test case
    // sets its own through kvh_set_case.
    g_board = KVdepSim100::makeHix5316();
    hixburst::prepareBoard(*g_board, hixburst::Options());
    // Of the board's own logs only the last download is read.
    g_board->setLogCapacity(1);
    // The run compares what it takes, from its start on, with the Linux build's board.
    g_board->countReceived();
    g_board->attach([] {});
    kvbusLog("board %s made\n", g_board->model().c_str());
}

// Read under the lock, because the kernel half calls it after each URB and each poll to decide
// whether to report the board gone.
int kvh_board_gone(void)
{
    std::lock_guard<std::recursive_mutex> lk(g_mx);
    return g_board && g_board->isUnplugged();
}

unsigned kvh_device_descriptor(unsigned char* p, unsigned cbMax)
{
    return copyOut(g_board->deviceDescriptor(), p, cbMax);
}

unsigned kvh_config_descriptor(unsigned iConfig, unsigned char* p, unsigned cbMax)
{
    return copyOut(g_board->configurationDescriptor(static_cast<uint8_t>(iConfig)), p, cbMax);
}

int kvh_set_configuration(unsigned uValue)
{
    return xferOf(g_board->setConfiguration(static_cast<uint8_t>(uValue)));
}

int kvh_set_interface(unsigned iInterface, unsigned iAlternate)
{
    return xferOf(g_board->setInterface(static_cast<uint8_t>(iInterface), static_cast<uint8_t>(iAlternate)));
}

int kvh_vendor_out(unsigned bRequest, unsigned wValue, unsigned wIndex, const void* p, unsigned cb)
{
    // The board's result is logged before it is returned, so a failed download-ending write
    // produces no "board runs" line.
    int x = xferOf(g_board->vendorOut(static_cast<uint8_t>(bRequest), static_cast<uint16_t>(wValue),
                                      static_cast<uint16_t>(wIndex), static_cast<const uint8_t*>(p), cb));
    logDownload(bRequest, wValue, p, cb, x);
    return x;
}

int kvh_bulk_out(unsigned bEndpoint, const void* p, unsigned cb)
{
    return xferOf(g_board->bulkOut(static_cast<uint8_t>(bEndpoint), static_cast<const uint8_t*>(p), cb));
}

int kvh_bulk_in(unsigned bEndpoint, void* p, unsigned cbMax, unsigned* pcb)
{
    std::size_t cb = 0;
    // The board counts in size_t and the C interface in unsigned; the count is narrowed here.
    int x = xferOf(g_board->bulkIn(static_cast<uint8_t>(bEndpoint), static_cast<uint8_t*>(p), cbMax, &cb));
    *pcb = static_cast<unsigned>(cb);
    return x;
}

void kvh_set_case(const KvBusCase* pcase)
{
    std::lock_guard<std::recursive_mutex> lk(g_mx);
    hixburst::Options opt;
    opt.input0Hz = pcase->input0Hz;
    opt.input1Hz = pcase->input1Hz;
    opt.eFault = static_cast<hixburst::FaultKind>(pcase->eFault);
    // Faults, forced state and identity are reset before the case's options are applied, so
    // nothing from the previous case carries over into this one.
    g_board->clearFaults();
    g_board->clearForced();
    g_board->setIdentity(KVdepSim100::boardIdentity(KVdepSim100::modelHix5316));
    hixburst::prepareBoard(*g_board, opt);
    kvbusLog("board set up: input0=%u input1=%u fault=%d\n", static_cast<unsigned>(opt.input0Hz),
             static_cast<unsigned>(opt.input1Hz), static_cast<int>(opt.eFault));
}

void kvh_unplug_during_burst(void)
{
    std::lock_guard<std::recursive_mutex> lk(g_mx);
    hixburst::unplugDuringBurst(*g_board);
    kvbusLog("board: the unplug fault is set\n");
}

void kvh_unplug_now(void)
{
    std::lock_guard<std::recursive_mutex> lk(g_mx);
    // Only the board goes away here; reporting it gone to plug and play is left to the caller
    // (kvReportGone in the control device).
    g_board->unplug();
    kvbusLog("board: unplugged\n");
}

void kvh_board_state(KvBusState* pstate)
{
    std::lock_guard<std::recursive_mutex> lk(g_mx);
    if (!g_board)
        return;
    pstate->fGone = g_board->isUnplugged();
    pstate->eProgram = static_cast<int32_t>(g_board->programKind());
    // Copies at most 31 characters and leaves the last byte as the caller set it; the control
    // device zeroes the whole block first, so the name ends with a terminator.
    std::strncpy(pstate->szModel, g_board->model().c_str(), sizeof pstate->szModel - 1);
    std::vector<uint8_t> id = g_board->identity();
    // The identity is clipped to the 16 bytes of mpbId, and cbId holds the count actually copied.
    pstate->cbId = static_cast<uint32_t>(id.size() < sizeof pstate->mpbId ? id.size() : sizeof pstate->mpbId);
    std::memcpy(pstate->mpbId, id.data(), pstate->cbId);
}

void kvh_board_received(char* sz, unsigned cchMax)
{
    std::lock_guard<std::recursive_mutex> lk(g_mx);
    // With no room at all, the buffer is left untouched.
    if (!cchMax)
        return;
    sz[0] = 0;
    if (!g_board)
        return;
    std::string sg = KVdepSim100::receivedText(g_board->received());
    // Reading empties the board's record, so the next call sees only what came after this one.
    g_board->clearReceived();
    std::strncpy(sz, sg.c_str(), cchMax - 1);
    sz[cchMax - 1] = 0;
}

}  // extern "C"
