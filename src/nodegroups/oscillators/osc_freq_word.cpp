/*
 * Converts oscillator frequencies in Hz to device words and back. ToOscFreqWord clamps the
 * request, moves it to a whole fraction of sincBaseFrequency if the oscillator feeds a demodulator
 * with sinc on, and then takes the nearest word.
 */
#include "nodegroups/oscillators/osc_freq_word.h"

#include <cmath>

#include "device/state/device_state.h"

namespace trlab {
namespace {

constexpr std::uint64_t kWordMask = 0x7FFFFFFFFFFFull;

bool feedsSincDemodulator(const DeviceState& state, std::uint32_t osc) {
    for (int d = 0; d < 8; ++d) {
        if (state.demodOscIndex[d] >= 0 &&
            static_cast<std::uint32_t>(state.demodOscIndex[d]) == osc &&
            state.demodSincOn[d] != 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

double FromOscFreqWord(std::uint64_t word) {
    return static_cast<double>(word & kWordMask) * oscFreqStep;
}

double clampOscFrequency(double hz) {
    // Written as a negation so that NaN also becomes 0.
    if (!(hz >= 0.0)) {
        return 0.0;
    }
    return hz > kOscFreqLimit ? kOscFreqLimit : hz;
}

std::uint64_t nearestOscFreqWord(double hz) {
    const double f = clampOscFrequency(hz);
    auto word = static_cast<std::uint64_t>(f * kOscFreqWordScale * kDeviceClockPeriod);
    // The cast truncates, so the next word may be nearer; a tie keeps the lower one. At the limit
    // no step up is tried.
    if (!(f >= kOscFreqLimit)) {
        const double lo = FromOscFreqWord(word);
        const double hi = FromOscFreqWord(word + 1);
        if (lo <= f && f <= hi && (f - lo) > (hi - f)) {
            ++word;
        }
    }
    return word;
}

std::uint64_t ToOscFreqWord(const DeviceState& state, std::uint32_t osc, double hz) {
    double f = clampOscFrequency(hz);
    if (feedsSincDemodulator(state, osc)) {
        if (f > sincBaseFrequency) {
            f = sincBaseFrequency;
        }
        // With f at 0.3 of the base, 3.33 + 0.5 floors to n = 3, giving a third of the base. The
        // cap above keeps n at least 1; f = 0 makes it infinite and yields 0.
        const double n = std::floor(sincBaseFrequency / f + 0.5);
        f = clampOscFrequency(std::isinf(n) ? 0.0 : sincBaseFrequency / n);
    }
    return nearestOscFreqWord(f);
}

}  // namespace trlab
