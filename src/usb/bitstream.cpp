/*
 * Walks a keyed container once, remembering the part name and the location of the image, and
 * commits the image only after the part matches the FPGA type given at construction. Lengths are
 * checked against the bytes left before anything is read or skipped. Failures throw before any
 * member is changed, so an earlier image survives a bad input.
 */
#include "usb/bitstream.h"

#include <array>
#include <cstring>
#include <string_view>

#include "foundations/qx_exception.h"

namespace trlab {

namespace {

struct PartRow {
    std::string_view name;
    int32_t fpgaType;
};

// Each name is searched for as a substring of the part text, so "3sd3400" also matches a longer
// text such as "3sd3400xyz".
constexpr std::array<PartRow, 2> kPartTable = {{
    {"3sd3400", Bitstream::kFpgaType3sd3400},
    {"3sd1800", Bitstream::kFpgaType3sd1800},
}};

constexpr size_t kMaxPartLength = 16;

// Built at compile time, so reversing a byte is one lookup. For v = 0x06, bits 1 and 2 set 0x40
// and 0x20, giving 0x60.
constexpr std::array<uint8_t, 256> makeReverseTable() {
    std::array<uint8_t, 256> table{};
    for (unsigned v = 0; v < 256; ++v) {
        unsigned r = 0;
        for (unsigned bit = 0; bit < 8; ++bit) {
            if (v & (1u << bit)) {
                r |= 0x80u >> bit;
            }
        }
        table[v] = static_cast<uint8_t>(r);
    }
    return table;
}

constexpr std::array<uint8_t, 256> kReverse = makeReverseTable();

}  // namespace

// Throws from configure itself, so that the error names configure as its throw site.
#define fail(detail) QX_THROW(QXBitstreamException(detail))

uint8_t Bitstream::reverseBits(uint8_t byte) {
    return kReverse[byte];
}

void Bitstream::configure(const uint8_t* data, uint32_t length) {
    if (data == nullptr) {
        // With no bytes the loop is skipped and the call ends in the "not found" error.
        length = 0;
    }
    char part[kMaxPartLength] = {};
    size_t partLength = 0;
    bool partFound = false;
    const uint8_t* imageStart = nullptr;
    uint32_t imageLength = 0;
    bool imageFound = false;

    size_t p = 0;
    while (p < length) {
        const uint8_t key = data[p];
        // Stepping a single byte lets the scan pass a preamble of any length, but a preamble byte
        // from 'a' to 'e' is taken as a key.
        if (key < 'a' || key > 'e') {
            ++p;
            continue;
        }
        const size_t left = length - p - 1;  // bytes after the key
        if (key == 'e') {
            if (left < 4) {
                fail("Illegal length value due to a bad file format.");
            }
            const uint8_t* f = data + p + 1;
            const uint32_t n = (static_cast<uint32_t>(f[0]) << 24) |
                               (static_cast<uint32_t>(f[1]) << 16) |
                               (static_cast<uint32_t>(f[2]) << 8) | f[3];
            // Comparing with left - 4, which cannot wrap after the check above, avoids a sum that
            // could overflow. With left = 10, n may be at most 6.
            if (n > left - 4) {
                fail("Illegal length value due to a bad file format.");
            }
            imageStart = f + 4;
            imageLength = n;
            imageFound = true;
            // Skips key, length and image together, so image bytes are never scanned for keys.
            p += 1 + 4 + n;
            continue;
        }
        if (left < 2) {
            fail("Illegal length value due to a bad file format.");
        }
        const uint8_t* f = data + p + 1;
        const size_t n = (static_cast<size_t>(f[0]) << 8) | f[1];
        if (n > left - 2) {
            fail("Illegal length value due to a bad file format.");
        }
        const uint8_t* text = f + 2;
        // This bound keeps the copy into part within its 16 bytes.
        if (key == 'b' && n > kMaxPartLength) {
            fail("Illegal part string detected. (too long)");
        }
        // A zero byte is accepted only in last place. The n > 1 test also keeps n - 1 from
        // wrapping for an empty text.
        if (n > 1 && std::memchr(text, 0, n - 1) != nullptr) {
            fail("Wrong position of terminating character.");
        }
        if (key == 'b') {
            // A repeated 'b' field replaces the earlier one completely.
            std::memset(part, 0, sizeof part);
            std::memcpy(part, text, n);
            partLength = n;
            partFound = true;
        }
        p += 1 + 2 + n;
    }

    if (!partFound || !imageFound) {
        fail("Partstring or image not found.");
    }
    // The part text ends at its NUL, or at its last byte when it has none.
    const std::string_view partText(part, strnlen(part, partLength));
    for (const PartRow& row : kPartTable) {
        // Both conditions must hold for the same row: a known part with a different requested type
        // falls through to the error below.
        if (partText.find(row.name) != std::string_view::npos && fpgaType_ == row.fpgaType) {
            // Filled separately and then moved in, so a failed allocation leaves image_ and valid_
            // untouched.
            std::vector<uint8_t> image(imageLength);
            for (uint32_t i = 0; i < imageLength; ++i) {
                image[i] = kReverse[imageStart[i]];
            }
            image_ = std::move(image);
            valid_ = 1;
            return;
        }
    }
    fail("FPGA type is invalid.");
}

#undef fail

}  // namespace trlab
