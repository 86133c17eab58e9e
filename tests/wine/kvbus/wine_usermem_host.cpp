// Wine 8 runs a driver in another process than its caller: the control
// block's four addresses point into the calling process, where the driver
// cannot reach them, and wine's MmProbeAndLockPages and MmUnlockPages do
// nothing and its MmMapLockedPagesSpecifyCache gives no address. The bridge
// answers them for kavorqir.sys: a lock of an address of the caller copies
// its bytes in (ReadProcessMemory) and maps the copy, the unlock copies them
// back (WriteProcessMemory) unless the lock was for reading; a lock of memory
// of this process (the control block's copy) is wine's, and its mapping the
// memory's own address. Its probe keeps the kernel's rules, raising
// STATUS_ACCESS_VIOLATION as the kernel's probe does (the driver's exception
// handler then runs): for a probe in UserMode of a range that does not lie
// in the user half, for bytes that cannot be read, and for a write or modify
// lock of pages the caller cannot write (their protection in its process).
// A probe in KernelMode of the caller's memory (the control block's copy
// among it) is an error record: on Windows it would let a program hand the
// driver kernel addresses.
#include <windows.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "kvbus_log.h"
#include "wine_bridge_host.h"

namespace {

// The kernel's memory descriptor list, as far as the bridge reads it.
struct Mdl {
    Mdl* Next;
    SHORT Size;
    SHORT MdlFlags;
    void* Process;
    void* MappedSystemVa;
    void* StartVa;
    ULONG ByteCount;
    ULONG ByteOffset;
};
const SHORT fMappedToSystemVa = 0x0001;
const SHORT fPagesLocked = 0x0002;
const int eIoReadAccess = 0;
const char eKernelMode = 0;
// The end of the user half that the kernel's probe accepts.
const ULONG_PTR uUserProbeAddress = 0x7FFFFFFF0000;
const DWORD stAccessViolation = 0xC0000005;

typedef void(WINAPI* ProbeAndLock)(Mdl*, char, int);
typedef void(WINAPI* Unlock)(Mdl*);
typedef void*(WINAPI* MapLocked)(Mdl*, char, int, void*, ULONG, ULONG);
ProbeAndLock g_pfnProbe;
Unlock g_pfnUnlock;
MapLocked g_pfnMap;

// The caller of the device control this thread runs.
struct Caller {
    HANDLE hProcess;
    const char* pchBlock;  // the control block's copy in this process
    ULONG cbBlock;
};
thread_local Caller* t_caller;

// The bytes of a lock of the caller's memory.
struct Copy {
    HANDLE hProcess;
    void* pvCaller;
    int eOp;
    std::vector<char> bytes;
};
std::mutex g_mx;
std::map<Mdl*, std::unique_ptr<Copy>> g_copies;
std::map<ULONG, HANDLE> g_processes;

HANDLE processOf(ULONG pid)
{
    std::lock_guard<std::mutex> lk(g_mx);
    auto it = g_processes.find(pid);
    if (it != g_processes.end())
        return it->second;
    HANDLE h = OpenProcess(PROCESS_VM_READ | PROCESS_VM_WRITE | PROCESS_VM_OPERATION | PROCESS_QUERY_INFORMATION,
                           FALSE, pid);
    if (!h)
        kvbusLog("error: bridge: the calling process %lu cannot be opened (error %lu)\n", pid, GetLastError());
    g_processes[pid] = h;
    return h;
}

bool isCallers(const void* pv)
{
    const Caller* c = t_caller;
    const char* p = static_cast<const char*>(pv);
    return c && !(p >= c->pchBlock && p < c->pchBlock + c->cbBlock);
}

// Whether every page of cb bytes at pv is committed and writable in the
// process (its protection there, as the kernel's probe for writing finds it).
bool isWritable(HANDLE hProcess, const void* pv, SIZE_T cb)
{
    const DWORD fWritable = PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    const char* p = static_cast<const char*>(pv);
    const char* pEnd = p + cb;
    while (p < pEnd) {
        MEMORY_BASIC_INFORMATION mbi;
        if (VirtualQueryEx(hProcess, p, &mbi, sizeof mbi) != sizeof mbi || mbi.State != MEM_COMMIT ||
            !(mbi.Protect & fWritable) || (mbi.Protect & PAGE_GUARD))
            return false;
        p = static_cast<const char*>(mbi.BaseAddress) + mbi.RegionSize;
    }
    return true;
}

// The kernel's refusal: the exception, with the bridge's record of why.
[[noreturn]] void refuse(const void* pv, ULONG cb, const char* szWhy)
{
    kvbusLog("bridge: the caller's %p+%lu %s: the probe raises STATUS_ACCESS_VIOLATION\n", pv, cb, szWhy);
    RaiseException(stAccessViolation, 0, 0, nullptr);
    __builtin_unreachable();
}

void WINAPI probeAndLock(Mdl* mdl, char eMode, int eOp)
{
    void* pv = static_cast<char*>(mdl->StartVa) + mdl->ByteOffset;
    if (t_caller && eMode == eKernelMode)
        kvbusLog("error: bridge: a probe in KernelMode of the caller's %p+%lu%s\n", pv, mdl->ByteCount,
                 isCallers(pv) ? "" : " (the control block)");
    if (!isCallers(pv)) {
        g_pfnProbe(mdl, eMode, eOp);
        return;
    }
    ULONG_PTR u = reinterpret_cast<ULONG_PTR>(pv);
    if (eMode != eKernelMode && (u + mdl->ByteCount < u || u + mdl->ByteCount > uUserProbeAddress))
        refuse(pv, mdl->ByteCount, "does not lie in the user half");
    auto copy = std::make_unique<Copy>();
    copy->hProcess = t_caller->hProcess;
    copy->pvCaller = pv;
    copy->eOp = eOp;
    copy->bytes.resize(mdl->ByteCount ? mdl->ByteCount : 1);
    SIZE_T cbRead = 0;
    if (!copy->hProcess || !ReadProcessMemory(copy->hProcess, pv, copy->bytes.data(), mdl->ByteCount, &cbRead) ||
        cbRead != mdl->ByteCount) {
        copy.reset();
        refuse(pv, mdl->ByteCount, "cannot be read");
    }
    if (eOp != eIoReadAccess && !isWritable(copy->hProcess, pv, mdl->ByteCount)) {
        copy.reset();
        refuse(pv, mdl->ByteCount, "cannot be written (a lock for writing)");
    }
    mdl->MappedSystemVa = copy->bytes.data();
    mdl->MdlFlags |= fMappedToSystemVa | fPagesLocked;
    std::lock_guard<std::mutex> lk(g_mx);
    g_copies[mdl] = std::move(copy);
}

void WINAPI unlock(Mdl* mdl)
{
    std::unique_ptr<Copy> copy;
    {
        std::lock_guard<std::mutex> lk(g_mx);
        auto it = g_copies.find(mdl);
        if (it != g_copies.end()) {
            copy = std::move(it->second);
            g_copies.erase(it);
        }
    }
    if (!copy) {
        g_pfnUnlock(mdl);
        return;
    }
    SIZE_T cbDone = 0;
    if (copy->eOp != eIoReadAccess &&
        (!WriteProcessMemory(copy->hProcess, copy->pvCaller, copy->bytes.data(), mdl->ByteCount, &cbDone) ||
         cbDone != mdl->ByteCount))
        kvbusLog("error: bridge: the caller's %p+%lu cannot be written (error %lu)\n", copy->pvCaller, mdl->ByteCount,
                 GetLastError());
    mdl->MdlFlags &= ~(fMappedToSystemVa | fPagesLocked);
    mdl->MappedSystemVa = nullptr;
}

void* WINAPI mapLocked(Mdl* mdl, char eMode, int eCache, void* pvBase, ULONG fBugCheck, ULONG ePriority)
{
    void* pv = g_pfnMap(mdl, eMode, eCache, pvBase, fBugCheck, ePriority);
    return pv ? pv : static_cast<char*>(mdl->StartVa) + mdl->ByteOffset;
}

}  // namespace

extern "C" {

int bridgeReachCallerMemory(void)
{
    g_pfnProbe = reinterpret_cast<ProbeAndLock>(
        bridgePointImport("ntoskrnl.exe", "MmProbeAndLockPages", reinterpret_cast<void*>(probeAndLock)));
    g_pfnUnlock = reinterpret_cast<Unlock>(
        bridgePointImport("ntoskrnl.exe", "MmUnlockPages", reinterpret_cast<void*>(unlock)));
    g_pfnMap = reinterpret_cast<MapLocked>(
        bridgePointImport("ntoskrnl.exe", "MmMapLockedPagesSpecifyCache", reinterpret_cast<void*>(mapLocked)));
    return g_pfnProbe && g_pfnUnlock && g_pfnMap;
}

void* bridgeBeginCaller(void* pvBlock, unsigned long cbBlock, unsigned long pid)
{
    if (pid == GetCurrentProcessId())
        return nullptr;
    t_caller = new Caller{processOf(pid), static_cast<const char*>(pvBlock), cbBlock};
    return t_caller;
}

void bridgeEndCaller(void* token)
{
    t_caller = nullptr;
    delete static_cast<Caller*>(token);
}

}  // extern "C"
