/*
 * Converts the amplifier's settings between client units, stored indices and register bits. The
 * index functions turn a request into what CAmpSettings holds, which CAmpControlWord packs and
 * CAmpControlRegister spreads over 64 bits. CAmpDecodeControl goes the other way from a register
 * value.
 */
#include "nodegroups/cpus_and_accessories/camp_control_word.h"

namespace trlab {

std::int64_t CAmpShuntIndex(std::int64_t ohms) {
    // Entry i is the first value too large for index i: 54 ohms gives index 1 (10 ohms), 55 gives
    // index 2 (100 ohms).
    constexpr std::int64_t kThresholds[] = {5, 55, 550, 5500, 55000, 550000};
    std::int64_t index = 0;
    for (const std::int64_t threshold : kThresholds) {
        if (ohms < threshold) {
            return index;
        }
        ++index;
    }
    return index;
}

std::int64_t CAmpShuntOhms(std::int64_t index) {
    if (index < 0 || index >= static_cast<std::int64_t>(kCAmpShuntTable.size())) {
        return 0;
    }
    return kCAmpShuntTable[static_cast<std::size_t>(index)];
}

std::int64_t CAmpGainIndex(std::int64_t gain) { return gain >= 5 ? 1 : 0; }

std::int64_t CAmpGainFactor(std::int64_t index) { return index == 1 ? 10 : 1; }

std::uint16_t CAmpControlWord(const CAmpSettings& settings) {
    std::uint16_t word = 0;
    if (settings.shunt >= 1 && settings.shunt <= 6) {
        word |= static_cast<std::uint16_t>(1u << (settings.shunt - 1));
    }
    if (settings.singleEnded != 0) {
        word |= 1u << 6;
    }
    if (settings.dc != 0) {
        word |= (1u << 7) | (1u << 8);
    }
    if (settings.gain != 0) {
        word |= 1u << 9;
    }
    return word;
}

std::uint64_t CAmpControlRegister(std::uint16_t word) {
    // The factor has a 1 at the bottom of each lane, so no carry crosses lanes: 0x0201 becomes
    // 0x0201020102010201.
    return std::uint64_t{word} * 0x0001000100010001ull;
}

CAmpSettings CAmpDecodeControl(std::uint64_t registerValue) {
    CAmpSettings settings;
    for (int bit = 0; bit < 6; ++bit) {
        if ((registerValue >> bit) & 1u) {
            settings.shunt = bit + 1;
            break;
        }
    }
    settings.singleEnded = static_cast<std::int64_t>((registerValue >> 6) & 1u);
    settings.dc = static_cast<std::int64_t>((registerValue >> 7) & 1u);
    settings.gain = static_cast<std::int64_t>((registerValue >> 9) & 1u);
    return settings;
}

}  // namespace trlab
