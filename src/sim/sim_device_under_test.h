// The simulated instrument's device under test: a network of resistors, capacitors and
// inductors written as text ("R=1k||C=100n", "R=10+L=1m", "(R=1k+C=1u)||C=10n"), and the
// signals an impedance channel sees with it between the drive output and the inputs: the
// drive across the device, the voltage input across it, the current input behind a
// transimpedance amplifier in series with it.
//
// Grammar: an element is R, C or L, "=", a number with an optional SI prefix (p n u m k M G);
// "||" joins in parallel and binds tighter than "+", which joins in series; parentheses group.
// The text comes from a command line or a control connection, so its length and nesting are
// bounded and every fault is reported, never thrown.
//
// Ownership: value types. Lifetime: holds no references.
// Thread-safety: immutable after parsing.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sim/sim_demod_model.h"

namespace trlab {

class SimDeviceUnderTest {
  public:
    static constexpr std::size_t kMaxTextLength = 256;
    static constexpr int kMaxNesting = 16;

    // The network of `text`, or nothing with `error` set to why not.
    static std::optional<SimDeviceUnderTest> parse(std::string_view text, std::string& error);

    // Z in Ohm at `frequency` Hz; a capacitor at 0 Hz is an open (infinite), an inductor a
    // short.
    std::complex<double> impedance(double frequency) const;
    const std::string& text() const { return text_; }

    struct Node;

  private:
    std::shared_ptr<const Node> root_;
    std::string text_;
};

// What the inputs of an impedance channel carry, as phasors (peak V), for a drive of
// `driveAmplitude` peak at `frequency` across the device under test.
struct SimImpedanceSignals {
    std::complex<double> voltageInput;  // across the device under test
    std::complex<double> currentInput;  // the current through it times the amplifier's gain
};
SimImpedanceSignals SimImpedanceChannelSignals(const SimDeviceUnderTest& dut, double driveAmplitude,
                                               double frequency, double transimpedanceGain);

// How the device under test is wired on the simulated instrument: the drive (the test signal)
// across it, signal input 1 across it as the voltage input, signal input 0 behind the
// transimpedance amplifier as the current input.
constexpr std::uint32_t kSimDutCurrentInput = 0;
constexpr std::uint32_t kSimDutVoltageInput = 1;
// V/A of the current path when no transimpedance amplifier is attached to accessory port 0
// (with one, its channel 0's gain).
constexpr double kSimDutTransimpedanceGain = 1000.0;

// What signal input `input` sees of the drive `drive` with the device under test wired in;
// inputs that are not wired to it see the drive unchanged.
SimTestSignal SimImpedanceInputSignal(const SimDeviceUnderTest& dut, const SimTestSignal& drive,
                                      std::uint32_t input, double transimpedanceGain);

}  // namespace trlab
