/*
 * Keeps registers as 32-bit words and serves byte spans of any alignment from them, lowest address
 * in the lowest bits.
 */
#include "sim/layout/sim_register_store.h"

namespace trlab {

void SimRegisterStore::write(uint32_t address, std::span<const uint8_t> data) {
    for (size_t i = 0; i < data.size(); ++i) {
        const uint32_t a = address + static_cast<uint32_t>(i);
        const uint32_t shift = 8 * (a & 3);
        // A word touched for the first time starts at 0, so a partial write leaves its other bytes
        // 0.
        uint32_t& w = words_[a & ~3u];
        // For an address ending in 2 the shift is 16, so only bits 16-23 change.
        w = (w & ~(0xFFu << shift)) | static_cast<uint32_t>(data[i]) << shift;
    }
}

void SimRegisterStore::read(uint32_t address, std::span<uint8_t> out) const {
    for (size_t i = 0; i < out.size(); ++i) {
        const uint32_t a = address + static_cast<uint32_t>(i);
        out[i] = static_cast<uint8_t>(word(a & ~3u) >> (8 * (a & 3)));
    }
}

uint32_t SimRegisterStore::word(uint32_t address) const {
    const auto it = words_.find(address & ~3u);
    return it == words_.end() ? 0 : it->second;
}

void SimRegisterStore::setWord(uint32_t address, uint32_t value) {
    words_[address & ~3u] = value;
}

}  // namespace trlab
