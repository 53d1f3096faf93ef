/*
 * Builds the line spectra of amplitude and frequency modulation and finds the frequency a
 * modulator component runs at. The spectrum functions stand alone, while SimModulatedFrequency
 * takes the mode that SimDecodeModulatorBlock makes from the register words. Decoding stores the
 * sideband codes as they come; they get their meaning only when a frequency is asked for.
 */
#include "sim/models/sim_modulation_model.h"

#include <cmath>
#include <cstdlib>

namespace trlab {

std::vector<SimSpectralLine> SimAmSpectrum(double carrierAmplitude, double carrierFrequency,
                                           double modulationFrequency, double depth) {
    const double sideband = carrierAmplitude * depth / 2.0;
    return {{carrierFrequency - modulationFrequency, sideband},
            {carrierFrequency, carrierAmplitude},
            {carrierFrequency + modulationFrequency, sideband}};
}

std::vector<SimSpectralLine> SimFmSpectrum(double carrierAmplitude, double carrierFrequency,
                                           double modulationFrequency, double index,
                                           unsigned orders) {
    std::vector<SimSpectralLine> lines;
    // Signed, because negating the unsigned count would wrap. Two orders give five lines, 0 gives
    // the carrier line alone.
    const int top = static_cast<int>(orders);
    for (int n = -top; n <= top; ++n) {
        const unsigned order = static_cast<unsigned>(std::abs(n));
        // J_n(-x) = (-1)^n J_n(x): a negative index is the same modulation in antiphase.
        double j = std::cyl_bessel_j(static_cast<double>(order), std::fabs(index));
        // Odd orders change sign when just one of n and index is negative; for n = -1 and index =
        // -0.5 the two flips cancel, leaving +J_1(0.5).
        if (((n < 0) != (index < 0)) && order % 2 == 1) {
            j = -j;
        }
        lines.push_back({carrierFrequency + n * modulationFrequency, carrierAmplitude * j});
    }
    return lines;
}

SimModulatorMode SimDecodeModulatorBlock(std::uint32_t sideband0Code, std::uint32_t sideband1Code,
                                         std::uint32_t modeWord) {
    SimModulatorMode mode;
    mode.on = modeWord >= 8 && modeWord <= 48 && modeWord % 4 == 0;
    mode.sidebandCodes = {sideband0Code, sideband1Code};
    return mode;
}

double SimModulatedFrequency(const SimModulatorMode& mode, unsigned component,
                             double carrierFrequency, double ownFrequency) {
    // The upper bound also protects the lookup below, which has two entries for components 1 and
    // 2.
    if (!mode.on || component == 0 || component > 2) {
        return ownFrequency;
    }
    switch (mode.sidebandCodes[component - 1]) {
        case 1:
            return carrierFrequency + ownFrequency;
        case 2:
            return carrierFrequency - ownFrequency;
        default:
            return ownFrequency;
    }
}

}  // namespace trlab
