// Conversion of a client's double into an integer register value without undefined
// behaviour: the value is clamped to [lowerBound, upperBound] and truncated toward zero;
// NaN gives lowerBound.
//
// Ownership: n/a. Thread-safety: pure functions.
#pragma once

#include <cmath>
#include <concepts>
#include <limits>

namespace trlab {

template <std::integral Int>
Int saturatingCast(double value, Int lowerBound = std::numeric_limits<Int>::min(),
                   Int upperBound = std::numeric_limits<Int>::max()) {
    if (std::isnan(value)) {
        return lowerBound;
    }
    // Compare in long double where the bounds are exact for every integer type up to 64 bits.
    const long double v = std::trunc(static_cast<long double>(value));
    if (v <= static_cast<long double>(lowerBound)) {
        return lowerBound;
    }
    if (v >= static_cast<long double>(upperBound)) {
        return upperBound;
    }
    return static_cast<Int>(v);
}

}  // namespace trlab
