// The demodulators' sample streams of a simulated instrument. Every demodulator whose RATE
// word asks for a stream sends one 40-byte sample packet per period of 114 x divider clock
// ticks (210e6 / (114 d) samples/s; none while the divider field is 0xFFFFFF, divider 0 runs
// as 1). All demodulators share one 48-bit counter of the 210 MHz clock, started at the
// first tick after power-on or an image start, and their packets leave in time order.
//
// X and Y come from each demodulator's low-pass filter running in time (sim_demod_filter.h):
// what the mixer makes of the lines its input carries (each moved down by its reference, and
// its sum-frequency product; sim_demod_model.h), through the sinc filter while SINC is on,
// pass ORDER sections of the time constant, stepped at every sample it makes and at every tick
// (and controller update), so a change of the signal, its frequency, phase or input, or of the
// filter starts a transient from where the filter stands then. Its reference's phase is
// frequency x time (as the outputs count theirs), except while a PID steers
// its oscillator: then it is carried from step to step, so the PID's changes do not jump it;
// while a PLL runs it, it follows the PLL's oscillator step by step (setOscillatorTrack), and
// its samples of time the PLL skipped (the simulator was held up) are not made: the stream
// shows a gap there, not an oscillator that stood still. The
// test signal's noise passes the same filter. A value read between samples (an aux output
// following the demodulator, a PID's input) is the filter's output at that time. The DIO word
// and the aux-input values are the area's own settings or what its aux source gives.
//
// The settings registers (DEMODS range 0: ADCSELECT, ORDER, TIMECONSTANT, RATE, OSCSELECT,
// HARMONIC, PHASESHIFT, SINC at offsets 0..28) and the oscillators' frequency words (OSCS
// range 0, offset 0) are read from the plain register store; the area covers no address.
//
// The samples the IN pipe does not take (SimAreaContext::inHasRoom) wait in the instrument's
// FIFO: it holds kFifoSamples of all demodulators together, one second of one demodulator at
// the full rate. The first kMadeAhead of them wait as made at their time, with the settings in
// force then (so a host that stays behind within a tick still sees every change at its time);
// the rest are made as they leave, with the settings of then. When a tick finds the FIFO
// fuller, the oldest samples are lost, whole (those not made are not made), and their time
// stamps leave a gap; the area counts them (droppedSamples) and logs "... demodulator samples
// dropped ..." at most once a second. Samples queued when a demodulator's rate changes or its
// stream stops are lost and counted likewise.
//
// Sample packet (little-endian): 48-bit time stamp, u16 harmonic word (harmonic x 128), i64
// X, i64 Y (full scale 128/57 V at 2^63), 47-bit frequency word with the u16 phase of the
// reference (full turn 65535) over its top bytes at 30, u32 DIO word, i16 aux input 0 and 1
// (20/65535 V per step). The frequency word times the harmonic is the frequency the
// demodulator runs at (SimSampleFrequencyWord): its oscillator's times the harmonic, and for a
// sideband of a modulator that is on the carrier's plus or minus that.
//
// Ownership: owned by its instrument.
// Lifetime: as long as its instrument; the counter restarts with each image start.
// Thread-safety: under the instrument's lock.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <complex>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "sim/areas/sim_area.h"
#include "sim/areas/sim_modulator_registers.h"
#include "sim/models/sim_demod_filter.h"
#include "sim/models/sim_demod_model.h"
#include "sim/models/sim_device_under_test.h"
#include "sim/models/sim_oscillator_track.h"
#include "sim/models/sim_signal_generator.h"
#include "sim/layout/sim_feature_layout.h"

namespace trlab {

class SimDemodSampleArea : public SimArea {
  public:
    static constexpr double kClockRate = 210e6;
    static constexpr uint64_t kTicksPerDivider = 114;
    static constexpr uint32_t kRateOffset = 12;
    static constexpr uint32_t kNoStream = 0xFFFFFF;
    static constexpr uint32_t kPacketLength = 40;
    static constexpr uint64_t kFifoSamples = 210'000'000 / kTicksPerDivider;
    // At most this many samples wait in the FIFO as made: a host that falls further behind gets
    // the rest made as they leave, so that a simulator that cannot make them as fast as the
    // instrument does loses the oldest without making them first.
    static constexpr uint64_t kMadeAhead = 1u << 16;

    // `settings` and `samples` are the DEMODS ranges, `oscillators` the OSCS range (may be
    // null: every frequency word then reads 0); `signalInputs` demodulator inputs below this
    // index see the test signal, the others nothing but noise.
    SimDemodSampleArea(const SimFeatureRange& settings, const SimFeatureRange& samples,
                       const SimFeatureRange* oscillators, uint32_t signalInputs);

    std::string name() const override { return "demod-samples"; }
    bool covers(uint32_t) const override { return false; }
    void write(SimAreaContext&, uint32_t, std::span<const uint8_t>) override {}
    void read(SimAreaContext&, uint32_t, std::span<uint8_t>) override {}
    void tick(SimAreaContext& ctx) override { runTo(ctx, ctx.now()); }
    // What a tick at `at` does (not before the last one): new settings take effect from the
    // last tick or update (where a filter stands, when samples up to then are still to make),
    // the samples up to `at` are made and sent as the IN pipe takes them (the rest wait in the
    // FIFO), and the filters move on to `at`. A controller that updates between ticks brings
    // the demodulators up to each update this way: with `only`, just those take new settings
    // now (the others when a later call takes them, from the time of the call before that one).
    void runTo(SimAreaContext& ctx, std::chrono::steady_clock::time_point at,
               std::span<const uint32_t> only = {});
    void sendQueued(SimAreaContext& ctx) override { send(ctx); }
    void attached(SimAreaContext&) override { restart(); }
    void imageStarted(SimAreaContext&) override { restart(); }
    // A new host starts from the instrument's present state: what the FIFO holds is dropped.
    void hostConnected(SimAreaContext&) override { clearFifo(); }

    // The test signal from the last tick on (where the filters take changes from): a new
    // frequency runs on from the phase the wave has reached then, a new phase turns it by the
    // difference (sim_signal_generator.h).
    void setSignal(const SimTestSignal& signal) {
        signal_.set(signal, static_cast<double>(done_) / kClockRate);
    }
    // What was last set, and the wave the inputs see (its phase that at time 0 on this area's
    // clock).
    const SimTestSignal& signal() const { return signal_.asked(); }
    const SimTestSignal& signalLine() const { return signal_.line(); }
    // A device under test between the drive and the signal inputs of an impedance channel
    // (kSimDutCurrentInput and kSimDutVoltageInput); none: the inputs see what setInputSignal
    // gives them.
    void setDeviceUnderTest(std::optional<SimDeviceUnderTest> dut) { dut_ = std::move(dut); }
    const std::optional<SimDeviceUnderTest>& deviceUnderTest() const { return dut_; }
    // What drives the device under test, as sinusoids: the signal output an impedance channel
    // uses, as its registers set it. Without it the test signal drives it.
    using Drive = std::function<std::vector<SimTestSignal>(const SimRegisterStore& store)>;
    void setDrive(Drive drive) { drive_ = std::move(drive); }
    // V/A of the transimpedance amplifier in the device under test's current path, asked at
    // every tick (an amplifier's range can change while the instrument runs); without it
    // kSimDutTransimpedanceGain.
    using TransimpedanceGain = std::function<double()>;
    void setTransimpedanceGain(TransimpedanceGain gain) { transimpedanceGain_ = std::move(gain); }
    // What the converters of signal inputs 0 and 1 saw from `from` to `to` (a status block):
    // the lowest and highest reading of each (signed bytes of full scale) and whether each
    // clipped (SimSpanDuring).
    struct ConverterStatus {
        std::array<int8_t, 4> extremes{};
        std::array<bool, 2> clipped{};
    };
    ConverterStatus converterStatus(const SimRegisterStore& store,
                                    std::chrono::steady_clock::time_point from,
                                    std::chrono::steady_clock::time_point to) const;
    void setDioWord(uint32_t word) { dio_ = word; }
    void setAuxInputs(double v0, double v1) { aux_[0] = v0, aux_[1] = v1; }
    // Where the signal inputs' ranges are read: each signal input then sees the test signal
    // limited to its range, and X and Y count in fractions of it (the host multiplies them
    // by the range again). Without it an input passes the signal as it is.
    using InputRange = std::function<double(const SimRegisterStore& store, uint32_t input)>;
    void setInputRange(InputRange range) { inputRange_ = std::move(range); }
    // Whether signal input n is AC-coupled (a high-pass in front of its converter); without it
    // every input is DC-coupled.
    using InputCoupling = std::function<bool(const SimRegisterStore& store, uint32_t input)>;
    void setInputCoupling(InputCoupling coupling) { inputCoupling_ = std::move(coupling); }
    // What a signal input sees, as sinusoids, given the external test signal; without it every
    // signal input sees the test signal alone. The test signal's noise reaches an input with
    // the test signal (a line that carries it): an input that does not see the test signal
    // carries no noise.
    using InputSignal = std::function<std::vector<SimTestSignal>(
        const SimRegisterStore& store, uint32_t input, const SimTestSignal& external)>;
    void setInputSignal(InputSignal signal) { inputSignal_ = std::move(signal); }
    // Where the aux-input values come from (aux input 0's two channels, or what a cable loops
    // into them from the aux outputs); it replaces setAuxInputs.
    using AuxInputSource = std::function<std::array<double, 2>(const SimRegisterStore& store)>;
    void setAuxInputSource(AuxInputSource source) { auxSource_ = std::move(source); }

    // Where the modulators' blocks are read: a sideband demodulator of a modulator that is on
    // runs at its carrier's reference frequency plus or minus its own. Without them no
    // demodulator is modulated.
    void setModulators(const SimModulatorRegisters& modulators) { modulators_ = modulators; }
    // Whether an oscillator is steered by the instrument itself (a PID drives its frequency):
    // the reference's phase then runs on through its frequency changes. Otherwise, as the
    // outputs count theirs, the reference's phase is frequency x time.
    using Steered = std::function<bool(const SimRegisterStore& store, uint32_t oscillator)>;
    void setSteered(Steered steered) { steered_ = std::move(steered); }
    // The path (on this area's clock, up to the last tick) of an oscillator that a loop of the
    // instrument runs (a PLL locks it); null for the others. A demodulator on such an
    // oscillator follows it at each of its steps: its reference's frequency is the
    // oscillator's times its harmonic, its phase the oscillator's times its harmonic, and its
    // samples carry the frequency it runs at that moment.
    using OscillatorTrack = std::function<const SimOscillatorTrack*(uint32_t oscillator)>;
    void setOscillatorTrack(OscillatorTrack track) { oscillatorTrack_ = std::move(track); }
    // Values another area takes at moments of this area's clock (a PLL's frequency words at its
    // loop's steps): runTo sends each after the samples before its moment and before those
    // from it on.
    struct TimedValues {
        // The moment (seconds) of the first value still to send; nothing when none waits.
        std::function<std::optional<double>()> dueAt;
        // Sends the values taken up to `seconds`.
        std::function<void(SimAreaContext& ctx, double seconds)> send;
    };
    void setTimedValues(TimedValues values) { timedValues_ = std::move(values); }

    // The demodulator's settings as its registers give them (for tests and for clients that
    // recompute what the instrument sent).
    SimDemodSetup setup(const SimRegisterStore& store, uint32_t demod) const;
    // Seconds on the demodulators' clock at `now`.
    double clockSeconds(std::chrono::steady_clock::time_point now) const {
        return counting_ ? static_cast<double>(counterAt(now)) / kClockRate : 0.0;
    }
    uint32_t demodCount() const { return static_cast<uint32_t>(streams_.size()); }
    // The lines (volts at the connector) signal input `input` carries before its converter,
    // and those its converter passes (clipped at its range); none for other inputs.
    std::vector<SimTestSignal> inputLines(const SimRegisterStore& store, uint32_t input) const;
    std::vector<SimTestSignal> converterLines(const SimRegisterStore& store, uint32_t input) const;
    // The range (V) of the input demodulator `demod` looks at: its signal input's range, 1 for
    // the other inputs (aux inputs, DIO).
    double demodInputRange(const SimRegisterStore& store, uint32_t demod) const;
    // The lines demodulator `demod` sees (volts) and, noise left out, what it reads (X + jY,
    // V rms) at `seconds` on its clock with its reference at frequency x time.
    std::vector<SimTestSignal> demodLines(const SimRegisterStore& store, uint32_t demod) const;
    std::complex<double> reading(const SimRegisterStore& store, uint32_t demod,
                                 double seconds) const;
    // What demodulator `demod` reads at `at` (X + jY, V rms): its filter's output then, with the
    // settings the registers hold now taking effect where the filter stands; before the first tick
    // its settled reading.
    std::complex<double> filteredAt(const SimRegisterStore& store, uint32_t demod,
                                    std::chrono::steady_clock::time_point at) const;
    // The same with the settings the demodulator took at the last tick or runTo: for a caller
    // that has just brought it up to `at`, without taking the registers anew.
    std::complex<double> standingAt(const SimRegisterStore& store, uint32_t demod,
                                    std::chrono::steady_clock::time_point at) const;
    uint64_t samplesSent() const { return sent_; }
    // Samples lost because the FIFO was full, since power-on.
    uint64_t droppedSamples() const { return dropped_; }
    // Samples not made because the loop that runs their oscillator skipped their time, since
    // power-on.
    uint64_t skippedSamples() const { return skipped_; }
    // Samples in the FIFO, up to the last tick.
    uint64_t queuedSamples() const;
    // The FIFO's size in samples (kFifoSamples from power-on; tests use a small one).
    void setFifoSamples(uint64_t samples) { fifoSamples_ = std::max<uint64_t>(samples, 1); }

  private:
    struct Stream {
        uint64_t period = 0;                   // ticks; 0 = not streaming
        uint64_t next = 0;                     // counter value of the next sample to make
        std::optional<SimDemodFilter> filter;  // made at the first tick
        uint64_t filterAt = 0;                 // counter value the filter stands at
        double referenceTurns = 0.0;           // the reference's phase then, phase shift left out
        double referenceFrequency = 0.0;
        double phaseShiftTurns = 0.0;
        uint32_t input = 0;
        uint32_t oscillator = 0;  // OSCSELECT and HARMONIC words the reference was taken from
        uint32_t harmonic = 0;
        uint64_t frequencyWord = 0;
        uint16_t harmonicWord = 0;
        double oscillatorHz = 0.0;  // the frequency of the oscillator the reference was taken at
        uint64_t made = 0;          // samples in the FIFO made
        // The next step of a loop-run oscillator after the filter's time: its counter value
        // (the largest when none), the frequency from then, and the track it was found on.
        uint64_t stepAt = 0;
        double stepHz = 0.0;
        SimOscillatorTrack::Key stepOn;
    };
    // A sample made at its time that waits for the IN pipe.
    struct Queued {
        uint32_t demod = 0;
        uint64_t at = 0;  // its counter value
        std::array<uint8_t, kPacketLength> packet{};
    };
    // What a demodulator's filter is to see, from the registers, with the lines' phases at
    // the filter's time.
    struct Config {
        std::vector<SimMixedLine> lines;
        SimFilterSettings filter;
        double noiseDensity = 0.0;
        double referenceFrequency = 0.0;
        double oscillatorHz = 0.0;
        double phaseShiftTurns = 0.0;
        uint32_t input = 0;
    };
    Config configure(const SimRegisterStore& store, uint32_t demod, const Stream& s,
                     double referenceTurns) const;
    // The reference's phase at the filter's time: carried on while the demodulator keeps its
    // oscillator and harmonic and a PID steers that oscillator (its frequency changes do not
    // jump it), otherwise frequency x time.
    double referenceTurnsNow(const SimRegisterStore& store, uint32_t demod, const Stream& s) const;
    // True when `config` differs from what `filter` runs on.
    static bool changes(const SimDemodFilter& filter, const Stream& s, const Config& config);
    // Applies `config` at the filter's time (making the filter the first time).
    void apply(Stream& s, const Config& config);
    // Moves the filter (and the reference's phase) on to counter value `at`; its output then.
    std::complex<double> advanceTo(Stream& s, uint64_t at);

    // What the wired input `input` sees of the drive through the device under test.
    std::vector<SimTestSignal> deviceUnderTestSignals(const SimRegisterStore& store, uint32_t input,
                                                      double gain) const;
    // Fills one packet; `ticks` is the shared counter (the packet carries its low 48 bits).
    void fillPacket(Stream& stream, uint64_t ticks, uint8_t* packet);

    void restart();
    void clearFifo();
    // Sends the queued samples, oldest first, while the IN pipe has room.
    void send(SimAreaContext& ctx);
    // Makes the samples up to the last tick in time order, sending them while the IN pipe takes
    // them and queuing them as made up to kMadeAhead; the rest are made as they leave.
    void make(SimAreaContext& ctx);
    // Samples of `s` up to the last tick that are still to make.
    uint64_t owed(const Stream& s) const;
    // Loses what demodulator `demod` has queued; returns how many.
    uint64_t dropQueued(uint32_t demod);
    // Loses the oldest samples beyond the FIFO's size (those still to make are not made);
    // returns how many.
    uint64_t dropBeyondFifo();
    void logDrops(SimAreaContext& ctx, uint64_t dropped);
    uint64_t counterAt(std::chrono::steady_clock::time_point t) const;
    // What runTo does up to counter value `now`, the timed values left aside.
    void runToCounter(SimAreaContext& ctx, uint64_t now, std::span<const uint32_t> only);
    uint32_t settingsWord(const SimRegisterStore& store, uint32_t demod, uint32_t offset) const;
    uint64_t oscillatorWord(const SimRegisterStore& store, uint32_t oscillator) const;
    // The frequency of oscillator `oscillator`: with `at` (a counter value) and a loop running
    // it, the loop's then; otherwise its register's.
    double oscillatorHz(const SimRegisterStore& store, uint32_t oscillator,
                        std::optional<uint64_t> at) const;
    // Oscillator frequency x harmonic, before any modulation.
    double ownReference(const SimRegisterStore& store, uint32_t demod,
                        std::optional<uint64_t> at) const;
    // The settings, with a loop's oscillators at their frequency at `at` (a counter value).
    SimDemodSetup setupAt(const SimRegisterStore& store, uint32_t demod,
                          std::optional<uint64_t> at) const;
    // The demodulator follows its loop-run oscillator to `hz` from now on.
    void retune(Stream& s, double hz);

    SimFeatureRange settings_;
    SimFeatureRange samples_;
    std::optional<SimFeatureRange> oscillators_;
    std::optional<SimModulatorRegisters> modulators_;
    uint32_t signalInputs_;
    InputRange inputRange_;
    InputSignal inputSignal_;
    InputCoupling inputCoupling_;
    Steered steered_;
    OscillatorTrack oscillatorTrack_;
    TimedValues timedValues_;
    AuxInputSource auxSource_;
    TransimpedanceGain transimpedanceGain_;
    Drive drive_;
    SimSignalGenerator signal_;
    std::optional<SimDeviceUnderTest> dut_;
    uint32_t dio_ = 0;
    double aux_[2] = {0.0, 0.0};
    std::chrono::steady_clock::time_point epoch_{};
    bool counting_ = false;  // the counter starts at the first tick after a (re)start
    uint64_t done_ = 0;      // counter value of the last tick: samples up to it exist
    std::vector<Stream> streams_;
    std::deque<Queued> fifo_;  // oldest first
    std::mt19937_64 random_{20};
    uint64_t sent_ = 0;
    uint64_t dropped_ = 0;
    uint64_t skipped_ = 0;
    uint64_t fifoSamples_ = kFifoSamples;
    uint64_t unlogged_ = 0;  // dropped since the last log line
    std::optional<std::chrono::steady_clock::time_point> lastDropLog_;
    std::vector<const SimOscillatorTrack*> tracks_;  // make()'s, kept for its memory
};

}  // namespace trlab
