// The channel transfers of a USB board.
#include "wmusb.h"

namespace {
// Reads from the up pipe accept a transfer shorter than the buffer, so an answer smaller than the
// room given completes instead of failing.
const ULONG fInShortOk = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
}

// A channel with no board, all-ones driver and channel indices and null pipes; CardUsb::openLocked
// destroys a table entry and builds a real channel in its place.
ChanUsb::ChanUsb()
    : Chan(nullptr, 0xFFFFFFFFu, 0xFFFFFFFFu), _mpchCtrl(), _hPipeDown(nullptr), _hPipeUp(nullptr), _fLeftBehind()
{
}

// The pipes are the board's at the time of the open, and the channel counts as live until
// leaveBehind marks it.
ChanUsb::ChanUsb(USBD_PIPE_HANDLE hPipeDown, USBD_PIPE_HANDLE hPipeUp, Card* pca, ULONG iDriver, ULONG iChan)
    : Chan(pca, iDriver, iChan), _mpchCtrl(), _hPipeDown(hPipeDown), _hPipeUp(hPipeUp), _fLeftBehind()
{
}

CardUsb* ChanUsb::pcu() const
{
    // Holds for channels built by CardUsb::openLocked, which passes its own board; a default-built
    // channel has no board.
    return static_cast<CardUsb*>(pca());
}

// One bulk transfer from a flat buffer or an MDL, waited for in sendUrb; passing h lets sendUrb
// abort the pipe when the board is removed while it pends.
NTSTATUS ChanUsb::bulk(USBD_PIPE_HANDLE h, ULONG fFlags, PVOID pv, PMDL pmdl, ULONG cb, ULONG* pcbDone)
{
    URB urb;
    RtlZeroMemory(&urb, sizeof urb);  // the build macro sets the named fields only
    UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), h, pv, pmdl, cb,
                                           fFlags, nullptr);
    NTSTATUS st = pcu()->sendUrb(&urb, h);
    // The bus writes the moved byte count back into the block, so this is read even when the
    // transfer failed.
    if (pcbDone)
        *pcbDone = urb.UrbBulkOrInterruptTransfer.TransferBufferLength;
    return st;
}

NTSTATUS ChanUsb::putDownCtrl()
{
    bool fOk = false;
    // n is the length of the encoded control in _mpchCtrl, and fOk says whether the encoding
    // succeeded.
    size_t n = marshalControl(pca()->pup(), _mpchCtrl, sizeof _mpchCtrl, &controlDown(), &fOk);
    // A control the protocol cannot write is refused before anything is sent.
    if (!fOk) {
        pca()->log(fWmErr, "can't marsh control h=%d l=%d", static_cast<int>(n), controlDown().eType());
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    pca()->log(fWmUsb, "usb put down ctrl, driv=%d, chan=%d, size=%lu h=0x%x", static_cast<int>(iDriver()),
               static_cast<int>(iChan()), static_cast<ULONG>(n), static_cast<unsigned>(static_cast<UCHAR>(_mpchCtrl[0])));
    // start sends this control before the data, both on the same down pipe.
    NTSTATUS st = bulk(_hPipeDown, USBD_TRANSFER_DIRECTION_OUT, _mpchCtrl, nullptr, static_cast<ULONG>(n), nullptr);
    if (!NT_SUCCESS(st))
        pca()->log(fWmErr, "Error 0x%lx trying to write downstream message control", st);
    return st;
}

NTSTATUS ChanUsb::putDownData()
{
    WmMdl& m = mdl(iRecDd);
    ULONG n = m.cb();
    pca()->log(fWmUsb, "usb put down data, driv=%d, chan=%d, size=%lu", static_cast<int>(iDriver()),
               static_cast<int>(iChan()), n);
    // The whole length of the iRecDd record's MDL is sent.
    NTSTATUS st = bulk(_hPipeDown, USBD_TRANSFER_DIRECTION_OUT, nullptr, m.mdl(), n, nullptr);
    if (!NT_SUCCESS(st))
        pca()->log(fWmErr, "Error 0x%lx trying to write downstream message data ", st);
    return st;
}

NTSTATUS ChanUsb::getUpData()
{
    WmMdl& m = mdl(iRecDu);
    ULONG r = 0;
    NTSTATUS st = bulk(_hPipeUp, fInShortOk, nullptr, m.mdl(), m.cb(), &r);
    if (!NT_SUCCESS(st)) {
        pca()->log(fWmErr, "Error 0x%lx trying to read upstream message data", st);
        return st;
    }
    // Clamped so the data limit never exceeds the room the record gives, whatever the bus reports.
    if (r > m.cb())
        r = m.cb();
    pca()->log(fWmUsb, "usb got up data, driv=%d, chan=%d, size=%lu", static_cast<int>(iDriver()),
               static_cast<int>(iChan()), r);
    setDataLimit(iRecDu, r);
    return st;
}

NTSTATUS ChanUsb::getUpCtrl()
{
    ULONG r = 0;
    // The control up is read after the data up, into the driver's buffer rather than the caller's.
    NTSTATUS st = bulk(_hPipeUp, fInShortOk, _mpchCtrl, nullptr, sizeof _mpchCtrl, &r);
    if (!NT_SUCCESS(st)) {
        pca()->log(fWmErr, "Error 0x%lx trying to read upstream message control", st);
        return st;
    }
    if (r > sizeof _mpchCtrl)
        r = sizeof _mpchCtrl;
    pca()->log(fWmUsb, "usb got up ctrl, driv=%d, chan=%d, size=%lu", static_cast<int>(iDriver()),
               static_cast<int>(iChan()), r);
    // Built in the driver's own buffer, then copied to the caller's room.
    KVdepYek100::YekControlBuf uc;
    size_t s = unmarshalControl(pca()->pup(), &uc, _mpchCtrl, r);
    WmMdl& mcu = mdl(iRecCu);
    // Zero means the bytes could not be decoded; s must also fit both the caller's record and uc,
    // which the copy reads from.
    if (s == 0 || s > mcu.cb() || s > sizeof uc) {
        pca()->log(fWmErr, "can't unmarsh control h=%d l=%d", static_cast<int>(r),
                   static_cast<int>(static_cast<UCHAR>(_mpchCtrl[0])));
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    RtlCopyMemory(mcu.pch(), static_cast<const void*>(&uc), s);
    setDataLimit(iRecCu, s);
    return st;
}

int ChanUsb::start()
{
    // Every path returns 1; the request's outcome is left in _iStat.
    if (pca()->isRemoved()) {
        // The device is gone: nothing is sent.
        _iStat = STATUS_DEVICE_NOT_CONNECTED;
        return 1;
    }
    if (isLeftBehind()) {
        pca()->log(fWmErr, "chan %d %d was opened before the last start", static_cast<int>(iDriver()),
                   static_cast<int>(iChan()));
        _iStat = STATUS_DEVICE_NOT_CONNECTED;
        return 1;
    }
    wmPoint(eWmPointUsbRequest);
    NTSTATUS st = STATUS_SUCCESS;
    // A failed step skips all later ones: if the control down fails, no data goes down and nothing
    // is read up.
    if (wantsDown()) {
        st = putDownCtrl();
        if (NT_SUCCESS(st))
            st = putDownData();
    }
    if (NT_SUCCESS(st) && wantsUp()) {
        st = getUpData();
        if (NT_SUCCESS(st))
            st = getUpCtrl();
        if (NT_SUCCESS(st))
            writeBack();
    }
    // A removal or a start that came while the request was under way ended it.
    if (!NT_SUCCESS(st) && (pca()->isRemoved() || isLeftBehind()))
        st = STATUS_DEVICE_NOT_CONNECTED;
    // Any success status, informational ones included, is stored as STATUS_SUCCESS.
    _iStat = NT_SUCCESS(st) ? STATUS_SUCCESS : st;
    return 1;
}
