// Fuzz target of the IN-packet decoder: arbitrary device bytes, cut into transfer buffers at
// arbitrary places, decoded the way the block reader drives the decoder. Nothing the device
// sends may make the decoder read or write outside its buffers; its only ways out are
// complete packets, used-up buffers and its three documented exceptions.
//
// Input: byte 0 seeds the buffer cuts, byte 1 picks the destination size (0: none), the rest
// is the IN stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "foundations/qx_exception.h"
#include "usb/in_packet_decoder.h"

namespace {

// Destination sizes: none, tiny, around one packet, the device loop's.
constexpr uint32_t kDestSizes[] = {0, 1, 17, 4097, 4113, 65536, 0x80000};

[[noreturn]] void broken() {
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    uint32_t seed = data[0] * 2654435761u + 1;
    const uint32_t destSize = kDestSizes[data[1] % (sizeof kDestSizes / sizeof kDestSizes[0])];
    const uint8_t* stream = data + 2;
    const size_t streamSize = size - 2;

    std::vector<uint8_t> dest(destSize);
    uint8_t* destPtr = destSize == 0 ? nullptr : dest.data();
    trlab::StateEngineRD_USB decoder;
    trlab::ReadBufferData buffer;
    uint32_t total = 0;
    uint64_t completed = 0;
    size_t fed = 0;
    try {
        while (fed < streamSize) {
            seed = seed * 1103515245u + 12345u;
            const size_t cut = 1 + (seed >> 16) % 600;
            const size_t n = cut < streamSize - fed ? cut : streamSize - fed;
            // An exactly sized copy, so that any read past the valid bytes is caught.
            buffer.assign(std::span<const uint8_t>(stream + fed, n));
            fed += n;
            do {
                decoder.process(buffer, destPtr, destSize, total);
                if (decoder.packetsCompleted() != completed) {
                    if (decoder.packetsCompleted() != completed + 1 ||
                        decoder.state() != trlab::StateEngineRD_USB::kSyncSearch ||
                        decoder.lengthWord() > trlab::StateEngineRD_USB::kMaxLengthWord) {
                        broken();
                    }
                    completed = decoder.packetsCompleted();
                    // Lay continued packets end to end, as the block reader does.
                    const uint32_t n2 = decoder.lengthWord() & ~3u;
                    total = (decoder.lengthWord() & 1u) != 0 && destPtr != nullptr &&
                                    static_cast<uint64_t>(total) + n2 < destSize
                                ? total + n2
                                : 0;
                }
            } while (!buffer.empty());
            if (decoder.bytesDecoded() > fed) {
                broken();
            }
        }
    } catch (const trlab::QXIOInternalException&) {
        // Too long a length word or too small a destination: the device is given up.
    }
    return 0;
}
