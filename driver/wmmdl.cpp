// User-buffer mapping and the kernel wire window.
#include "wmmdl.h"

#include "wire.h"
#include "wm_probe.h"

static const char szSrc[] = "wmmdl";

WmMdl& WmMdl::map(PVOID pv, ULONG len, KPROCESSOR_MODE mode, LOCK_OPERATION op)
{
    // A null or empty buffer leaves the current mapping in place and sets no failure, which is how
    // an absent record passes unmapped.
    if (!pv || len == 0)
        return *this;
    // Releases any earlier mapping first, so each WmMdl holds at most one MDL.
    unmap();
    _pmdl = IoAllocateMdl(pv, len, FALSE, FALSE, nullptr);
    if (!_pmdl) {
        setFailed(szSrc, __LINE__);
        return *this;
    }
    if (wmProbeAndLock(_pmdl, mode, op) != STATUS_SUCCESS) {
        // The MDL stays allocated, not locked, until unmap.
        setFailed(szSrc, __LINE__);
        return *this;
    }
    // Records the lock so that unmap unlocks only pages that were actually locked.
    _fLocked = 1;
    // Mapped not executable: the caller's bytes are data.
    _pch = static_cast<char*>(MmGetSystemAddressForMdlSafe(_pmdl, NormalPagePriority | MdlMappingNoExecute));
    // _cb is the MDL's byte count, the length that was requested.
    _cb = MmGetMdlByteCount(_pmdl);
    if (!_pch)
        setFailed(szSrc, __LINE__);
    return *this;
}

WmMdl& WmMdl::mapRecord(const YekMemStruct* pum, KPROCESSOR_MODE mode, LOCK_OPERATION op)
{
    const char* pchBase = pum->_pchBase;
    const char* pchLim = pum->_pchLimBuf;
    // A null base, or a limit equal to the base, means the caller sent no record. It is skipped
    // without a failure.
    if (!pchBase || pchLim == pchBase)
        return *this;  // absent
    if (pchLim < pchBase) {
        setFailed(szSrc, __LINE__);
        return *this;
    }
    size_t cb = static_cast<size_t>(pchLim - pchBase);
    // Records of 64 KiB or more are refused; smaller ones are mapped as their byte span, for
    // example base to base+100 maps 100 bytes.
    if (cb >= 0x10000) {
        setFailed(szSrc, __LINE__);
        return *this;
    }
    return map(const_cast<char*>(pchBase), static_cast<ULONG>(cb), mode, op);
}

void WmMdl::unmap()
{
    // Pages are unlocked before the MDL that describes them is freed.
    if (_fLocked) {
        MmUnlockPages(_pmdl);
        _fLocked = 0;
    }
    if (_pmdl) {
        IoFreeMdl(_pmdl);
        _pmdl = nullptr;
    }
    _pch = nullptr;
    _cb = 0;
}

WmMdl& WmMdl::copyIn(const void* pv, size_t c, YekMemStruct* pum)
{
    // Refuses more bytes than are mapped. A zero count is allowed even with nothing mapped, and
    // then only moves the data limit to the base.
    if ((c != 0 && !_pch) || c > _cb) {
        setFailed(szSrc, __LINE__);
        return *this;
    }
    if (c)
        RtlCopyMemory(_pch, pv, c);
    pum->_pchLimDat = pum->_pchBase + c;
    return *this;
}

WmMdl& WmMdl::copyOut(void* pv, size_t cbCap, size_t* pcCopied)
{
    // Fails when the mapped bytes exceed the caller's capacity; otherwise everything mapped is
    // copied and its count reported.
    if (_cb > cbCap) {
        setFailed(szSrc, __LINE__);
        return *this;
    }
    if (_cb)
        RtlCopyMemory(pv, _pch, _cb);
    *pcCopied = _cb;
    return *this;
}

WmMdl& WmMdl::require(size_t cbMin)
{
    // A failure left by an earlier call in the chain is kept unchanged.
    if (isFail())
        return *this;
    if (!_pch || _cb < cbMin)
        setFailed(szSrc, __LINE__);
    return *this;
}

WmMdl& WmMdl::copyControl(KVdepYek100::YekControlBuf* pucb)
{
    if (isFail())
        return *this;
    if (!_pch || _cb < sizeof(YekControlStruct)) {
        setFailed(szSrc, __LINE__);
        return *this;
    }
    // One read of the caller's bytes; everything after works on the copy,
    // zero-filled behind the control.
    size_t c = _cb < sizeof *pucb ? _cb : sizeof *pucb;
    RtlZeroMemory(pucb->_mpch, sizeof pucb->_mpch);
    RtlCopyMemory(static_cast<void*>(pucb), _pch, c);
    size_t s = pucb->_size;
    // _size is checked on the copy, not on the caller's bytes. It must lie between
    // sizeof(YekControlStruct) and both the mapped length and the buffer size.
    if (s < sizeof(YekControlStruct) || s > _cb || s > sizeof *pucb) {
        setFailed(szSrc, __LINE__);
        return *this;
    }
    // Bytes past _size that came from the caller are cleared: with 200 bytes copied and _size 120,
    // bytes 120 to 199 become zero.
    if (s < c)
        RtlZeroMemory(reinterpret_cast<char*>(pucb) + s, c - s);
    return *this;
}

size_t marshalControl(const KVdepYek100::YekProto* pup, char* pchWire, size_t cbRoom,
                      const KVdepYek100::YekControl* puc, bool* pfOk)
{
    Wirebuf wb(pchWire, cbRoom);
    xostream xo(&wb);
    pup->marshal(xo, puc);
    size_t n = wb.cDone();
    // Success needs a stream still in a good state and at least one byte written.
    if (pfOk)
        *pfOk = xo.isGood() && n > 0;
    return n;
}

size_t unmarshalControl(const KVdepYek100::YekProto* pup, KVdepYek100::YekControl* puc,
                        const char* pchWire, size_t cb)
{
    Wirebuf wb(const_cast<char*>(pchWire), cb);
    xistream xi(&wb);
    // Generic fields are read first, then the protocol's own part. A failure at either stage
    // returns 0.
    KVdepYek100::xunmarsh(xi, *puc);
    if (!xi.isGood())
        return 0;
    pup->unmarsh(xi, *puc, puc);
    if (!xi.isGood())
        return 0;
    return puc->size();
}
