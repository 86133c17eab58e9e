// What a simulated board received from its host, per source, so that the
// boards of two runs can be compared byte for byte without keeping the bytes:
// the number of transfers, of bytes, and a digest (FNV-1a, 64 bits) over each
// transfer's tag, length and bytes in turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace KVdepSim100 {

struct ReceivedBytes {
    static constexpr uint64_t uDigestEmpty = 0xCBF29CE484222325ull;

    uint64_t _cTransfers = 0;
    uint64_t _cBytes = 0;
    uint64_t _uDigest = uDigestEmpty;

    // One transfer; the tag (an address, for example) goes into the digest.
    void add(uint32_t uTag, const uint8_t* pData, std::size_t cb);
};

struct ReceivedFrom {
    uint8_t _bEndpoint;  // an OUT endpoint, or 0: the controller's memory writes
    ReceivedBytes _rb;
};

// One line each, in the order given: "memory writes: N transfers, B bytes,
// digest 0x<16 hex digits>" or "ep 0x02: ...".
std::string receivedText(const std::vector<ReceivedFrom>& mprf);

}  // namespace KVdepSim100
