// The driver's device interface with a board attached, through Win32 alone
// (as the user side's device channel calls it): both channels of the qir
// card module opened, checked and asked the board's identity (the four
// control codes) and read; data down through a bulk transfer (a known
// pattern); a control block whose buffer address is bad, each followed by a
// request on the same handle; down records in read-only memory; a control
// block that hands addresses of the kernel half, each followed by a request
// on the same handle; names the card module refuses. Built for
// Windows and, over the stand-in kernel with a simulated board, for Linux:
// the wine run compares the two outputs (tests/wine/run_on_bus.sh).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#ifndef _WIN32
#include <fstream>
#endif

#include "devif_calls.h"

namespace {

// An address in the first pages, which no process maps.
char* const pchBad = reinterpret_cast<char*>(0x1000);

const uint32_t eTypeVaqInit = 6;
const uint32_t eTypeQirCmd = 11;

// Down records: a VaqInit control, and data the board does not read.
struct DownRecords {
    uint32_t mpuControl[2];
    char mpchData[8];
};

// The open exchange: VaqInit down, the answer's control and data (the
// board's identity bytes) up; as put and get, or as one exchange. The down
// records given, or the control alone on the stack.
void identity(HANDLE h, const char* szRest, bool fExchange, const DownRecords* pdr = nullptr)
{
    uint32_t mpuDown[2] = {8, eTypeVaqInit};
    uint32_t mpuUp[cbYekControlUp / 4] = {};
    unsigned char mpbData[512] = {};
    YekIoc ioc{};
    if (pdr) {
        char* pchControl = const_cast<char*>(reinterpret_cast<const char*>(pdr->mpuControl));
        ioc._cd = devifRecord(pchControl, sizeof pdr->mpuControl, sizeof pdr->mpuControl);
        ioc._dd = devifRecord(const_cast<char*>(pdr->mpchData), sizeof pdr->mpchData, sizeof pdr->mpchData);
    } else {
        ioc._cd = devifRecord(reinterpret_cast<char*>(mpuDown), sizeof mpuDown, sizeof mpuDown);
    }
    ioc._cu = devifRecord(reinterpret_cast<char*>(mpuUp), sizeof mpuUp, 0);
    ioc._du = devifRecord(reinterpret_cast<char*>(mpbData), sizeof mpbData, 0);
    bool f = fExchange ? devifRequest(h, IOCTL_YEK_XCH, &ioc)
                       : devifRequest(h, IOCTL_YEK_PUT, &ioc) && devifRequest(h, IOCTL_YEK_GET, &ioc);
    if (!f) {
        std::printf("%s: identity failed %s\n", szRest, devifError(fExchange ? "exchange" : "put or get").c_str());
        return;
    }
    std::printf("%s: identity by %s: control size=%u type=%u eErr=%u, data", szRest, fExchange ? "exchange" : "put and get",
                mpuUp[0], mpuUp[1], mpuUp[2]);
    for (const char* p = ioc._du._pchBase; p < ioc._du._pchLimDat; ++p)
        std::printf(" %02x", static_cast<unsigned char>(*p));
    std::printf("\n");
}

// Reads of the identification text (on a handle with read access): a short
// one returns nothing; then the text and the end of the file in turn.
void reads(HANDLE h, const char* szRest)
{
    char sz[cbYekReadMin + 1] = {};
    for (DWORD cbWant : {static_cast<DWORD>(cbYekReadMin - 1), static_cast<DWORD>(cbYekReadMin),
                         static_cast<DWORD>(cbYekReadMin)}) {
        DWORD cb = 0;
        if (!ReadFile(h, sz, cbWant, &cb, nullptr)) {
            std::printf("%s: read of %lu bytes failed %s\n", szRest, static_cast<unsigned long>(cbWant),
                        devifError("read").c_str());
            continue;
        }
        sz[cb] = 0;
        // The version text holds the time of its build, which differs
        // between the builds compared.
        std::string sg = sz;
        size_t iVers = sg.find("vers="), iId = sg.find(" id=");
        if (iVers != std::string::npos && iId != std::string::npos && iVers < iId)
            sg.replace(iVers + 5, iId - iVers - 5, "(version)");
        std::printf("%s: read of %lu bytes: %lu bytes%s%s", szRest, static_cast<unsigned long>(cbWant),
                    static_cast<unsigned long>(cb), cb ? ": " : "\n", sg.c_str());
    }
}

// Data down through a bulk transfer: a configuration message of the counter
// board (size, type, time-out seconds and nanoseconds, transfer number, the
// last flag) with 512 bytes of a known pattern, put, then its answer (the
// number of messages) got. The wine run compares the board's copy with the
// Linux side's (what the board took from the host).
void dataDown(HANDLE h, const char* szRest)
{
    uint32_t mpuDown[6] = {24, eTypeQirCmd, 0, 0, 1, 1};
    unsigned char mpbDown[512];
    for (size_t i = 0; i < sizeof mpbDown; ++i)
        mpbDown[i] = static_cast<unsigned char>(i * 7 + 3);
    uint32_t mpuUp[cbYekControlUp / 4] = {};
    unsigned char mpbUp[512] = {};
    YekIoc ioc{};
    ioc._cd = devifRecord(reinterpret_cast<char*>(mpuDown), sizeof mpuDown, sizeof mpuDown);
    ioc._dd = devifRecord(reinterpret_cast<char*>(mpbDown), sizeof mpbDown, sizeof mpbDown);
    ioc._cu = devifRecord(reinterpret_cast<char*>(mpuUp), sizeof mpuUp, 0);
    ioc._du = devifRecord(reinterpret_cast<char*>(mpbUp), sizeof mpbUp, 0);
    if (!devifRequest(h, IOCTL_YEK_PUT, &ioc) || !devifRequest(h, IOCTL_YEK_GET, &ioc)) {
        std::printf("%s: data down failed %s\n", szRest, devifError("put or get").c_str());
        return;
    }
    std::printf("%s: %u bytes of data down: control size=%u type=%u eErr=%u cTrans=%u, %u bytes of data up\n", szRest,
                static_cast<unsigned>(sizeof mpbDown), mpuUp[0], mpuUp[1], mpuUp[2], mpuUp[5],
                static_cast<unsigned>(ioc._du._pchLimDat - ioc._du._pchBase));
}

// A request whose record points at an address the driver must refuse (a bad
// one, or one of the kernel half), then the protocol check on the same handle.
void badAddress(HANDLE h, const char* szRest, const char* szRecord, uint32_t uCode, YekIoc ioc,
                const char* szWhere = "a bad address")
{
    bool f = devifRequest(h, uCode, &ioc);
    std::printf("%s: %s at %s: %s\n", szRest, szRecord, szWhere, f ? "done" : devifError("request").c_str());
    std::printf("%s: the next request: %s\n", szRest, devifCheck(h) ? "done" : devifError("check").c_str());
}

// Down records in read-only memory, as a library hands over its constant
// bytes: the empty signature of a check, the control and data of an
// exchange. The driver locks down records for reading; a lock for writing
// would fail here.
const char szEmptySignature[1] = "";
const DownRecords drConst = {{8, eTypeVaqInit}, {'c', 'o', 'n', 's', 't', 'a', 'n', 't'}};

// Whether the page of pv can be read and not written.
bool isReadOnly(const void* pv)
{
#ifdef _WIN32
    MEMORY_BASIC_INFORMATION mbi;
    return VirtualQuery(pv, &mbi, sizeof mbi) == sizeof mbi && mbi.State == MEM_COMMIT &&
           (mbi.Protect & 0xFF) == PAGE_READONLY;
#else
    std::ifstream maps("/proc/self/maps");
    uintptr_t u = reinterpret_cast<uintptr_t>(pv), lo = 0, hi = 0;
    std::string sg;
    while (std::getline(maps, sg)) {
        char szPerms[5] = {};
        if (std::sscanf(sg.c_str(), "%lx-%lx %4s", &lo, &hi, szPerms) == 3 && lo <= u && u < hi)
            return std::strncmp(szPerms, "r-", 2) == 0;
    }
    return false;
#endif
}

void readOnlyDown(HANDLE h, const char* szRest)
{
    if (!isReadOnly(szEmptySignature) || !isReadOnly(&drConst)) {
        std::printf("%s: the down records are not in read-only memory\n", szRest);
        return;
    }
    YekIoc ioc{};
    ioc._dd = devifRecord(const_cast<char*>(szEmptySignature), sizeof szEmptySignature, sizeof szEmptySignature);
    bool f = devifRequest(h, IOCTL_YEK_PROCHK, &ioc);
    std::printf("%s: a check whose data down is read-only: %s\n", szRest, f ? "done" : devifError("check").c_str());
    identity(h, (std::string(szRest) + " (down records read-only)").c_str(), true, &drConst);
}

// An address of the kernel half, which a program must not get the driver to
// lock: the driver probes what a program hands in as the program's.
char* const pchKernel = reinterpret_cast<char*>(0xFFFF800000001000ull);

void kernelAddresses(HANDLE h0, HANDLE h1)
{
    uint32_t mpuDown[2] = {8, eTypeVaqInit};
    YekIoc ioc{};
    ioc._cd = devifRecord(pchKernel, sizeof mpuDown, sizeof mpuDown);
    badAddress(h0, "\\qir\\0", "control down of a put", IOCTL_YEK_PUT, ioc, "a kernel address");
    uint32_t mpuUp[cbYekControlUp / 4] = {};
    ioc = YekIoc{};
    ioc._cu = devifRecord(reinterpret_cast<char*>(mpuUp), sizeof mpuUp, 0);
    ioc._du = devifRecord(pchKernel, 512, 0);
    badAddress(h1, "\\qir\\1", "data up of a get", IOCTL_YEK_GET, ioc, "a kernel address");
}

}  // namespace

int main()
{
    HANDLE h0 = devifOpen("\\qir\\0");
    HANDLE h1 = devifOpen("\\qir\\1", GENERIC_READ);
    if (h0 == INVALID_HANDLE_VALUE || h1 == INVALID_HANDLE_VALUE)
        return 1;
    identity(h0, "\\qir\\0", false);
    identity(h1, "\\qir\\1", true);
    reads(h1, "\\qir\\1");
    dataDown(h1, "\\qir\\1");

    YekIoc ioc{};
    ioc._dd = devifRecord(pchBad, 16, 16);
    badAddress(h0, "\\qir\\0", "data down of a check", IOCTL_YEK_PROCHK, ioc);
    char mpchData[512];
    ioc = YekIoc{};
    ioc._cu = devifRecord(pchBad, cbYekControlUp, 0);
    ioc._du = devifRecord(mpchData, sizeof mpchData, 0);
    badAddress(h1, "\\qir\\1", "control up of a get", IOCTL_YEK_GET, ioc);
    readOnlyDown(h0, "\\qir\\0");
    kernelAddresses(h0, h1);
    identity(h0, "\\qir\\0", true);

    // A channel number the module does not have, a driver it does not carry.
    for (const char* szRest : {"\\qir\\2", "\\vaq\\0"}) {
        HANDLE h = devifOpen(szRest);
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
    CloseHandle(h0);
    CloseHandle(h1);
    return 0;
}
