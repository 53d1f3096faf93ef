// The PLLs of a simulated instrument: their registers and their loops. The registers live in
// the plain register store (writes are kept and read back); this area covers no address and
// fills the store at power on and whenever its image starts afresh.
//
// While a PLL is enabled (its ENABLE word is not 0) its loop (sim/models/sim_pll_model.h)
// runs at every tick, on the instrument's signal clock, on the signal input ADCSELECT picks
// (aux inputs and DIO carry no signal here), with the time constant TIMECONSTANT, the gains
// P, I and D, SETPOINT, FREQCENTER and FREQRANGE as their words give them, and the HARMONIC
// and ORDER of demodulator 6 + n for PLLs 0 and 1 (the first harmonic and order 1 for the
// others). PLL n drives oscillator n: the oscillator's path, step by step, is its track
// (oscillatorTrack), which the demodulators on it follow. The oscillator's frequency word and
// its shift from the centre (FREQDELTA) are taken at the loop's steps, at most once per
// millisecond of the signal clock (when the loop starts, then at the first step 1 ms or more
// after the last take): each is sent when the loop starts and then whenever it changed, with
// its value at that step, and written into the store as it is sent, in time order with the
// demodulators' samples when the clock's owner sends them (dueAt, sendDue), otherwise at the
// end of the tick. The PLL delivers its error (ERROR) every 2^14 loop updates (about 112 times
// a second) on the instrument's clock, whatever the ticks. A tick more than 0.5 s late (the
// instrument held up) takes the loop up where the clock stands, and no ERROR is delivered for
// the time skipped: the oscillator's track marks it, and the demodulators on the oscillator lose
// their samples of it (sim_demod_sample_area.h). AUTOCENTER, AUTOPID, AUTOTIMECONSTANT,
// ADCTHRESHOLD and AUXAVG are kept but change nothing: the loop always runs on the registers above.
// A PLL switched off leaves its oscillator where it stands; switched on, it starts afresh from
// there.
//
// PLL block (offsets from base + n x stride): 0 ADCSELECT, 4 FREQCENTER (64-bit frequency
// word), 12 FREQRANGE (64-bit), 20 ENABLE, 24 ERROR (18 bits), 28 AUTOCENTER, 32 AUTOPID and
// 36 AUTOTIMECONSTANT (1 = off), 40 TIMECONSTANT (filter register), 44 P, 48 I, 52 D,
// 56 FREQDELTA (64-bit), 64 ADCTHRESHOLD (13 bits), 68 AUXAVG (exponent), 72 SETPOINT.
// Versions 2 and 3 have the whole block; other versions only ADCSELECT, FREQCENTER, ENABLE,
// ERROR and ADCTHRESHOLD (their loops have no gains and lock to nothing).
//
// Ownership: owned by its instrument. Thread-safety: under the instrument's lock.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include "sim/areas/sim_area.h"
#include "sim/models/sim_pll_model.h"
#include "sim/layout/sim_feature_layout.h"

namespace trlab {

// Register offsets in a PLL's block.
enum SimPllRegister : uint32_t {
    kSimPllADCSelect = 0,
    kSimPllFreqCenter = 4,
    kSimPllFreqRange = 12,
    kSimPllEnable = 20,
    kSimPllError = 24,
    kSimPllAutoCenter = 28,
    kSimPllAutoPID = 32,
    kSimPllAutoTimeConstant = 36,
    kSimPllTimeConstant = 40,
    kSimPllP = 44,
    kSimPllI = 48,
    kSimPllD = 52,
    kSimPllFreqDelta = 56,
    kSimPllADCThreshold = 64,
    kSimPllAuxAvg = 68,
    kSimPllSetpoint = 72,
};

// Power-on words.
inline constexpr uint64_t kSimPllFreqCenterWord = 1340357031956ull;  // 1 MHz
inline constexpr uint64_t kSimPllFreqRangeWord = 670178515978ull;    // 1 MHz
inline constexpr uint32_t kSimPllTimeConstantWord = 0x20002;         // about 71 ms
inline constexpr uint32_t kSimPllThresholdWord = 100;
inline constexpr uint32_t kSimPllAuxAvgWord = 3;  // averages 8

// Where the PLLs meet the rest of the instrument; without `inputLines` and `clock` the loops
// see no signal and run on the instrument's own clock.
struct SimPllWiring {
    // What signal input `input` carries to its converter (volts, with its noise density);
    // nothing for other inputs.
    std::function<std::vector<SimTestSignal>(const SimRegisterStore& store, uint32_t input)>
        inputLines;
    // Seconds on the clock the signals count their phases by, at `at`. Its owner sends the
    // frequency words the loops took (SimPllRegisters::sendDue) in time order with its own
    // data; without it they go out at the end of each tick.
    std::function<double(std::chrono::steady_clock::time_point at)> clock;
    std::optional<SimFeatureRange> oscillators;  // OSCS: PLL n drives oscillator n
    std::optional<SimFeatureRange> demods;       // DEMODS: PLL n's HARMONIC and ORDER at 6 + n
};

class SimPllRegisters : public SimArea {
  public:
    // `plls` may be null when the layout lacks the PLLS record.
    SimPllRegisters(const SimFeatureRange* plls, uint16_t version);

    void setWiring(SimPllWiring wiring) { wiring_ = std::move(wiring); }

    std::string name() const override { return "pllregisters"; }
    bool covers(uint32_t) const override { return false; }
    void write(SimAreaContext&, uint32_t, std::span<const uint8_t>) override {}
    void read(SimAreaContext&, uint32_t, std::span<uint8_t>) override {}
    void tick(SimAreaContext& ctx) override;
    void attached(SimAreaContext& ctx) override { powerOn(ctx); }
    void imageStarted(SimAreaContext& ctx) override { powerOn(ctx); }

    // The settings PLL `pll`'s registers give its loop.
    SimPllSettings settings(const SimRegisterStore& store, uint32_t pll) const;
    // The path of oscillator `oscillator` on the signal clock while an enabled PLL runs it, up
    // to the last tick and about 1.5 s back; null otherwise. Valid until the next tick.
    const SimOscillatorTrack* oscillatorTrack(uint32_t oscillator) const;
    // When (seconds on the signal clock) the first frequency word still to send was taken;
    // nothing when none waits.
    std::optional<double> dueAt() const;
    // Sends, in time order, the frequency words taken up to `seconds`, each written into the
    // store as it goes.
    void sendDue(SimAreaContext& ctx, double seconds);

  private:
    void powerOn(SimAreaContext& ctx);
    uint32_t blockOf(uint32_t pll) const { return plls_.base + pll * plls_.stride; }
    // Starts PLL n's loop from its oscillator as it runs at `seconds`.
    void start(SimAreaContext& ctx, uint32_t pll, double seconds);
    // Takes PLL n's frequency word and FREQDELTA as its loop stands: each that differs from
    // what was taken last waits to be sent.
    void take(uint32_t pll, const SimPllLoop& loop);
    // Queues `word` for `address` (8 bytes), taken at `seconds`, when it differs from what was
    // taken last.
    void queue64(double seconds, uint32_t address, uint64_t word, std::optional<uint64_t>& taken);
    // Stores and sends PLL n's ERROR as its loop stands.
    void sendError(SimAreaContext& ctx, uint32_t pll) const;

    bool hasPlls_ = false;
    bool full_ = false;
    SimFeatureRange plls_;
    SimPllWiring wiring_;
    std::vector<std::optional<SimPllLoop>> loops_;  // per PLL, while it is enabled
    std::vector<std::optional<uint64_t>> pushedFrequency_, pushedDelta_;  // as last taken
    // Per PLL: its words are taken next at its loop's first step at or after this (signal clock).
    std::vector<double> nextTake_;
    struct Due {
        double seconds;  // signal clock
        uint32_t address;
        uint64_t word;
    };
    std::vector<Due> due_;            // in time order
    std::vector<double> nextReport_;  // per PLL: when its ERROR goes out next (signal clock)
    std::mt19937_64 random_{75};
};

}  // namespace trlab
