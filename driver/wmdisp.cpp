// Request dispatch: create, close, cleanup, read and device control.
#include "wmdisp.h"

#include <cstring>
#include <ntstrsafe.h>

#include "wmcard.h"
#include "yek_c.h"
#include "yek_devif.h"

// Source tag passed to WM_ASSERT and detachIrp so that their reports name this file.
static const char szSrc[] = "wmdisp";

namespace {

// The device extension holds the Card itself, built there in place when the device was added, so
// the device object alone is enough to reach the board.
Card* cardOf(PDEVICE_OBJECT DeviceObject)
{
    return static_cast<Card*>(DeviceObject->DeviceExtension);
}

// Returns nullptr when the request carries no file object. Otherwise it returns whatever kwmCreate
// stored in FsContext when it opened this handle's channel.
Chan* chanOf(PIRP Irp)
{
    PFILE_OBJECT pfo = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    return pfo ? static_cast<Chan*>(pfo->FsContext) : nullptr;
}

// The file name as 8-bit text, at most 63 characters.
void fileNameText(PFILE_OBJECT pfo, char (&sz)[64])
{
    size_t n = 0;
    if (pfo && pfo->FileName.Buffer) {
        // FileName.Length counts bytes, so it is halved to get characters. The copy stops at 63 so
        // that sz[63] is left for the terminator: a 100-character name keeps its first 63. Any
        // character at or above 0x80 becomes '?'.
        size_t cch = pfo->FileName.Length / sizeof(WCHAR);
        for (; n < cch && n < sizeof sz - 1; ++n) {
            WCHAR wc = pfo->FileName.Buffer[n];
            sz[n] = wc < 0x80 ? static_cast<char>(wc) : '?';
        }
    }
    sz[n] = 0;
}

// Holds the board for a dispatch routine: its removal waits until the
// routine has left it. A routine that comes once the removal has begun holds
// nothing, and must not touch the board, which may be destroyed already.
class BoardHold {
public:
    // The remove lock is tagged with this request, so each acquire made here pairs with the
    // release in the destructor for the same IRP. wmPoint marks only those entries that hold the
    // board.
    BoardHold(Card* pca, PIRP Irp) : _pca(pca), _Irp(Irp), _fHeld(NT_SUCCESS(IoAcquireRemoveLock(&pca->_rml, Irp)))
    {
        if (_fHeld)
            wmPoint(eWmPointDispatch);
    }
    // Releases only what the constructor acquired, so a refused entry never touches the lock
    // count.
    ~BoardHold()
    {
        if (_fHeld)
            IoReleaseRemoveLock(&_pca->_rml, _Irp);
    }
    BoardHold(const BoardHold&) = delete;
    BoardHold& operator=(const BoardHold&) = delete;

    bool isHeld() const { return _fHeld; }

private:
    // Kept so that the destructor can release the same lock with the same tag.
    Card* _pca;
    PIRP _Irp;
    bool _fHeld;
};

// Every exit after the channel was entered leaves it again.
void leaveChan(Chan* pcn)
{
    pcn->busy().leave();
    // After leaving, nobody may still be busy on the channel; the next request's enter depends on
    // this.
    WM_ASSERT(pcn->isIdle(), "(pcn)->isIdle()", szSrc);
}

// A request the dispatch ends itself: the channel is left before the
// request is detached, so its slot opens only once nobody works on the
// channel (a second request on the handle may take it at once).
NTSTATUS endIoctl(Chan* pcn, PIRP Irp, NTSTATUS st, int iLine)
{
    leaveChan(pcn);
    wmPoint(eWmPointIoctlEnd);
    pcn->detachIrp(szSrc, iLine);
    return completeIrp(Irp, st, 0);
}

// The end of a request whose buffer could not be mapped: logged, the
// channel left, the request detached (everything unmapped, the caller's line
// recorded) and completed with STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS mapFailed(Chan* pcn, PIRP Irp, WmMdl* pmdl, const char* szWhat, int iLine)
{
    // szErr may be null and is then printed as "-nil-".
    pcn->pca()->log(fWmErr, "can't map %s (%s, %d)", szWhat, pmdl->szErr() ? pmdl->szErr() : "-nil-",
                    static_cast<int>(pmdl->iErr()));
    return endIoctl(pcn, Irp, STATUS_INSUFFICIENT_RESOURCES, iLine);
}

// %lx takes a ULONG, so only the low 32 bits of an address reach the log.
ULONG low32(const void* pv)
{
    return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(pv));
}

}  // namespace

NTSTATUS kwmCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    Card* pca = cardOf(DeviceObject);
    // Must stay alive until the IRP is completed, which each return below does, so the board
    // cannot go away while the request is handled.
    BoardHold hold(pca, Irp);
    if (!hold.isHeld())
        return completeIrp(Irp, STATUS_NO_SUCH_DEVICE, 0);
    PFILE_OBJECT pfo = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    char sz[64];
    fileNameText(pfo, sz);
    pca->log(fWmFlow, "kwmCreate(%d, %s)", pfo ? static_cast<int>(pfo->FileName.Length) : 0, sz);
    // A name of any other length is refused before parsing, so the fixed offsets used below (index
    // 1 onward and index 5) fall inside the copied text.
    if (std::strlen(sz) != cchYekChanFile)
        return completeIrp(Irp, STATUS_NO_SUCH_DEVICE, 0);
    const YekMod* pum = pca->pum();
    const YekDriverDesc* pudd = nullptr;
    unsigned iDriver = 0;
    // Scans the descriptors from index 0 until YekMod_getDriverDesc returns null. A descriptor
    // matches when its protocol name equals the file name from its second character on, compared
    // over cchYekProtoName characters. iDriver is left holding the match's index.
    for (;; ++iDriver) {
        pudd = YekMod_getDriverDesc(pum, iDriver);
        if (!pudd)
            break;
        const char* szName = pudd->_pup ? YekProto_szName(pudd->_pup) : nullptr;
        if (szName && std::strncmp(szName, sz + 1, cchYekProtoName) == 0)
            break;
    }
    // A null pudd here means the scan ran off the end without a match.
    if (!pudd) {
        pca->log(fWmErr, "no driver for %s", sz + 1);
        return completeIrp(Irp, STATUS_NO_SUCH_DEVICE, 0);
    }
    // The channel number is the single character at index 5, read as a digit: '3' gives 3.
    int iChan = sz[5] - '0';
    pca->log(fWmFlow, "driver %d (%s) chan %d", static_cast<int>(iDriver), YekProto_szName(pudd->_pup), iChan);
    ChanIter it(iDriver, static_cast<ULONG>(iChan));
    Chan* pcn = pca->open(&it);
    if (!pcn) {
        pca->log(fWmErr, "can't open %s", sz + 1);
        return completeIrp(Irp, STATUS_NO_SUCH_DEVICE, 0);
    }
    pca->log(fWmIoc, "open: chan %d %d @ %p", static_cast<int>(pcn->iDriver()), static_cast<int>(pcn->iChan()), pfo);
    // The channel is stored only after open succeeds; later close, cleanup, read and ioctl
    // requests on this handle find it through chanOf.
    pfo->FsContext = pcn;
    return completeIrp(Irp, STATUS_SUCCESS, 0);
}

NTSTATUS kwmClose(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    Card* pca = cardOf(DeviceObject);
    BoardHold hold(pca, Irp);
    if (!hold.isHeld())
        return completeIrp(Irp, STATUS_SUCCESS, 0);
    pca->log(fWmFlow, "close chan @ %p", IoGetCurrentIrpStackLocation(Irp)->FileObject);
    // A handle with no channel has nothing to close.
    if (Chan* pcn = chanOf(Irp))
        pca->close(pcn);
    return completeIrp(Irp, STATUS_SUCCESS, 0);
}

NTSTATUS kwmCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    Card* pca = cardOf(DeviceObject);
    BoardHold hold(pca, Irp);
    if (!hold.isHeld())
        return completeIrp(Irp, STATUS_SUCCESS, 0);
    Chan* pcn = chanOf(Irp);
    // Cleanup only logs the channel's current request; it does not end that request.
    pca->log(fWmFlow, "cleanup chan, irp=%p", pcn ? pcn->pIrp() : nullptr);
    return completeIrp(Irp, STATUS_SUCCESS, 0);
}

NTSTATUS kwmRead(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    Card* pca = cardOf(DeviceObject);
    BoardHold hold(pca, Irp);
    if (!hold.isHeld())
        return completeIrp(Irp, STATUS_DEVICE_NOT_CONNECTED, 0);
    Chan* pcn = chanOf(Irp);
    WM_ASSERT(pca && pcn && pca == pcn->pca(), "pca && pcn && pca == pcn->pca()", szSrc);
    ULONG cb = IoGetCurrentIrpStackLocation(Irp)->Parameters.Read.Length;
    pca->log(fWmFlow, "kwmRead(%d)", static_cast<int>(cb));
    // A buffer smaller than cbYekReadMin completes successfully with zero bytes.
    if (cb < cbYekReadMin)
        return completeIrp(Irp, STATUS_SUCCESS, 0);
    // When toggleRead returns nonzero, the read completes successfully with no text.
    if (pcn->toggleRead() != 0)
        return completeIrp(Irp, STATUS_SUCCESS, 0);
    char* pch = static_cast<char*>(Irp->AssociatedIrp.SystemBuffer);
    // SystemBuffer exists because the device was given DO_BUFFERED_IO when it was added. The
    // printf truncates at cb bytes and still terminates.
    RtlStringCbPrintfA(pch, cb, szYekReadDriverFmt, pca->_pwm->_szDid, pca->_pwm->_szVers);
    // The board's part gets what the driver's part left, and the count is
    // what the buffer holds.
    size_t cchDriver = strnlen(pch, cb);
    size_t cchBoard = 0;
    // The board prints only when at least one character plus a terminator still fit. For example,
    // with cb 100 and a 40-character driver part, the board gets the 60 bytes starting at offset
    // 40, and the byte count is 40 plus its length.
    if (cchDriver + 1 < cb) {
        pca->print(pch + cchDriver, static_cast<long>(cb - cchDriver));
        cchBoard = strnlen(pch + cchDriver, cb - cchDriver);
    }
    wmPoint(eWmPointReadPrinted);
    return completeIrp(Irp, STATUS_SUCCESS, cchDriver + cchBoard);
}

NTSTATUS kwmIoctl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    Card* pca = cardOf(DeviceObject);
    BoardHold hold(pca, Irp);
    if (!hold.isHeld())
        return completeIrp(Irp, STATUS_DEVICE_NOT_CONNECTED, 0);
    Chan* pcn = chanOf(Irp);
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(Irp);
    ULONG uCode = sl->Parameters.DeviceIoControl.IoControlCode;
    // Neither buffer is a system copy; both are the caller's addresses. They are only compared and
    // then mapped through an MDL in the caller's mode, never read directly.
    PVOID pvIn = sl->Parameters.DeviceIoControl.Type3InputBuffer;
    PVOID pvOut = Irp->UserBuffer;
    ULONG cbIn = sl->Parameters.DeviceIoControl.InputBufferLength;
    ULONG cbOut = sl->Parameters.DeviceIoControl.OutputBufferLength;
    pca->log(fWmIoc, "kwmIoctl(%lx, drv=%d chan=%d, puIn=%lx, cIn=%lu, puOut=%lx, cOut=%lu)", uCode,
             pcn ? static_cast<int>(pcn->iDriver()) : -1, pcn ? static_cast<int>(pcn->iChan()) : -1, low32(pvIn),
             cbIn, low32(pvOut), cbOut);
    pca->log(fWmIoc, "pIrp=%p, current MDL=%lx", Irp, low32(Irp->MdlAddress));
    // The argument must be a single buffer used for both input and output, with equal lengths,
    // sized as either cbYekIoc or cbYekIoc32. Anything else is refused with STATUS_NO_SUCH_DEVICE.
    if (!pcn || pvIn != pvOut || cbIn != cbOut || (cbIn != cbYekIoc && cbIn != cbYekIoc32)) {
        pca->log(fWmErr, "ioctl argument error, expected size=%d", static_cast<int>(cbYekIoc));
        return completeIrp(Irp, STATUS_NO_SUCH_DEVICE, 0);
    }
    // A request the channel refuses to attach is completed at once and never enters the channel.
    if (!pcn->attachIrp(Irp))
        return completeIrp(Irp, STATUS_NO_SUCH_DEVICE, 0);
    // Clears any previous request's mappings before this request maps its own.
    pcn->resetMappings();
    WM_ASSERT(pcn->isIdle(), "(pcn)->isIdle()", szSrc);
    pcn->busy().enter();
    KPROCESSOR_MODE mode = Irp->RequestorMode;
    // require keeps a failure left by map, so a single test covers both a mapping that failed and
    // one shorter than cbIn.
    if (!pcn->mdlIoc().map(pvIn, cbIn, mode, IoModifyAccess).require(cbIn))
        return mapFailed(pcn, Irp, &pcn->mdlIoc(), "ioctl argument", __LINE__);
    pcn->prepare(cbIn);
    YekIoc* pioc = pcn->ioc();
    // The protocol check reads only the data-down record and finishes within this call; it never
    // starts the channel.
    if (uCode == IOCTL_YEK_PROCHK) {
        pca->log(fWmIoc, "protocol check");
        WmMdl& mdd = pcn->mdl(iRecDd);
        if (!mdd.mapRecord(&pioc->_dd, mode, IoReadAccess))
            return mapFailed(pcn, Irp, &mdd, "data down", __LINE__);
        pca->log(fWmIoc, "csa:%d", static_cast<int>(mdd.cb()));
        char mpch[cbYekProchkMax];
        size_t c = 0;
        // copyOut fails when the mapped record is larger than mpch, so the stack array cannot be
        // overrun.
        if (!mdd.copyOut(mpch, sizeof mpch, &c)) {
            pca->log(fWmErr, "copyOut failed");
            return endIoctl(pcn, Irp, STATUS_INSUFFICIENT_RESOURCES, __LINE__);
        }
        pca->log(fWmIoc, "user protocol size:%d", static_cast<int>(c));
        // The check passes only when at least one byte arrived, the last byte is a zero
        // terminator, and YekProto_match accepts the text. A mismatch also ends with
        // STATUS_INSUFFICIENT_RESOURCES.
        bool fOk = c >= 1 && mpch[c - 1] == 0 && YekProto_match(pca->pup(), mpch, c) != 0;
        if (!fOk)
            pca->log(fWmErr, "protocol error");
        return endIoctl(pcn, Irp, fOk ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES, __LINE__);
    }
    // PUT and XCH send data down. The control record is copied once into controlDown, and the data
    // record stays mapped.
    if (pcn->setDown(uCode == IOCTL_YEK_PUT || uCode == IOCTL_YEK_XCH)) {
        pca->log(fWmIoc, "down");
        WmMdl& mcd = pcn->mdl(iRecCd);
        if (!mcd.mapRecord(&pioc->_cd, mode, IoReadAccess).copyControl(&pcn->controlDown()))
            return mapFailed(pcn, Irp, &mcd, "control down", __LINE__);
        WmMdl& mdd = pcn->mdl(iRecDd);
        if (!mdd.mapRecord(&pioc->_dd, mode, IoReadAccess))
            return mapFailed(pcn, Irp, &mdd, "data down", __LINE__);
    }
    if (pcn->setUp(uCode == IOCTL_YEK_GET || uCode == IOCTL_YEK_XCH)) {
        WmMdl& mcu = pcn->mdl(iRecCu);
        // GET and XCH receive data. Both up records are mapped for writing, and the control record
        // must hold at least cbYekControlUp bytes.
        if (!mcu.mapRecord(&pioc->_cu, mode, IoModifyAccess).require(cbYekControlUp))
            return mapFailed(pcn, Irp, &mcu, "control up", __LINE__);
        WmMdl& mdu = pcn->mdl(iRecDu);
        if (!mdu.mapRecord(&pioc->_du, mode, IoModifyAccess))
            return mapFailed(pcn, Irp, &mdu, "data up", __LINE__);
    }
    // The request holds the board until whoever completes it has done so;
    // once the removal has begun it is not started.
    if (!pca->holdRequest(Irp))
        return endIoctl(pcn, Irp, STATUS_DEVICE_NOT_CONNECTED, __LINE__);
    // The channel is left before start, so whatever completes the request later finds it idle.
    leaveChan(pcn);
    WM_ASSERT(pcn->pIrp(), "pIrp", szSrc);
    WM_ASSERT(IoGetCurrentIrpStackLocation(pcn->pIrp()), "IoGetCurrentIrpStackLocation(pIrp)", szSrc);
    // Marked pending before start, because start may let the request be completed elsewhere; this
    // is also why both paths below return STATUS_PENDING.
    IoMarkIrpPending(Irp);
    wmPoint(eWmPointRequestHeld);
    pca->log(fWmReq, "startIrp");
    if (!pcn->start()) {
        // The channel's request may be completed and detached already.
        pca->log(fWmReq, "pend (%p)", Irp);
        return STATUS_PENDING;
    }
    pca->log(fWmReq, "done");
    wmPoint(eWmPointIoctlFinished);
    // The status is read before detachIrp, while the request is still attached to the channel.
    NTSTATUS st = pcn->status();
    pca->completeHeld(pcn->detachIrp(szSrc, __LINE__), st);
    return STATUS_PENDING;
}
