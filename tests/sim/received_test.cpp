// What the board took from its host: per OUT endpoint and for the memory
// writes, the transfers, the bytes and a digest over each transfer's tag,
// length and bytes; what the board refused is not counted.
#include <gtest/gtest.h>

#include "sim_test_util.h"

namespace {

using namespace KVdepSim100;
using simtest::BoardTest;
using simtest::Bytes;
using simtest::UsbXfer;

// FNV-1a, 64 bits, written out here as its definition gives it.
uint64_t fnv1a(const Bytes& mpb)
{
    // Starts from the FNV-1a 64-bit offset basis; each byte is XORed in and then multiplied by the
    // FNV prime, and the product wraps modulo 2^64.
    uint64_t u = 0xCBF29CE484222325ull;
    for (uint8_t b : mpb)
        u = (u ^ b) * 0x100000001B3ull;
    return u;
}

// Little-endian, low byte first: 0x1234 becomes 34 12 00 00.
Bytes le32(uint32_t u)
{
    return {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
            static_cast<uint8_t>(u >> 24)};
}

// What the digest covers of the transfers given: each one's tag, length and bytes.
uint64_t digestOf(std::initializer_list<std::pair<uint32_t, Bytes>> l)
{
    // All transfers are joined into one buffer and hashed once, so the tests only pass if the
    // board's running digest covers the same bytes in the same order. For example, {7, {}} adds 07
    // 00 00 00 then 00 00 00 00 and no data.
    Bytes mpb;
    for (const auto& t : l)
        mpb = simtest::cat({mpb, le32(t.first), le32(static_cast<uint32_t>(t.second.size())), t.second});
    return fnv1a(mpb);
}

// Returns a copy of the first entry for the endpoint. A missing endpoint records a non-fatal
// failure and yields zeroed figures, so the test goes on.
ReceivedBytes from(const EzUsbBoard& board, uint8_t bEndpoint)
{
    for (const ReceivedFrom& rf : board.received())
        if (rf._bEndpoint == bEndpoint)
            return rf._rb;
    ADD_FAILURE() << "no figures of endpoint " << int(bEndpoint);
    return ReceivedBytes();
}

TEST(ReceivedBytes, DigestIsFnv1aOverTagLengthAndBytes)
{
    // Checking against the known value for "a" fixes both constants and the XOR-then-multiply
    // order.
    EXPECT_EQ(fnv1a({'a'}), 0xAF63DC4C8601EC8Cull);  // the function's published value for "a"
    ReceivedBytes rb;
    // With no transfers the digest is the hash of nothing, which is the offset basis.
    EXPECT_EQ(rb._uDigest, fnv1a({}));
    Bytes mpb{1, 2, 3};
    rb.add(0x1234, mpb.data(), mpb.size());
    // An empty transfer adds to the transfer count but not the byte count, yet its tag and length
    // still change the digest.
    rb.add(7, nullptr, 0);
    EXPECT_EQ(rb._cTransfers, 2u);
    EXPECT_EQ(rb._cBytes, 3u);
    EXPECT_EQ(rb._uDigest, digestOf({{0x1234, mpb}, {7, {}}}));
}

TEST(ReceivedBytes, TextIsOneLineASource)
{
    ReceivedBytes rb;
    Bytes mpb(512, 0x5A);
    rb.add(2, mpb.data(), mpb.size());
    char szDigest[32];
    // Sixteen lowercase hex digits after 0x, the form the text is expected to use.
    std::snprintf(szDigest, sizeof szDigest, "0x%016llx", static_cast<unsigned long long>(rb._uDigest));
    // Entry 0 is printed as the memory writes and the others by endpoint; an empty entry shows the
    // offset basis.
    EXPECT_EQ(receivedText({ReceivedFrom{0, ReceivedBytes()}, ReceivedFrom{epDown0, rb}}),
              "memory writes: 0 transfers, 0 bytes, digest 0xcbf29ce484222325\n"
              "ep 0x02: 1 transfers, 512 bytes, digest " + std::string(szDigest) + "\n");
}

class Received : public BoardTest {
protected:
    void SetUp() override
    {
        // Counting is enabled before start, so the firmware download is counted as well.
        std::unique_ptr<EzUsbBoard> pboard = makeHix5316();
        pboard->countReceived();
        start(std::move(pboard), "qir_firmware");
    }
};

TEST_F(Received, CountsEachOutEndpointAndTheMemoryWrites)
{
    std::vector<ReceivedFrom> mprf = board().received();
    ASSERT_EQ(mprf.size(), 4u);
    EXPECT_EQ(mprf[0]._bEndpoint, 0);
    EXPECT_EQ(mprf[1]._bEndpoint, epUnusedOut);
    EXPECT_EQ(mprf[2]._bEndpoint, epDown0);
    EXPECT_EQ(mprf[3]._bEndpoint, epDown1);
    // The download: the hold, each record at its address, the release.
    size_t cRecords = KVdepFw100::fwImage("qir_firmware").size() - 1;
    // The two extra transfers are the hold and the release around the records.
    EXPECT_EQ(mprf[0]._rb._cTransfers, cRecords + 2);

    // Drops the download's figures, so only the transfers below are counted.
    board().clearReceived();
    Bytes mpbData(512, 0x22);
    ASSERT_EQ(host().put(0, simtest::qirCmd(false), mpbData), UsbXfer::Ok);
    ASSERT_EQ(host().put(1, simtest::vaqInit()), UsbXfer::Ok);
    // A transfer the board accepts is counted even though nothing reads the endpoint.
    ASSERT_EQ(board().bulkOut(epUnusedOut, mpbData.data(), 3), UsbXfer::Ok);  // nobody reads it
    Bytes mpbMem{0xAB};
    // A memory write is filed under entry 0 and tagged with its address, not an endpoint.
    ASSERT_EQ(board().vendorOut(bRequestFirmware, 0x1000, 0, mpbMem.data(), 1), UsbXfer::Ok);

    ReceivedBytes rb = from(board(), epDown0);
    EXPECT_EQ(rb._cTransfers, 2u);
    EXPECT_EQ(rb._cBytes, simtest::qirCmd(false).size() + 512);
    EXPECT_EQ(rb._uDigest, digestOf({{epDown0, simtest::qirCmd(false)}, {epDown0, mpbData}}));
    // The expectation is two transfers on this endpoint: the init bytes, then an empty one.
    EXPECT_EQ(from(board(), epDown1)._uDigest, digestOf({{epDown1, simtest::vaqInit()}, {epDown1, {}}}));
    EXPECT_EQ(from(board(), epUnusedOut)._uDigest, digestOf({{epUnusedOut, Bytes(3, 0x22)}}));
    EXPECT_EQ(from(board(), 0)._uDigest, digestOf({{0x1000, mpbMem}}));
}

TEST_F(Received, ADataTransferOneByteShortDiffers)
{
    Bytes mpbData(512, 0x33);
    board().clearReceived();
    ASSERT_EQ(host().put(0, simtest::qirCmd(false), mpbData), UsbXfer::Ok);
    ReceivedBytes rbWhole = from(board(), epDown0);
    board().clearReceived();
    ASSERT_EQ(host().put(0, simtest::qirCmd(false), Bytes(511, 0x33)), UsbXfer::Ok);
    ReceivedBytes rbShort = from(board(), epDown0);
    // One byte fewer gives one byte less in the count and a different digest.
    EXPECT_EQ(rbShort._cBytes + 1, rbWhole._cBytes);
    EXPECT_NE(rbShort._uDigest, rbWhole._uDigest);
    // The same bytes cut otherwise into transfers differ too.
    board().clearReceived();
    Bytes mpbAll = simtest::cat({simtest::qirCmd(false), mpbData});
    // Splitting at 10 bytes keeps the byte total the same, but the digest changes because each
    // transfer's length is hashed.
    ASSERT_EQ(board().bulkOut(epDown0, mpbAll.data(), 10), UsbXfer::Ok);
    ASSERT_EQ(board().bulkOut(epDown0, mpbAll.data() + 10, mpbAll.size() - 10), UsbXfer::Ok);
    EXPECT_EQ(from(board(), epDown0)._cBytes, rbWhole._cBytes);
    EXPECT_NE(from(board(), epDown0)._uDigest, rbWhole._uDigest);
}

// A board not asked to count keeps every figure at 0; asked, it counts from
// then on.
TEST_F(BoardTest, CountsOnlyOnceAsked)
{
    // Here countReceived is not called, so the put below must leave every figure at 0.
    start(makeHix5316(), "qir_firmware");
    Bytes mpbData(512, 0x44);
    ASSERT_EQ(host().put(0, simtest::qirCmd(false), mpbData), UsbXfer::Ok);
    for (const ReceivedFrom& rf : board().received())
        EXPECT_EQ(rf._rb._cTransfers, 0u) << int(rf._bEndpoint);
    // Counting begins here; the earlier put is not counted afterwards either.
    board().countReceived();
    ASSERT_EQ(host().put(0, simtest::qirCmd(false), mpbData), UsbXfer::Ok);
    EXPECT_EQ(from(board(), epDown0)._cBytes, simtest::qirCmd(false).size() + mpbData.size());
}

TEST_F(Received, LeavesOutWhatTheBoardRefused)
{
    board().clearReceived();
    Bytes mpb(8, 1);
    // A stalled transfer was refused, so it is not counted.
    EXPECT_EQ(board().bulkOut(0x06, mpb.data(), mpb.size()), UsbXfer::Stall);  // no such endpoint
    EXPECT_EQ(board().vendorOut(0x40, 0, 0, mpb.data(), mpb.size()), UsbXfer::Stall);
    ASSERT_EQ(board().setInterface(bInterface, 0), UsbXfer::Ok);
    EXPECT_EQ(board().bulkOut(epDown0, mpb.data(), mpb.size()), UsbXfer::Stall);  // no endpoints in setting 0
    ASSERT_EQ(board().setInterface(bInterface, bAltBoard), UsbXfer::Ok);
    // After unplugging, transfers get NoResponse and are not counted either.
    board().unplug();
    EXPECT_EQ(board().bulkOut(epDown0, mpb.data(), mpb.size()), UsbXfer::NoResponse);
    EXPECT_EQ(board().vendorOut(bRequestFirmware, 0x1000, 0, mpb.data(), mpb.size()), UsbXfer::NoResponse);
    for (const ReceivedFrom& rf : board().received()) {
        EXPECT_EQ(rf._rb._cTransfers, 0u) << int(rf._bEndpoint);
        // The digest stays the empty value, because no refused transfer was hashed in.
        EXPECT_EQ(rf._rb._uDigest, ReceivedBytes::uDigestEmpty) << int(rf._bEndpoint);
    }
}

}  // namespace
