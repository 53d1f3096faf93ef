#include "sim/areas/sim_pll_registers.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "foundations/logging.h"
#include "sim/areas/sim_demod_registers.h"
#include "sim/layout/sim_register_store.h"

namespace trlab {
namespace {

constexpr uint64_t kOscWordMask = (uint64_t{1} << 47) - 1;
constexpr uint64_t kDeltaWordMask = (uint64_t{1} << 48) - 1;
// Register units per gain unit (the instrument's loop arithmetic).
constexpr double kPUnitsPerHzPerDegree = 920.3501348571428;
constexpr double kIUnitsPerHzPerDegreeSecond = 1.0232189842160324;
constexpr double kDUnitsPerHzSecondPerDegree = 6781527309.473684;
constexpr uint32_t kHarmonicOffset = 20;
constexpr uint32_t kOrderOffset = 4;
constexpr uint32_t kPllDemodulator = 6;  // PLL n's detector settings: demodulator 6 + n
// ERROR goes out every 2^14 loop updates (about 112 a second), on the instrument's clock.
constexpr double kReportPeriod = 16384 * kSimPllUpdatePeriod;
// A loop that has fallen this far behind its clock (the instrument was held up) takes up
// where the clock stands rather than catching up in one burst.
constexpr double kLongestCatchUp = 0.5;
// The frequency words are taken at most once per this much of the signal clock.
constexpr double kTakePeriod = 1e-3;
// How far back an oscillator's track reaches: a demodulator whose host is behind makes its
// samples as they leave the FIFO, at most about a second after their time.
constexpr double kTrackSpan = 1.5;

void setWord64(SimRegisterStore& store, uint32_t address, uint64_t word) {
    store.setWord(address, static_cast<uint32_t>(word));
    store.setWord(address + 4, static_cast<uint32_t>(word >> 32));
}

uint64_t word64(const SimRegisterStore& store, uint32_t address) {
    return store.word(address) | uint64_t{store.word(address + 4)} << 32;
}

// Bits 0-17 as a two's-complement number.
double mantissa18(uint32_t word) {
    const int32_t m = static_cast<int32_t>(word << 14) >> 14;
    return static_cast<double>(m);
}

double proportionalGain(uint32_t word) {
    const double m = mantissa18(word);
    return ((word & 0x40000) != 0 ? m * 256.0 : m) / kPUnitsPerHzPerDegree;
}

double integralGain(uint32_t word) {
    double m = mantissa18(word);
    if ((word & 0x40000) != 0) {
        m *= 0x1p-16;
    } else if ((word & 0x80000) != 0) {
        m *= 64.0;
    }
    return m / kIUnitsPerHzPerDegreeSecond;
}

double derivativeGain(uint32_t word) {
    const double m = mantissa18(word);
    return ((word & 0x40000) != 0 ? m / 256.0 : m) / kDUnitsPerHzSecondPerDegree;
}

}  // namespace

SimPllRegisters::SimPllRegisters(const SimFeatureRange* plls, uint16_t version)
    : hasPlls_(plls != nullptr), full_(version == 2 || version == 3) {
    if (plls != nullptr) {
        plls_ = *plls;
    }
    loops_.resize(hasPlls_ ? plls_.count : 0);
    pushedFrequency_.resize(loops_.size());
    pushedDelta_.resize(loops_.size());
    nextReport_.resize(loops_.size(), 0.0);
    nextTake_.resize(loops_.size(), 0.0);
}

void SimPllRegisters::powerOn(SimAreaContext& ctx) {
    SimRegisterStore& store = ctx.store();
    for (uint32_t n = 0; n < loops_.size(); ++n) {
        const uint32_t block = blockOf(n);
        store.setWord(block + kSimPllADCSelect, 0);
        setWord64(store, block + kSimPllFreqCenter, kSimPllFreqCenterWord);
        store.setWord(block + kSimPllEnable, 0);
        store.setWord(block + kSimPllError, 0);
        store.setWord(block + kSimPllADCThreshold, kSimPllThresholdWord);
        if (full_) {
            setWord64(store, block + kSimPllFreqRange, kSimPllFreqRangeWord);
            store.setWord(block + kSimPllAutoCenter, 0);
            store.setWord(block + kSimPllAutoPID, 1);
            store.setWord(block + kSimPllAutoTimeConstant, 1);
            store.setWord(block + kSimPllTimeConstant, kSimPllTimeConstantWord);
            store.setWord(block + kSimPllP, 0);
            store.setWord(block + kSimPllI, 0x40000);
            store.setWord(block + kSimPllD, 0x40000);
            setWord64(store, block + kSimPllFreqDelta, 0);
            store.setWord(block + kSimPllAuxAvg, kSimPllAuxAvgWord);
            store.setWord(block + kSimPllSetpoint, 0);
        }
        loops_[n].reset();
        pushedFrequency_[n].reset();
        pushedDelta_[n].reset();
    }
    due_.clear();
}

SimPllSettings SimPllRegisters::settings(const SimRegisterStore& store, uint32_t pll) const {
    SimPllSettings s;
    const uint32_t block = blockOf(pll);
    s.center = static_cast<double>(word64(store, block + kSimPllFreqCenter) & kOscWordMask) *
               kSimOscillatorHzPerStep;
    if (full_) {
        s.range = static_cast<double>(word64(store, block + kSimPllFreqRange)) * 2.0 *
                  kSimOscillatorHzPerStep;
        s.p = proportionalGain(store.word(block + kSimPllP));
        s.i = integralGain(store.word(block + kSimPllI));
        s.d = derivativeGain(store.word(block + kSimPllD));
        s.setpoint =
            static_cast<double>(static_cast<int32_t>(store.word(block + kSimPllSetpoint))) * 180.0 /
            65535.0;
        s.filter.timeConstant = SimFilterTimeConstant(store.word(block + kSimPllTimeConstant));
    } else {
        // No gain registers: the loop holds the oscillator at its centre.
        s.range = 0.0;
        s.filter.timeConstant = SimFilterTimeConstant(kSimPllTimeConstantWord);
    }
    s.harmonic = 1;
    s.filter.order = 1;
    if (wiring_.demods && pll < 2) {
        const uint32_t demod =
            wiring_.demods->base + (kPllDemodulator + pll) * wiring_.demods->stride;
        s.harmonic = SimHarmonic(store.word(demod + kHarmonicOffset));
        s.filter.order = SimFilterOrder(store.word(demod + kOrderOffset));
    }
    return s;
}

const SimOscillatorTrack* SimPllRegisters::oscillatorTrack(uint32_t oscillator) const {
    // PLL n runs oscillator n.
    if (oscillator >= loops_.size() || !loops_[oscillator]) {
        return nullptr;
    }
    return &loops_[oscillator]->track();
}

void SimPllRegisters::start(SimAreaContext& ctx, uint32_t pll, double seconds) {
    // The oscillator runs on from where it stands: its frequency, and its phase frequency x
    // time as every signal counts it.
    double frequency = settings(ctx.store(), pll).center;
    if (wiring_.oscillators && pll < wiring_.oscillators->count) {
        const uint32_t at = wiring_.oscillators->base + pll * wiring_.oscillators->stride;
        frequency =
            static_cast<double>(word64(ctx.store(), at) & kOscWordMask) * kSimOscillatorHzPerStep;
    }
    const double turns = frequency * seconds;
    loops_[pll].emplace(settings(ctx.store(), pll), seconds, frequency, turns - std::floor(turns));
    nextReport_[pll] = seconds;
    nextTake_[pll] = seconds;
    pushedFrequency_[pll].reset();
    pushedDelta_[pll].reset();
}

void SimPllRegisters::sendError(SimAreaContext& ctx, uint32_t pll) const {
    const uint32_t at = blockOf(pll) + kSimPllError;
    const uint32_t word = SimPllErrorWord(loops_[pll]->error());
    ctx.store().setWord(at, word);
    const uint8_t bytes[4] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                              static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
    ctx.sendBlock(at, bytes);
}

void SimPllRegisters::queue64(double seconds, uint32_t address, uint64_t word,
                              std::optional<uint64_t>& taken) {
    if (taken != word) {
        taken = word;
        due_.push_back({seconds, address, word});
    }
}

void SimPllRegisters::take(uint32_t pll, const SimPllLoop& loop) {
    if (wiring_.oscillators && pll < wiring_.oscillators->count) {
        const uint32_t at = wiring_.oscillators->base + pll * wiring_.oscillators->stride;
        queue64(loop.time(), at, SimOscillatorWord(loop.frequency()), pushedFrequency_[pll]);
    }
    if (full_) {
        const auto delta = static_cast<int64_t>(
            std::llround((loop.frequency() - loop.settings().center) / kSimOscillatorHzPerStep));
        queue64(loop.time(), blockOf(pll) + kSimPllFreqDelta,
                static_cast<uint64_t>(delta) & kDeltaWordMask, pushedDelta_[pll]);
    }
}

std::optional<double> SimPllRegisters::dueAt() const {
    if (due_.empty()) {
        return std::nullopt;
    }
    return due_.front().seconds;
}

void SimPllRegisters::sendDue(SimAreaContext& ctx, double seconds) {
    std::size_t sent = 0;
    for (; sent < due_.size() && due_[sent].seconds <= seconds; ++sent) {
        const Due& d = due_[sent];
        setWord64(ctx.store(), d.address, d.word);
        uint8_t bytes[8];
        for (int i = 0; i < 8; ++i) {
            bytes[i] = static_cast<uint8_t>(d.word >> (8 * i));
        }
        ctx.sendBlock(d.address, bytes);
    }
    due_.erase(due_.begin(), due_.begin() + static_cast<std::ptrdiff_t>(sent));
}

void SimPllRegisters::tick(SimAreaContext& ctx) {
    SimRegisterStore& store = ctx.store();
    const double seconds =
        wiring_.clock ? wiring_.clock(ctx.now())
                      : std::chrono::duration<double>(ctx.now().time_since_epoch()).count();
    for (uint32_t n = 0; n < loops_.size(); ++n) {
        const uint32_t block = blockOf(n);
        if (store.word(block + kSimPllEnable) == 0) {
            loops_[n].reset();
            continue;
        }
        // A clock that went back (it restarts with the image) starts the loop afresh.
        if (!loops_[n] || seconds < loops_[n]->time() - 1e-3) {
            start(ctx, n, seconds);
        } else {
            loops_[n]->setSettings(settings(store, n));
        }
        SimPllLoop& loop = *loops_[n];
        if (seconds > loop.time() + kLongestCatchUp) {
            // Nothing is delivered for the time skipped, and the demodulators on the
            // oscillator lose their samples of it (the track marks it).
            QX_LOG(logging::warning)
                << "Simulated instrument " << ctx.options().name << ": PLL " << n << " fell "
                << seconds - loop.time()
                << " s behind its clock (the simulator was held up) and skips that time; the "
                   "demodulators on its oscillator lose their samples of it.";
            loop.skipTo(seconds);
            nextReport_[n] +=
                std::ceil((loop.time() - nextReport_[n]) / kReportPeriod) * kReportPeriod;
        }
        loop.forgetBefore(seconds - kTrackSpan);
        std::vector<SimTestSignal> lines;
        if (wiring_.inputLines) {
            lines = wiring_.inputLines(store, store.word(block + kSimPllADCSelect));
        }
        double density = 0.0;
        for (const SimTestSignal& line : lines) {
            density = std::max(density, line.noise);
        }
        const double step = loop.stepLength();
        for (;;) {
            // The first step at or after the next take (a millionth of a step's slack for the
            // rounding of the loop's time).
            const double steps =
                std::max(0.0, std::ceil((nextTake_[n] - loop.time()) / step - 1e-6));
            const double takeAt = loop.time() + steps * step;
            if (nextReport_[n] < takeAt && nextReport_[n] <= seconds) {
                loop.runTo(nextReport_[n], lines, density, random_);
                sendError(ctx, n);
                nextReport_[n] += kReportPeriod;
                continue;
            }
            if (takeAt > seconds) {
                break;
            }
            // Half a step on: the loop stops at the step itself.
            loop.runTo(takeAt + 0.5 * step, lines, density, random_);
            take(n, loop);
            nextTake_[n] = loop.time() + kTakePeriod;
        }
        loop.runTo(seconds, lines, density, random_);
    }
    std::stable_sort(due_.begin(), due_.end(),
                     [](const Due& a, const Due& b) { return a.seconds < b.seconds; });
    if (!wiring_.clock) {
        sendDue(ctx, std::numeric_limits<double>::infinity());
    }
}

}  // namespace trlab
