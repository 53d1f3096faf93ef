// The simulated instrument's device under test: a network of resistors, capacitors and
// inductors written as text ("R=1k||C=100n", "R=10+L=1m", "(R=1k+C=1u)||C=10n"), and the
// signals an impedance channel sees with it between the drive output and the inputs: the
// drive across the device, the voltage input across it, the current input behind a
// transimpedance amplifier in series with it. Both inputs read the inverse of the device's
// voltage and current: the voltage input's differential pair is wired from the low to the
// high terminal, and a transimpedance stage inverts (a current in gives a negative voltage
// out), which is why the instrument's impedance channels invert both by default.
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
#include <vector>

#include "sim/models/sim_demod_model.h"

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
    // Z in Ohm far above every corner of the network, where a capacitor is a short and an
    // inductor an open: the resistance an edge of the drive sees (infinite for an open).
    double edgeResistance() const;
    // How many capacitors and inductors it holds (one: the network has a single corner).
    unsigned reactances() const;
    const std::string& text() const { return text_; }

    struct Node;

  private:
    std::shared_ptr<const Node> root_;
    std::string text_;
};

// What the inputs of an impedance channel carry, as phasors (peak V), for a drive of
// `driveAmplitude` peak at `frequency` across the device under test. Where the network is a
// short (an inductor at DC) the current is infinite, with the drive's sign: the converter
// clips it at its range.
struct SimImpedanceSignals {
    std::complex<double> voltageInput;  // minus the voltage across the device under test
    std::complex<double> currentInput;  // minus the current through it times the amplifier's gain
};
SimImpedanceSignals SimImpedanceChannelSignals(const SimDeviceUnderTest& dut, double driveAmplitude,
                                               double frequency, double transimpedanceGain);

// How the device under test is wired on the simulated instrument: the drive (signal output 0,
// the output an impedance channel drives) across it, signal input 1 across it as the voltage
// input, signal input 0 behind the transimpedance amplifier as the current input.
constexpr std::uint32_t kSimDutCurrentInput = 0;
constexpr std::uint32_t kSimDutVoltageInput = 1;
// V/A of the current path when no transimpedance amplifier is attached to accessory port 0
// (with one, its channel 0's gain): the gain of the amplifier's 10 mA setting (100 V/A x 1),
// which an impedance channel starts from and keeps while it has no amplifier to switch.
constexpr double kSimDutTransimpedanceGain = 100.0;

// What signal input `input` sees of the drive `drive` with the device under test wired in;
// inputs that are not wired to it see the drive unchanged.
SimTestSignal SimImpedanceInputSignal(const SimDeviceUnderTest& dut, const SimTestSignal& drive,
                                      std::uint32_t input, double transimpedanceGain);
// The same for a drive made of several lines (the device is linear: each sinusoid passes at
// its own frequency). A square wave of the drive reaches the input as the network's answer to
// its edges, not as a sum of harmonics that overshoots them:
// - across the voltage input, and through a network of resistors alone, the square wave
//   itself, scaled;
// - through a network with one capacitor or inductor (one corner fc), whose gain runs from H0
//   at DC to Hinf at the edges: H0 times the square wave plus (Hinf - H0) times the square
//   wave through a high-pass at fc (SimTestSignal::highPass), exact at every frequency (R + L
//   is a low-pass, R + C a high-pass);
// - through a larger network: Hinf times the square wave plus, as sinusoids up to
//   kSimDutSquareHarmonics, what each harmonic gains beyond Hinf; that part falls off with
//   the harmonic, so the sum stays close to the wave while the drive is not far below the
//   network's corners.
// Where the edges meet a short (a capacitor without series resistance) the current has no
// bound: the input then sees the harmonics alone up to kSimDutSquareHarmonics, which clip any
// range.
inline constexpr unsigned kSimDutSquareHarmonics = 63;
std::vector<SimTestSignal> SimImpedanceInputSignals(const SimDeviceUnderTest& dut,
                                                    const std::vector<SimTestSignal>& drive,
                                                    std::uint32_t input, double transimpedanceGain);
// The largest magnitude `signals` reach together (peak V): the sum of their peaks.
double SimPeakOf(const std::vector<SimTestSignal>& signals);

}  // namespace trlab
