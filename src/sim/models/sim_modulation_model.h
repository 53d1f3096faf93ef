// The physics of modulation in a simulated instrument. A modulator is three mixer channels and
// three demodulators (3n carrier, 3n + 1 and 3n + 2 the sidebands); its register block tells
// the instrument, per sideband, whether that component runs at the carrier frequency plus its
// own frequency (code 1), minus it (code 2) or at its own frequency as a plain channel (code
// 0). How large the sidebands are is the mixer amplitudes' business, which the host sets:
// in AM each sideband half the modulation depth times the carrier, in FM the carrier times
// +-J1(beta)/J0(beta). The spectra below are the textbook ones those settings stand for.
//
// Ownership: value types. Lifetime: no references are kept.
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace trlab {

// A cosine of `amplitude` (peak; negative: in antiphase) at `frequency` Hz.
struct SimSpectralLine {
    double frequency = 0.0;
    double amplitude = 0.0;
};

// A (1 + m cos(2 pi fm t)) cos(2 pi fc t): the carrier A at fc and A m / 2 at fc - fm and
// fc + fm, in rising frequency.
std::vector<SimSpectralLine> SimAmSpectrum(double carrierAmplitude, double carrierFrequency,
                                           double modulationFrequency, double depth);

// A cos(2 pi fc t + beta sin(2 pi fm t)): A J_n(beta) at fc + n fm for n = -orders..orders,
// in rising frequency (J_-n = (-1)^n J_n, so the lower odd lines are in antiphase).
std::vector<SimSpectralLine> SimFmSpectrum(double carrierAmplitude, double carrierFrequency,
                                           double modulationFrequency, double index,
                                           unsigned orders);

// A modulator's register block as the instrument reads it: words 1 to 3 of the block
// (sideband codes and mode word). Mode words 8 to 48 in steps of 4 switch the modulator on,
// anything else (4 is "off", 0 is a block never written) leaves it off.
struct SimModulatorMode {
    bool on = false;
    std::array<std::uint32_t, 2> sidebandCodes{0, 0};
};
SimModulatorMode SimDecodeModulatorBlock(std::uint32_t sideband0Code, std::uint32_t sideband1Code,
                                         std::uint32_t modeWord);

// The frequency at which component k (0 carrier, 1 and 2 the sidebands) of a modulator runs,
// given the carrier's frequency and the component's own.
double SimModulatedFrequency(const SimModulatorMode& mode, unsigned component,
                             double carrierFrequency, double ownFrequency);

}  // namespace trlab
