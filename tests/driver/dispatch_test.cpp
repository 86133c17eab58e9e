// Request dispatch: which channel names open, the protocol check, the shape
// of the control block, the records that are refused before anything moves,
// and the read of the identification text.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <map>
#include <set>
#include <string>

#include "drv_support.h"
#include "qirc.h"
#include "wmslot.h"
#include "wmusb.h"
#include "yekpro_qir.h"

namespace {

using drvtest::Bufs;
using drvtest::DriverTest;

// Each test starts with the board plugged and the driver loaded, with request logging on;
// signature returns the first driver's protocol text.
class DispatchTest : public DriverTest {
protected:
    void SetUp() override
    {
        world.setDebug(fWmDebugDefault | fWmReq);
        plugAndLoad();
    }
    std::string signature() { return ykQir._puDd[0]._pup->szProto(); }
};

TEST_F(DispatchTest, ChannelNamesOpenOnlyAsTheDeviceInterfaceSays)
{
    // Cases run in order on one loaded driver. The first handle to channel 0 is never closed, so
    // the second open of it is refused. A '/' also works as the separator. The digits 'x' and '/'
    // give 'x' - '0' = 72 and '/' - '0' = -1. The number after kwmCreate is twice the character
    // count: 12 for six characters, 14 for seven.
    struct Case {
        const char* rest;
        NTSTATUS st;
        const char* line;  // logged, or null
    } cases[] = {
        {"\\qir\\0", STATUS_SUCCESS, "kqir0: kwmCreate(12, \\qir\\0)"},
        {"\\qir\\0", STATUS_NO_SUCH_DEVICE, "kqir0: can't open qir\\0"},
        {"\\qir/1", STATUS_SUCCESS, "kqir0: driver 0 (qir) chan 1"},
        {"\\qir\\2", STATUS_NO_SUCH_DEVICE, "kqir0: can't open qir\\2"},
        {"\\qir\\x", STATUS_NO_SUCH_DEVICE, "kqir0: driver 0 (qir) chan 72"},
        {"\\qir\\/", STATUS_NO_SUCH_DEVICE, "kqir0: driver 0 (qir) chan -1"},
        {"\\qir\\00", STATUS_NO_SUCH_DEVICE, "kqir0: kwmCreate(14, \\qir\\00)"},
        {"\\qi\\0", STATUS_NO_SUCH_DEVICE, nullptr},
        {"\\vaq\\0", STATUS_NO_SUCH_DEVICE, "kqir0: no driver for vaq\\0"},
        {"\\sio\\0", STATUS_NO_SUCH_DEVICE, "kqir0: no driver for sio\\0"},
        {"", STATUS_NO_SUCH_DEVICE, "kqir0: kwmCreate(0, )"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rest);
        // Cleared for each case, so every expectation sees only that case's lines.
        log().clear();
        HANDLE h = nullptr;
        EXPECT_EQ(open(&h, c.rest), c.st);
        if (c.line) {
            EXPECT_TRUE(logHas(c.line)) << log().text();
        }
    }
    // Only the last case, the empty name, is left in the log; it must fail before any driver
    // lookup.
    EXPECT_FALSE(logHas("no driver for")) << "a name of the wrong length is refused first";
}

TEST_F(DispatchTest, OpenLogsTheChannelAndTheFileObject)
{
    HANDLE h = openOk("\\qir\\1");
    // The log lines name the file object's address, so the test fetches it from the stub.
    PFILE_OBJECT pfo = kstub::io::fileObject(h);
    ASSERT_NE(pfo, nullptr);
    EXPECT_TRUE(logHas(kstub::formatString("kqir0: open: chan 0 1 @ %p", pfo)));
    close(h);
    EXPECT_TRUE(logHas(kstub::formatString("kqir0: close chan @ %p", pfo)));
    EXPECT_TRUE(logHas(kstub::formatString("kqir0: cleanup chan, irp=%p", nullptr)));
}

TEST_F(DispatchTest, ProtocolCheckAcceptsAPrefixOfTheOpenDriversSignatureOnly)
{
    HANDLE h = openOk();
    // Cleared so that the final check sees only what the protocol checks send.
    pdev->clearUrbLog();
    std::string sg = signature();
    ASSERT_GT(sg.size(), 3u);
    struct Case {
        const char* what;
        std::string sig;
        int cbRaw;  // >= 0: that many bytes of the signature buffer, as they are
        NTSTATUS st;
        const char* line;
    } cases[] = {
        {"the signature", sg, -1, STATUS_SUCCESS, nullptr},
        {"a prefix", sg.substr(0, 3), -1, STATUS_SUCCESS, nullptr},
        {"only the zero", "", -1, STATUS_SUCCESS, nullptr},
        {"one character more", sg + "x", -1, STATUS_INSUFFICIENT_RESOURCES, "kqir0: protocol error"},
        {"another character", "x" + sg.substr(1), -1, STATUS_INSUFFICIENT_RESOURCES, "kqir0: protocol error"},
        {"no zero at the end", "", 3, STATUS_INSUFFICIENT_RESOURCES, "kqir0: protocol error"},
        {"nothing", "", 0, STATUS_INSUFFICIENT_RESOURCES, "kqir0: protocol error"},
        {"2049 bytes", "", 2049, STATUS_INSUFFICIENT_RESOURCES, "kqir0: copyOut failed"},
        {"2048 bytes", "", 2048, STATUS_INSUFFICIENT_RESOURCES, "kqir0: protocol error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log().clear();
        Bufs b;
        // The buffer is prefilled with 'q', so the raw-byte cases have no zero inside their
        // length.
        std::memset(b.sig, 'q', sizeof b.sig);
        // Accepted are the full signature, any prefix of it, and the lone zero. Refused are a
        // longer or different text, no terminator, or no bytes at all. 2048 bytes reach the
        // comparison and 2049 fail at the copy, matching the logged size of 2048.
        YekIoc& ioc = c.cbRaw >= 0 ? b.prochkBytes(size_t(c.cbRaw)) : b.prochk(c.sig);
        EXPECT_EQ(ioctl(h, IOCTL_YEK_PROCHK, ioc), c.st);
        if (c.line)
            EXPECT_TRUE(logHas(c.line)) << log().text();
        else
            EXPECT_FALSE(logHas("protocol error"));
    }
    EXPECT_TRUE(pdev->urbLog().empty()) << "nothing is sent to the board";
    EXPECT_TRUE(logHas("kqir0: protocol check"));
    EXPECT_TRUE(logHas("kqir0: csa:2048"));
    EXPECT_TRUE(logHas("kqir0: user protocol size:2048"));
}

TEST_F(DispatchTest, BlockOfTheWrongShapeIsRefusedBeforeTheChannelIsTouched)
{
    HANDLE h = openOk();
    Bufs b;
    std::vector<char> w = drvtest::qirWrite(3, 1);
    // A valid exchange block; other is an identical copy at another address.
    YekIoc& ioc = b.xch(w.data(), w.size());
    YekIoc other = ioc;
    // Input and output must be the same pointer and the same length, exactly 96 bytes: four
    // records of three 8-byte pointers.
    struct Case {
        const char* what;
        void* pvIn;
        ULONG cbIn;
        void* pvOut;
        ULONG cbOut;
    } cases[] = {
        {"pointers differ", &ioc, 96, &other, 96},
        {"lengths differ", &ioc, 96, &ioc, 48},
        {"95 bytes", &ioc, 95, &ioc, 95},
        {"97 bytes", &ioc, 97, &ioc, 97},
        {"0 bytes", &ioc, 0, &ioc, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log().clear();
        EXPECT_EQ(kstub::io::ioctl(h, IOCTL_YEK_XCH, c.pvIn, c.cbIn, c.pvOut, c.cbOut), STATUS_NO_SUCH_DEVICE);
        EXPECT_TRUE(logHas("kqir0: ioctl argument error, expected size=96\n"));
        // With no startIrp, the shape check runs before the channel takes the request.
        EXPECT_FALSE(logHas("startIrp"));
    }
    EXPECT_EQ(ioctl(h, IOCTL_YEK_XCH, ioc), STATUS_SUCCESS);
    EXPECT_TRUE(logHas("kqir0: kwmIoctl(22200f, drv=0 chan=0, puIn="));
    EXPECT_TRUE(logHas("kqir0: startIrp"));
    EXPECT_TRUE(logHas("kqir0: done"));
}

TEST_F(DispatchTest, RecordsThatCannotBeMappedAreRefusedAndTheNextRequestSucceeds)
{
    HANDLE h = openOk();
    std::vector<char> w = drvtest::qirWrite(3, 1);
    char* pchBad = reinterpret_cast<char*>(0x20);
    // Each case spoils one record of an otherwise good exchange. Refused are a control down that
    // is empty, has a buffer limit below its data limit, or spans 0x10000 bytes. Also refused are
    // a data down whose limit is below its base, a control up that is empty or of 127 bytes, and
    // records at pchBad.
    struct Case {
        const char* what;
        void (*spoil)(Bufs& b, char* pchBad);
        const char* line;
    } cases[] = {
        {"no control down", [](Bufs& b, char*) { b.ioc._cd = YekMemStruct{}; }, "can't map control down (wmmdl, "},
        {"control down shorter than its size",
         [](Bufs& b, char*) { b.ioc._cd._pchLimBuf = b.ioc._cd._pchBase + 10; }, "can't map control down (wmmdl, "},
        {"control down of 0x10000 bytes",
         [](Bufs& b, char*) { b.ioc._cd._pchLimBuf = b.ioc._cd._pchBase + 0x10000; }, "can't map control down (wmmdl, "},
        {"data down below its base",
         [](Bufs& b, char*) { b.ioc._dd = YekMemStruct{b.dataDown, b.dataDown, b.dataDown + 8}; }, "can't map data down (wmmdl, "},
        {"data down not in the process",
         [](Bufs& b, char* p) { b.ioc._dd = YekMemStruct{p + 16, p, p}; }, "can't map data down (wmmdl, "},
        {"control up of 127 bytes",
         [](Bufs& b, char*) { b.ioc._cu._pchLimBuf = b.ioc._cu._pchBase + 127; }, "can't map control up (wmmdl, "},
        {"no control up", [](Bufs& b, char*) { b.ioc._cu = YekMemStruct{}; }, "can't map control up (wmmdl, "},
        {"data up not in the process",
         [](Bufs& b, char* p) { b.ioc._du = YekMemStruct{p + 512, p, p}; }, "can't map data up (wmmdl, "},
    };
    // The detach records the line of the refusing site: one a record.
    const Chan& chan = static_cast<CardUsb*>(static_cast<Card*>(fdo()->DeviceExtension))->_mpChan[0];
    // Keyed by refusal message, holding the trace values seen with it; one value per message shows
    // that each site records a fixed line.
    std::map<std::string, std::set<ULONG>> mpTraces;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log().clear();
        pdev->clearUrbLog();
        Bufs b;
        b.xch(w.data(), w.size());
        c.spoil(b, pchBad);
        EXPECT_EQ(ioctl(h, IOCTL_YEK_XCH, b.ioc), STATUS_INSUFFICIENT_RESOURCES);
        // Read right after the refusal, before the good request below overwrites it.
        mpTraces[c.line].insert(chan._uTrace);
        EXPECT_TRUE(logHas(std::string("kqir0: ") + c.line)) << log().text();
        EXPECT_TRUE(bulk().empty()) << "nothing is sent";
        // A refusal must release every MDL it built.
        EXPECT_EQ(k().mdlsOutstanding(), 0u);
        Bufs good;
        EXPECT_EQ(ioctl(h, IOCTL_YEK_XCH, good.xch(w.data(), w.size())), STATUS_SUCCESS)
            << "one failed mapping does not fail the next request";
    }
    // The block itself.
    log().clear();
    // Now the block address itself is bad, so mapping the 96-byte argument fails first.
    EXPECT_EQ(kstub::io::ioctl(h, IOCTL_YEK_XCH, pchBad, 96, pchBad, 96), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(logHas("kqir0: can't map ioctl argument (wmmdl, "));
    mpTraces["ioctl argument"].insert(chan._uTrace);
    std::set<ULONG> traces;
    for (const auto& t : mpTraces) {
        EXPECT_EQ(t.second.size(), 1u) << t.first;
        traces.insert(t.second.begin(), t.second.end());
    }
    // Four record messages plus the block give five distinct sites.
    EXPECT_EQ(traces.size(), 5u) << "one refusing site a record and the block";
    // A null block is refused the same way.
    EXPECT_EQ(kstub::io::ioctl(h, IOCTL_YEK_XCH, nullptr, 96, nullptr, 96), STATUS_INSUFFICIENT_RESOURCES);
}

// An address of the kernel half in any address field a program hands the
// driver (the block itself, each pointer of each record) is refused as a
// probe in the request's mode refuses it, and the next request works. A probe
// in KernelMode would take it: the stand-in lists that among its problems.
TEST_F(DispatchTest, KernelAddressesAProgramHandsInAreProbedInItsModeAndRefused)
{
    HANDLE h = openOk();
    std::vector<char> w = drvtest::qirWrite(3, 1);
    // An address in the upper, kernel half of a 64-bit address space.
    char* pchKernel = reinterpret_cast<char*>(0xFFFF800000001000ull);
    struct Case {
        const char* what;
        YekMemStruct YekIoc::*pRecord;
        int iPointer;  // the base and both limits (0), or that pointer alone
        const char* line;
    } cases[] = {
        {"control down", &YekIoc::_cd, 0, "can't map control down (wmmdl, "},
        {"data down", &YekIoc::_dd, 0, "can't map data down (wmmdl, "},
        {"control up", &YekIoc::_cu, 0, "can't map control up (wmmdl, "},
        {"data up", &YekIoc::_du, 0, "can't map data up (wmmdl, "},
        {"control down's base", &YekIoc::_cd, 1, "can't map control down (wmmdl, "},
        {"data down's limit", &YekIoc::_dd, 2, "can't map data down (wmmdl, "},
        {"control up's limit", &YekIoc::_cu, 2, "can't map control up (wmmdl, "},
        {"data up's base", &YekIoc::_du, 1, "can't map data up (wmmdl, "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log().clear();
        pdev->clearUrbLog();
        Bufs b;
        b.xch(w.data(), w.size(), 16);
        // The member pointer picks the record. iPointer 1 replaces the base, 2 the buffer limit,
        // and 0 all three.
        YekMemStruct& um = b.ioc.*c.pRecord;
        if (c.iPointer == 1)
            um._pchBase = pchKernel;
        else if (c.iPointer == 2)
            um._pchLimBuf = pchKernel + 0x100;
        else
            um = YekMemStruct{pchKernel + 0x100, pchKernel, pchKernel};
        EXPECT_EQ(ioctl(h, IOCTL_YEK_XCH, b.ioc), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_TRUE(logHas(std::string("kqir0: ") + c.line)) << log().text();
        EXPECT_TRUE(bulk().empty()) << "nothing is sent";
        // An empty list shows that no probe took the address as KernelMode would.
        EXPECT_TRUE(k().problems().empty()) << ::testing::PrintToString(k().problems());
        Bufs good;
        EXPECT_EQ(ioctl(h, IOCTL_YEK_XCH, good.xch(w.data(), w.size())), STATUS_SUCCESS);
    }
    // The block itself.
    log().clear();
    EXPECT_EQ(kstub::io::ioctl(h, IOCTL_YEK_XCH, pchKernel, 96, pchKernel, 96), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(logHas("kqir0: can't map ioctl argument (wmmdl, "));
    EXPECT_TRUE(k().problems().empty()) << ::testing::PrintToString(k().problems());
    EXPECT_EQ(k().mdlsOutstanding(), 0u);
}

// Down records in read-only pages, as a library hands over its constant
// bytes: the driver locks them for reading, and they go to the board.
TEST_F(DispatchTest, DownRecordsInReadOnlyMemoryAreLockedForReading)
{
    HANDLE h = openOk();
    // One page, filled first and then made read-only: control at offset 0, 16 data bytes at 256,
    // and the empty signature at 512.
    void* pv = mmap(nullptr, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pv, MAP_FAILED);
    char* pch = static_cast<char*>(pv);
    std::vector<char> w = drvtest::qirWrite(3, 1);
    std::memcpy(pch, w.data(), w.size());
    for (int i = 0; i < 16; ++i)
        pch[256 + i] = char(0x40 + i);
    pch[512] = 0;  // the empty signature
    ASSERT_EQ(mprotect(pv, PAGE_SIZE, PROT_READ), 0);
    struct Case {
        const char* what;
        ULONG uCode;
        bool fUp;
        size_t cBulkOut;
    } cases[] = {
        {"a put", IOCTL_YEK_PUT, false, 2},
        {"an exchange", IOCTL_YEK_XCH, true, 2},
        {"a check", IOCTL_YEK_PROCHK, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pdev->clearUrbLog();
        Bufs b;
        // A check sends only the one-byte empty signature as data down; a put and an exchange send
        // control and data.
        if (c.uCode == IOCTL_YEK_PROCHK) {
            b.ioc._dd = drvtest::record(pch + 512, 1, 1);
        } else {
            b.ioc._cd = drvtest::record(pch, w.size(), w.size());
            b.ioc._dd = drvtest::record(pch + 256, 16, 16);
            if (c.fUp) {
                // Up records point into writable Bufs memory; only the down records are read-only.
                b.ioc._cu = drvtest::record(b.ctrlUp, sizeof b.ctrlUp, 0);
                b.ioc._du = drvtest::record(b.dataUp, sizeof b.dataUp, 0);
            }
        }
        EXPECT_EQ(ioctl(h, c.uCode, b.ioc), STATUS_SUCCESS) << log().text();
        std::vector<ULONG> cbOuts;
        // Bit 7 of a USB endpoint address marks IN, so this keeps the OUT transfers: control
        // first, then data.
        for (const usbstub::UrbRecord& r : bulk())
            if (!(r.endpoint & 0x80))
                cbOuts.push_back(r.cbRequested);
        ASSERT_EQ(cbOuts.size(), c.cBulkOut);
        if (c.cBulkOut) {
            EXPECT_EQ(cbOuts[1], 16u) << "the data down";
        }
    }
    EXPECT_FALSE(logHas("can't map"));
    munmap(pv, PAGE_SIZE);
}

TEST_F(DispatchTest, PutWithoutDataMapsOnlyTheControlAndSendsAZeroLengthTransfer)
{
    HANDLE h = openOk();
    pdev->clearUrbLog();
    Bufs b;
    std::vector<char> w = drvtest::qirWrite(3, 1);
    b.put(w.data(), w.size());
    // The buffer limit is set but base and data limit are null, which gives zero bytes of data.
    b.ioc._dd = YekMemStruct{b.dataDown + 100, nullptr, nullptr};
    std::size_t cProbes = k().memory().probes();
    ASSERT_EQ(ioctl(h, IOCTL_YEK_PUT, b.ioc), STATUS_SUCCESS);
    // Two probes only: the block and control down. The empty data record is not probed.
    EXPECT_EQ(k().memory().probes() - cProbes, 2u) << "the block and the control";
    auto x = bulk();
    ASSERT_EQ(x.size(), 2u);
    // The data transfer still goes out, with length 0.
    EXPECT_EQ(x[1].cbRequested, 0u);
}

TEST_F(DispatchTest, ReadReturnsTheTextEverySecondTimeAndNeverPastTheBuffer)
{
    HANDLE h = openOk();
    // The text the reads must return, built from the driver version, slot 0's key and fixed
    // fields.
    std::string sgText = std::string("did=kqir vers=") + wmDriver()->_szVers + " id=" +
                         kstub::narrow(std::u16string(wmCardSlots()[0]._wszKey)) +
                         " name=HIX-5316 org=kavor arch=\n";
    std::vector<char> buf(2048, 'x');
    struct Step {
        ULONG cb;
        size_t cbGot;
    } steps[] = {{1023, 0}, {1024, sgText.size()}, {1024, 0}, {1023, 0}, {2048, sgText.size()}};
    for (const Step& s : steps) {
        // 99 marks an unset count, so a read that leaves it unchanged fails the check.
        ULONG_PTR info = 99;
        ASSERT_EQ(kstub::io::read(h, buf.data(), s.cb, &info), STATUS_SUCCESS);
        EXPECT_EQ(info, s.cbGot) << s.cb;
        if (s.cbGot) {
            EXPECT_EQ(std::string(buf.data(), info), sgText);
        }
    }
    EXPECT_TRUE(logHas("kqir0: kwmRead(1023)"));
    // A fresh handle on channel 1 gets the text on its first 1024-byte read.
    HANDLE h1 = openOk("\\qir\\1");
    ULONG_PTR info = 0;
    ASSERT_EQ(kstub::io::read(h1, buf.data(), 1024, &info), STATUS_SUCCESS);
    EXPECT_EQ(info, sgText.size()) << "each channel has its own toggle";
}

}  // namespace
