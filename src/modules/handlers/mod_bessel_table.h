// The Bessel ratio J1(x) / J0(x) that gives an FM modulator its sideband amplitudes, and the
// process-wide table of that ratio over the modulation indexes 0 to 2.4 through which the FM
// index is recovered from measured sidebands.
//
// Ownership: the table is a function-local static owned by the process.
// Lifetime: built on first use, destroyed at exit.
// Thread-safety: the first use builds the table exactly once even when threads race (C++
// static initialisation); afterwards it is read-only. modsBesselRatio is a pure function.
#pragma once

#include <array>
#include <cstddef>

namespace trlab {

inline constexpr std::size_t kModsBesselEntries = 1024;
// The largest modulation index of the table: J0 has its first zero just above it.
inline constexpr double kModsBesselMaxIndex = 2.4;

struct ModsBesselTable {
    // indexGrid[i] = (i x 2.4) x (1/1023); ratio[i] = J1(indexGrid[i]) / J0(indexGrid[i]),
    // rising, with J0 and J1 from the C runtime (jn).
    std::array<double, kModsBesselEntries> indexGrid;
    std::array<double, kModsBesselEntries> ratio;
};

const ModsBesselTable& modsBesselTable();

// J1(index) / J0(index) for the handler's sideband amplitudes (Boost.Math's cylindrical
// Bessel functions); +infinity when J0 is 0 or NaN, and for an index that is not finite
// (an FM index follows FREQDEV / f and becomes infinite for f = 0).
double modsBesselRatio(double index);

}  // namespace trlab
