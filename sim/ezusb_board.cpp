/*
 * Simulates an EZ-USB board for the USB bus model. The bus calls descriptors, configuration,
 * vendor writes and bulk transfers; tests call setters and log readers from other threads. Every
 * entry point takes one recursive mutex. Vendor writes made while the CPU is held are collected,
 * and releasing the CPU matches them against the known firmware images to choose a program. On an
 * operating program, bulkOut pairs a control transfer with a data transfer per channel. process
 * then applies unplug faults, the request hook or the program, queueAnswer applies answer faults,
 * queueUp queues data then control, and bulkIn hands the packets out one by one.
 */
#include "sim/ezusb_board.h"

#include <algorithm>
#include <cstring>

#include "fwgen.h"
#include "sim/usb_descriptors.h"

namespace KVdepSim100 {

using usbsim::UsbXfer;
using Lock = std::unique_lock<std::recursive_mutex>;

namespace {

struct KnownImage {
    std::string _sgName;
    std::vector<KVdepFw100::FwRecord> _mprec;  // without the end record
};

const std::vector<KnownImage>& knownImages()
{
    // Built once on first use; the static initialisation is thread-safe, so concurrent boards
    // share one list.
    static const std::vector<KnownImage> mpimg = [] {
        std::vector<KnownImage> mp;
        for (const KVdepFw100::FwImageInfo& info : KVdepFw100::fwImages()) {
            KnownImage img{info._szName, KVdepFw100::fwImage(info._szName)};
            img._mprec.pop_back();
            mp.push_back(std::move(img));
        }
        return mp;
    }();
    return mpimg;
}

// Maps an OUT endpoint to channel 0 or 1; any other endpoint, epUnusedOut included, gives -1.
int channelOfOut(uint8_t bEndpoint) { return bEndpoint == epDown0 ? 0 : bEndpoint == epDown1 ? 1 : -1; }
int channelOfIn(uint8_t bEndpoint) { return bEndpoint == epUp0 ? 0 : bEndpoint == epUp1 ? 1 : -1; }

// The OUT endpoints, in the order received() gives them.
const uint8_t mpepOut[3] = {epUnusedOut, epDown0, epDown1};

// The answer's control as a message of another type.
std::vector<uint8_t> retyped(WireProto eProto, const WireMsg& msg, uint32_t eType)
{
    // With no descriptor for the new type, the original control is encoded and its first byte,
    // which process reads as the type, is overwritten. Otherwise only the fields that both types
    // have by name are carried over.
    WireMsg msgNew = wireMsg(eProto, static_cast<int>(eType));
    if (!msgNew._pdesc) {
        std::vector<uint8_t> mpb = wireEncode(msg);
        if (!mpb.empty())
            mpb[0] = static_cast<uint8_t>(eType);
        return mpb;
    }
    for (const WireField& f : msgNew._pdesc->_mpField)
        if (msg.has(f._szName))
            msgNew.set(f._szName, msg.get(f._szName));
    return wireEncode(msgNew);
}

}  // namespace

EzUsbBoard::EzUsbBoard(std::string sgModel, uint16_t uPid, std::vector<uint8_t> mpbIdentity)
    : _sgModel(std::move(sgModel)), _uPid(uPid), _mpbIdentity(std::move(mpbIdentity)), _mpbMem(cbMemory, 0)
{
    // Matches _fCpuHeld's initial true, so memory and flag agree at power-up.
    _mpbMem[addrCpuControl] = 1;  // the CPU is held at power-up
}

EzUsbBoard::~EzUsbBoard() = default;

// Copies the callback and drops the lock before calling it, because the bus takes its own lock and
// may call back into the board. Callers must not touch board state after this. With a recursive
// mutex, an outer lock() still holds it, which is why the header forbids that.
void EzUsbBoard::notify(Lock& lk)
{
    std::function<void()> fn = _fnNotify;
    lk.unlock();
    if (fn)
        fn();
}

// ---- what the bus calls ----

void EzUsbBoard::attach(std::function<void()> notify)
{
    Lock lk(_mx);
    _fnNotify = std::move(notify);
}

std::vector<uint8_t> EzUsbBoard::deviceDescriptor()
{
    Lock lk(_mx);
    if (_fUnplugged)
        return {};
    return _mpbDevDescOverride ? *_mpbDevDescOverride : deviceDescriptorBytes(0, _uPid, 0x0100);
}

std::vector<uint8_t> EzUsbBoard::configurationDescriptor(uint8_t iConfig)
{
    Lock lk(_mx);
    // Only configuration index 0 exists.
    if (_fUnplugged || iConfig != 0)
        return {};
    return _mpbConfDescOverride ? *_mpbConfDescOverride : configurationDescriptorBytes(boardEndpoints());
}

UsbXfer EzUsbBoard::setConfiguration(uint8_t bConfigurationValue)
{
    Lock lk(_mx);
    if (_fUnplugged)
        return UsbXfer::NoResponse;
    // Value 0 unconfigures; any value other than bConfigValue stalls. Both accepted values reset
    // the alternate setting to 0.
    if (bConfigurationValue != 0 && bConfigurationValue != bConfigValue)
        return UsbXfer::Stall;
    _bConfig = bConfigurationValue;
    _bAlt = 0;
    return UsbXfer::Ok;
}

UsbXfer EzUsbBoard::setInterface(uint8_t bIf, uint8_t bAlternate)
{
    Lock lk(_mx);
    if (_fUnplugged)
        return UsbXfer::NoResponse;
    if (_bConfig == 0 || bIf != bInterface || bAlternate > bAltBoard)
        return UsbXfer::Stall;
    _bAlt = bAlternate;
    return UsbXfer::Ok;
}

UsbXfer EzUsbBoard::vendorOut(uint8_t bRequest, uint16_t wValue, uint16_t, const uint8_t* pData, std::size_t cb)
{
    Lock lk(_mx);
    if (_fUnplugged)
        return UsbXfer::NoResponse;
    // The bound is computed in a wider type, e.g. wValue 0xFFF0 with cb 0x20 gives 0x10010 >
    // 0x10000 and stalls instead of wrapping.
    if (bRequest != bRequestFirmware || (cb > 0 && !pData) || wValue + cb > cbMemory)
        return UsbXfer::Stall;
    if (_fCountReceived)
        _rbMemory.add(wValue, pData, cb);
    std::vector<uint8_t> mpb(pData, pData + cb);
    // Every accepted write is logged, with the hold state from before this write.
    _mpVendor.push_back(VendorWrite{wValue, mpb, _fCpuHeld});
    if (cb > 0)
        std::memcpy(&_mpbMem[wValue], pData, cb);
    // A write covering the control byte sets hold from bit 0 and is not part of the download. E.g.
    // writing {0} at 0xE600 releases the CPU. Writes made while the CPU runs reach memory but are
    // not collected.
    if (wValue <= addrCpuControl && addrCpuControl < wValue + cb) {
        if (_mpbMem[addrCpuControl] & 1)
            holdCpu();
        else
            releaseCpu();
    } else if (_fCpuHeld) {
        _mpwrDownload.emplace_back(wValue, std::move(mpb));
    }
    return UsbXfer::Ok;
}

bool EzUsbBoard::bulkReady() const { return _bConfig == bConfigValue && _bAlt == bAltBoard; }

UsbXfer EzUsbBoard::silentIn() const { return _fStallWhenSilent ? UsbXfer::Stall : UsbXfer::Pending; }

UsbXfer EzUsbBoard::bulkOut(uint8_t bEndpoint, const uint8_t* pData, std::size_t cb)
{
    Lock lk(_mx);
    if (_fUnplugged)
        return UsbXfer::NoResponse;
    int iChan = channelOfOut(bEndpoint);
    // Stall checks come before the Disconnected check, so a disconnected board still stalls a bad
    // endpoint.
    if (!bulkReady() || (iChan < 0 && bEndpoint != epUnusedOut) || (cb > 0 && !pData))
        return UsbXfer::Stall;
    if (_eProg == ProgramKind::Disconnected)
        return UsbXfer::NoResponse;
    // iChan + 1 maps the unused endpoint to 0 and channels 0 and 1 to 1 and 2, the order of
    // mpepOut. The bytes are counted even when no program reads them.
    if (_fCountReceived)
        _mprbOut[iChan + 1].add(bEndpoint, pData, cb);
    if (_eProg != ProgramKind::Operating || iChan < 0)
        return UsbXfer::Ok;  // nobody reads it
    std::vector<uint8_t> mpb(pData, pData + cb);
    Channel& chan = _mpchan[iChan];
    // The first transfer of a pair is the control. Unplug faults with value 0 fire here, before
    // the data arrives; nonzero ones fire in process. An empty control gives type -1, which only
    // faults without a type filter match.
    if (!chan._fHaveCtrl) {
        chan._fHaveCtrl = true;
        chan._mpbCtrl = std::move(mpb);
        int eType = chan._mpbCtrl.empty() ? -1 : chan._mpbCtrl[0];
        if (!takeFaults(iChan, eType, [](const Fault& f) {
                 return f._eKind == FaultKind::Unplug && f._uValue == 0;
             }).empty())
            goAway();
        return UsbXfer::Ok;
    }
    // The pair is complete. The flag is cleared and the control moved out before process runs, so
    // a goAway inside it resets a channel that holds no leftovers.
    chan._fHaveCtrl = false;
    std::vector<uint8_t> mpbCtrl = std::move(chan._mpbCtrl);
    process(iChan, mpbCtrl, mpb);
    return UsbXfer::Ok;
}

UsbXfer EzUsbBoard::bulkIn(uint8_t bEndpoint, uint8_t* pBuf, std::size_t cbMax, std::size_t* pcb)
{
    Lock lk(_mx);
    // Zeroed first, so every non-Ok return reports 0 bytes.
    if (pcb)
        *pcb = 0;
    if (_fUnplugged)
        return UsbXfer::NoResponse;
    int iChan = channelOfIn(bEndpoint);
    if (!bulkReady() || (iChan < 0 && bEndpoint != epUnusedIn))
        return UsbXfer::Stall;
    if (_eProg == ProgramKind::Disconnected)
        return UsbXfer::NoResponse;
    if (iChan < 0 || _eProg != ProgramKind::Operating)
        return silentIn();
    std::deque<Packet>& q = _mpchan[iChan]._qUp;
    // While held, the queue stays intact and the host sees silence.
    if (q.empty() || _fHold)
        return silentIn();
    Packet pkt = std::move(q.front());
    q.pop_front();
    // An oversized packet is dropped; if it was data, packets up to and including the next control
    // go too. E.g. [data 100, ctrl 8] with cbMax 64 leaves the queue empty. pBuf is not written.
    if (pkt._mpb.size() > cbMax) {
        while (!pkt._fCtrl && !q.empty()) {  // the host gives up on this answer
            pkt = std::move(q.front());
            q.pop_front();
        }
        return UsbXfer::Babble;
    }
    const std::vector<uint8_t>& mpb = pkt._mpb;
    if (!mpb.empty())
        std::memcpy(pBuf, mpb.data(), mpb.size());
    if (pcb)
        *pcb = mpb.size();
    return UsbXfer::Ok;
}

// ---- the controller ----

void EzUsbBoard::holdCpu()
{
    // _pprog is cleared, but _pqir and _psio keep the last programs for inspection. Configuration
    // is untouched. Resetting the channels drops queued answers and any half-received request.
    _fCpuHeld = true;
    _eProg = ProgramKind::None;
    _sgImage.clear();
    _pprog = nullptr;
    _mpwrDownload.clear();
    for (Channel& chan : _mpchan)
        chan = Channel();
}

// Returns the first image whose records match the collected writes in count, address, length and
// bytes, in order.
std::string EzUsbBoard::recognise() const
{
    for (const KnownImage& img : knownImages()) {
        if (img._mprec.size() != _mpwrDownload.size())
            continue;
        bool fSame = true;
        for (size_t i = 0; fSame && i < img._mprec.size(); ++i) {
            const KVdepFw100::FwRecord& rec = img._mprec[i];
            const auto& wr = _mpwrDownload[i];
            fSame = wr.first == rec._addr && wr.second.size() == rec._cData &&
                    std::equal(wr.second.begin(), wr.second.end(), rec._mpbData.begin());
        }
        if (fSame)
            return img._sgName;
    }
    return std::string();
}

void EzUsbBoard::releaseCpu()
{
    // Releasing a running CPU again does nothing, so it logs no second download.
    if (!_fCpuHeld)
        return;
    _fCpuHeld = false;
    _sgImage = recognise();
    // Each release from hold logs a download, recognised or not.
    _mpDownload.push_back(Download{_sgImage, _mpwrDownload.size()});
    _mpwrDownload.clear();
    if (_sgImage.empty()) {
        _eProg = ProgramKind::Unknown;
    } else if (_sgImage == "gid_firmware") {
        _eProg = ProgramKind::Idle;
    } else if (_sgImage == "gdc_firmware") {
        _eProg = ProgramKind::Disconnected;
    } else if (_sgImage == "qir_firmware") {
        _eProg = ProgramKind::Operating;
        // Each start creates a fresh program. It is given the board's bench, so what the test
        // wired stays across downloads.
        _pqir = std::make_shared<QirProgram>(_mpbIdentity, &_hix);
        // The program's log capacity follows the board's request log.
        _pqir->setLogCapacity(_mpReq.capacity());
        _pprog = _pqir.get();
    } else {
        _eProg = ProgramKind::Operating;
        _psio = std::make_shared<SioProgram>(_mpbIdentity, &_sioBench);
        _psio->setLogCapacity(_mpReq.capacity());
        _pprog = _psio.get();
    }
}

// ---- requests and answers ----

std::vector<Fault> EzUsbBoard::takeFaults(int iChan, int eType, const std::function<bool(const Fault&)>& which)
{
    // A fault's type or channel of -1 matches any. _cSkip matching calls pass before it fires. A
    // negative _cTimes never reaches 0, so it fires every time. E.g. skip 1, times 2: the first
    // match is skipped, the next two fire, then it is removed.
    std::vector<Fault> mpf;
    for (ArmedFault& af : _mpFault) {
        if (!which(af._f) || af._cTimes == 0)
            continue;
        if ((af._f._eType >= 0 && af._f._eType != eType) || (af._f._iChan >= 0 && af._f._iChan != iChan))
            continue;
        if (af._cSkip > 0) {
            --af._cSkip;
            continue;
        }
        if (af._cTimes > 0)
            --af._cTimes;
        mpf.push_back(af._f);
    }
    // Exhausted faults are removed, including ones armed with _cTimes 0, which never fire.
    _mpFault.erase(std::remove_if(_mpFault.begin(), _mpFault.end(),
                                  [](const ArmedFault& af) { return af._cTimes == 0; }),
                   _mpFault.end());
    return mpf;
}

void EzUsbBoard::process(int iChan, const std::vector<uint8_t>& mpbCtrl, const std::vector<uint8_t>& mpbData)
{
    // Logged before any fault, so requests that unplug the board appear too.
    RequestRecord& rec = _mpReq.pushSlot();  // a full log reuses the slot's storage
    rec._iChan = iChan;
    rec._mpbCtrl.assign(mpbCtrl.begin(), mpbCtrl.end());
    rec._mpbData.assign(mpbData.begin(), mpbData.end());
    int eType = mpbCtrl.empty() ? -1 : mpbCtrl[0];
    if (!takeFaults(iChan, eType, [](const Fault& f) {
             return f._eKind == FaultKind::Unplug && f._uValue != 0;
         }).empty()) {
        goAway();
        return;
    }
    // A hook's answer takes precedence and skips the answer faults in queueAnswer; nullopt lets
    // the program answer.
    if (_hook) {
        std::optional<RawAnswer> raw = _hook(iChan, mpbCtrl, mpbData);
        if (raw) {
            if (!raw->_fSilent) {
                queueUp(iChan, std::move(raw->_mpbData), std::move(raw->_mpbCtrl));
            }
            return;
        }
    }
    // _pprog is set here, since bulkOut calls process only while Operating, and that state always
    // comes with a program.
    WireDecode dec = wireDecode(_pprog->proto(), mpbCtrl);
    if (dec._eErr != WireError::None) {
        // An undecodable control is logged and gets no answer, so the host's IN stays silent.
        _mpErr.push_back(ProtocolError{iChan, mpbCtrl, wireErrorText(dec._eErr)});
        return;
    }
    Answer ans = _pprog->handle(iChan, dec._msg, mpbData);
    if (ans._fSilent) {
        if (ans._szRefused)
            _mpErr.push_back(ProtocolError{iChan, mpbCtrl, ans._szRefused});
        return;
    }
    queueAnswer(iChan, eType, std::move(ans));
}

void EzUsbBoard::queueAnswer(int iChan, int eTypeRequest, Answer ans)
{
    // All matching non-unplug faults are consumed at once. NoAnswer drops the whole answer,
    // whatever else matched.
    std::vector<Fault> mpf =
        takeFaults(iChan, eTypeRequest, [](const Fault& f) { return f._eKind != FaultKind::Unplug; });
    std::vector<uint8_t> mpbCtrl;
    bool fRetyped = false;
    for (const Fault& f : mpf) {
        switch (f._eKind) {
        case FaultKind::NoAnswer:
            return;
        case FaultKind::ErrorCode:
            ans._ctrl.set("eErr", f._uValue);
            break;
        case FaultKind::WrongType:
            // The bytes are taken from the control as it stands at this point in the list, so an
            // ErrorCode listed later does not reach them.
            mpbCtrl = retyped(_pprog->proto(), ans._ctrl, f._uValue);
            fRetyped = true;
            break;
        default:
            break;
        }
    }
    if (!fRetyped)
        mpbCtrl = wireEncode(ans._ctrl);
    // Size faults act on the encoded bytes. E.g. a 12-byte control becomes 4 bytes with
    // TruncateControl 4, but stays 12 with OversizeControl 4.
    for (const Fault& f : mpf) {
        if (f._eKind == FaultKind::TruncateControl)
            mpbCtrl.resize(std::min<size_t>(mpbCtrl.size(), f._uValue));
        else if (f._eKind == FaultKind::OversizeControl)
            mpbCtrl.resize(std::max<size_t>(mpbCtrl.size(), f._uValue), 0);
        else if (f._eKind == FaultKind::OversizeData)
            ans._mpbData.resize(std::max<size_t>(ans._mpbData.size(), f._uValue), 0);
    }
    queueUp(iChan, std::move(ans._mpbData), std::move(mpbCtrl));
}

// Queues data then the flagged control, the order bulkIn relies on when it drops an oversized
// answer.
void EzUsbBoard::queueUp(int iChan, std::vector<uint8_t> mpbData, std::vector<uint8_t> mpbCtrl)
{
    _mpchan[iChan]._qUp.push_back(Packet{std::move(mpbData), false});
    _mpchan[iChan]._qUp.push_back(Packet{std::move(mpbCtrl), true});
}

// Only cuts the board off; the program and configuration stay. It does not wake the bus, so unplug
// does that itself.
void EzUsbBoard::goAway()
{
    _fUnplugged = true;
    for (Channel& chan : _mpchan)
        chan = Channel();
}

// ---- state and set-up ----

std::vector<uint8_t> EzUsbBoard::identity() const
{
    Lock lk(_mx);
    return _mpbIdentity;
}

void EzUsbBoard::setIdentity(std::vector<uint8_t> mpb)
{
    Lock lk(_mx);
    _mpbIdentity = std::move(mpb);
    // Running or stopped programs take the new identity too.
    if (_pqir)
        _pqir->setIdentity(_mpbIdentity);
    if (_psio)
        _psio->setIdentity(_mpbIdentity);
}

bool EzUsbBoard::isCpuHeld() const
{
    Lock lk(_mx);
    return _fCpuHeld;
}

ProgramKind EzUsbBoard::programKind() const
{
    Lock lk(_mx);
    return _eProg;
}

std::string EzUsbBoard::runningImage() const
{
    Lock lk(_mx);
    return _sgImage;
}

uint8_t EzUsbBoard::memory(uint16_t addr) const
{
    Lock lk(_mx);
    return _mpbMem[addr];
}

std::vector<VendorWrite> EzUsbBoard::vendorWrites() const
{
    Lock lk(_mx);
    return _mpVendor.toVector();
}

std::vector<Download> EzUsbBoard::downloads() const
{
    Lock lk(_mx);
    return _mpDownload.toVector();
}

uint8_t EzUsbBoard::configurationValue() const
{
    Lock lk(_mx);
    return _bConfig;
}

uint8_t EzUsbBoard::alternateSetting() const
{
    Lock lk(_mx);
    return _bAlt;
}

std::shared_ptr<QirProgram> EzUsbBoard::qir() const
{
    Lock lk(_mx);
    return _pqir;
}

std::shared_ptr<SioProgram> EzUsbBoard::sio() const
{
    Lock lk(_mx);
    return _psio;
}

void EzUsbBoard::setSignal(int iChan, InputSignal sig)
{
    Lock lk(_mx);
    // iChan & 1 folds any channel number to 0 or 1, e.g. 3 gives 1.
    _hix._mpSignal[iChan & 1] = std::move(sig);
}

void EzUsbBoard::scriptLine(int iChan, uint64_t tRelease, const FifoLine& line)
{
    Lock lk(_mx);
    ScriptedLine sl{tRelease, line};
    _hix._mpScript[iChan & 1].push_back(sl);
    // The line is kept in the bench for later starts and, if qir is the running program, is also
    // handed to its FPGA now. A stopped qir stays in _pqir, hence the comparison with _pprog.
    if (_pprog && _pprog == _pqir.get())
        _pqir->fpga().injectScripted(iChan & 1, sl);
}

void EzUsbBoard::clearScript(int iChan)
{
    Lock lk(_mx);
    _hix._mpScript[iChan & 1].clear();
}

void EzUsbBoard::setFpgaOptions(const FpgaOptions& opt)
{
    Lock lk(_mx);
    _hix._opt = opt;
}

FpgaOptions EzUsbBoard::fpgaOptions() const
{
    Lock lk(_mx);
    return _hix._opt;
}

void EzUsbBoard::forceFillCount(int iChan, uint32_t u)
{
    Lock lk(_mx);
    _hix._mpFillForced[iChan & 1] = u;
}

void EzUsbBoard::forceFifoWord(int iChan, uint16_t w)
{
    Lock lk(_mx);
    _hix._mpWordForced[iChan & 1] = w;
}

void EzUsbBoard::clearForced()
{
    Lock lk(_mx);
    for (int i = 0; i < 2; ++i) {
        _hix._mpFillForced[i].reset();
        _hix._mpWordForced[i].reset();
    }
}

void EzUsbBoard::advanceClock(uint64_t cTicks)
{
    Lock lk(_mx);
    if (_pprog && _pprog == _pqir.get())
        _pqir->fpga().advance(cTicks);
}

void EzUsbBoard::setSioInputs(uint16_t u)
{
    Lock lk(_mx);
    _sioBench._uInputs = u;
}

void EzUsbBoard::setSioLoopback(bool f)
{
    Lock lk(_mx);
    _sioBench._fLoopback = f;
}

void EzUsbBoard::injectFault(const Fault& fault)
{
    Lock lk(_mx);
    // The counters are copied, so takeFaults counts down its own copies.
    _mpFault.push_back(ArmedFault{fault, fault._cSkip, fault._cTimes});
}

void EzUsbBoard::clearFaults()
{
    Lock lk(_mx);
    _mpFault.clear();
}

void EzUsbBoard::unplug()
{
    Lock lk(_mx);
    goAway();
    notify(lk);
}

bool EzUsbBoard::isUnplugged() const
{
    Lock lk(_mx);
    return _fUnplugged;
}

void EzUsbBoard::replug()
{
    Lock lk(_mx);
    // holdCpu drops the program and the queues. Faults, the hook, descriptor overrides,
    // silent-stall mode, counting and the logs remain.
    holdCpu();
    _fUnplugged = false;
    _fHold = false;
    _bConfig = 0;
    _bAlt = 0;
    std::fill(_mpbMem.begin(), _mpbMem.end(), 0);
    _mpbMem[addrCpuControl] = 1;
}

void EzUsbBoard::holdAnswers(bool f)
{
    Lock lk(_mx);
    _fHold = f;
    // Only a release wakes the bus, so waiting INs are retried.
    if (!f)
        notify(lk);
}

void EzUsbBoard::pushAnswer(int iChan, std::vector<uint8_t> mpbCtrl, std::vector<uint8_t> mpbData)
{
    Lock lk(_mx);
    // Bypasses program and faults. It is queued even without an operating program, but bulkIn
    // hands it out only while one operates.
    queueUp(iChan & 1, std::move(mpbData), std::move(mpbCtrl));
    notify(lk);
}

void EzUsbBoard::setStallWhenSilent(bool f)
{
    Lock lk(_mx);
    _fStallWhenSilent = f;
    notify(lk);
}

void EzUsbBoard::setRequestHook(RequestHook hook)
{
    Lock lk(_mx);
    _hook = std::move(hook);
}

void EzUsbBoard::overrideDeviceDescriptor(std::vector<uint8_t> mpb)
{
    Lock lk(_mx);
    _mpbDevDescOverride = std::move(mpb);
}

void EzUsbBoard::overrideConfigurationDescriptor(std::vector<uint8_t> mpb)
{
    Lock lk(_mx);
    _mpbConfDescOverride = std::move(mpb);
}

std::vector<RequestRecord> EzUsbBoard::requests() const
{
    Lock lk(_mx);
    return _mpReq.toVector();
}

std::vector<ProtocolError> EzUsbBoard::protocolErrors() const
{
    Lock lk(_mx);
    return _mpErr.kept();
}

std::size_t EzUsbBoard::cProtocolErrors() const
{
    Lock lk(_mx);
    return std::size_t(_mpErr.total());
}

void EzUsbBoard::setLogCapacity(std::size_t n)
{
    Lock lk(_mx);
    // Applies to the existing programs as well as the board's logs.
    _mpVendor.setCapacity(n);
    _mpDownload.setCapacity(n);
    _mpReq.setCapacity(n);
    if (_pqir)
        _pqir->setLogCapacity(n);
    if (_psio)
        _psio->setLogCapacity(n);
}

size_t EzUsbBoard::cPacketsWaiting(int iChan) const
{
    Lock lk(_mx);
    // Counts packets: two per answer.
    return _mpchan[iChan & 1]._qUp.size();
}

std::vector<ReceivedFrom> EzUsbBoard::received() const
{
    Lock lk(_mx);
    // Memory writes come first, tagged 0, then the OUT endpoints in mpepOut order.
    std::vector<ReceivedFrom> mprf{ReceivedFrom{0, _rbMemory}};
    for (int i = 0; i < 3; ++i)
        mprf.push_back(ReceivedFrom{mpepOut[i], _mprbOut[i]});
    return mprf;
}

void EzUsbBoard::countReceived()
{
    Lock lk(_mx);
    // The counts are cleared before counting starts; the recursive mutex lets clearReceived lock
    // again.
    clearReceived();
    _fCountReceived = true;
}

void EzUsbBoard::clearReceived()
{
    Lock lk(_mx);
    // Counting stays on; only the figures restart.
    _rbMemory = ReceivedBytes();
    for (ReceivedBytes& rb : _mprbOut)
        rb = ReceivedBytes();
}

void EzUsbBoard::clearLogs()
{
    Lock lk(_mx);
    _mpVendor.clear();
    _mpDownload.clear();
    _mpReq.clear();
    _mpErr.clear();
}

}  // namespace KVdepSim100
