/*
 * Folds each transfer into a running digest and counts, and renders one summary line per source,
 * so two runs can be compared by their text alone.
 */
#include "sim/received_bytes.h"

#include <cinttypes>
#include <cstdio>

namespace KVdepSim100 {

namespace {

const uint64_t uFnvPrime = 0x100000001B3ull;

uint64_t mix(uint64_t u, uint8_t b) { return (u ^ b) * uFnvPrime; }

// A 32-bit value, low byte first.
uint64_t mix32(uint64_t u, uint32_t w)
{
    // Example: 0x11223344 feeds 0x44, 0x33, 0x22, 0x11 into the hash, in that order.
    for (int i = 0; i < 4; ++i)
        u = mix(u, static_cast<uint8_t>(w >> (8 * i)));
    return u;
}

}  // namespace

void ReceivedBytes::add(uint32_t uTag, const uint8_t* pData, std::size_t cb)
{
    // Tag and length are hashed before the bytes, so the same bytes under another tag, or split
    // into transfers differently, give another digest.
    uint64_t u = mix32(mix32(_uDigest, uTag), static_cast<uint32_t>(cb));
    for (std::size_t i = 0; i < cb; ++i)
        u = mix(u, pData[i]);
    _uDigest = u;
    ++_cTransfers;
    _cBytes += cb;
}

std::string receivedText(const std::vector<ReceivedFrom>& mprf)
{
    std::string sg;
    for (const ReceivedFrom& rf : mprf) {
        // Endpoint 0 keeps this default; any other value overwrites it, so 2 gives "ep 0x02".
        char szFrom[16] = "memory writes";
        if (rf._bEndpoint)
            std::snprintf(szFrom, sizeof szFrom, "ep 0x%02x", static_cast<unsigned>(rf._bEndpoint));
        char sz[128];
        std::snprintf(sz, sizeof sz, "%s: %" PRIu64 " transfers, %" PRIu64 " bytes, digest 0x%016" PRIx64 "\n", szFrom,
                      rf._rb._cTransfers, rf._rb._cBytes, rf._rb._uDigest);
        sg += sz;
    }
    return sg;
}

}  // namespace KVdepSim100
