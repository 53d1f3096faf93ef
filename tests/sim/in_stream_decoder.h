// A small decoder of the IN stream for the simulator's tests, written from the packet layout
// alone (independent of the server's decoder): sync 0x5A47, reserved 0, length word, address,
// data, space word, counter; between packets only zero bytes may stand.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trlab::test {

struct InPacket {
    uint32_t lengthWord = 0;
    uint32_t address = 0;
    std::vector<uint8_t> data;
    uint16_t space = 0;
    uint16_t counter = 0;
};

inline uint32_t le(const std::vector<uint8_t>& b, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) {
        v |= static_cast<uint32_t>(b[at + static_cast<size_t>(i)]) << (8 * i);
    }
    return v;
}

// Decodes one transfer; returns an error text, empty when the transfer is well formed.
inline std::string decodeTransfer(const std::vector<uint8_t>& t, std::vector<InPacket>& out,
                                  bool allowLongLength = false) {
    size_t pos = 0;
    bool lastWasPacket = false;
    while (pos < t.size()) {
        if (t[pos] == 0) {
            ++pos;
            lastWasPacket = false;
            continue;
        }
        if (pos + 16 > t.size() || le(t, pos, 2) != 0x5A47) {
            return "stray byte outside a packet at " + std::to_string(pos);
        }
        if (pos % 2 != 0) {
            return "packet at odd offset";
        }
        InPacket p;
        if (le(t, pos + 2, 2) != 0) {
            return "reserved word not 0";
        }
        p.lengthWord = le(t, pos + 4, 4);
        if (p.lengthWord > 4096 && !allowLongLength) {
            return "length word above 4096";
        }
        p.address = le(t, pos + 8, 4);
        const size_t n = p.lengthWord & ~3u;
        if (pos + 16 + n > t.size()) {
            return "packet runs past the transfer";
        }
        p.data.assign(t.begin() + static_cast<std::ptrdiff_t>(pos + 12),
                      t.begin() + static_cast<std::ptrdiff_t>(pos + 12 + n));
        p.space = static_cast<uint16_t>(le(t, pos + 12 + n, 2));
        p.counter = static_cast<uint16_t>(le(t, pos + 14 + n, 2));
        out.push_back(std::move(p));
        pos += 16 + n;
        lastWasPacket = true;
    }
    if (lastWasPacket) {
        return "transfer ends without zero padding";
    }
    if (t.size() % 512 != 0) {
        return "transfer not padded to 512 bytes";
    }
    return {};
}

// Joins continuation chains (bit 0 of the length word) into blocks {address, data}.
struct InBlock {
    uint32_t address;
    std::vector<uint8_t> data;
};
inline std::vector<InBlock> joinBlocks(const std::vector<InPacket>& packets) {
    std::vector<InBlock> blocks;
    bool continuing = false;
    for (const InPacket& p : packets) {
        if (!continuing) {
            blocks.push_back({p.address, {}});
        }
        blocks.back().data.insert(blocks.back().data.end(), p.data.begin(), p.data.end());
        continuing = (p.lengthWord & 1u) != 0;
    }
    return blocks;
}

}  // namespace trlab::test
