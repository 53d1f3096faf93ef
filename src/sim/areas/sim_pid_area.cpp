/*
 * Runs the instrument's PID controllers against its register store. Per-PID registers take effect
 * when a nonzero word is written to the first common register: latch copies them into the
 * controllers and starts or stops these. tick then advances in fixed periods, and each update
 * reads an input, computes one step, writes the result to the driven register and sends changed
 * words to the host. Since inputs and outputs share the store, one controller's output can be
 * another's input. powerOn must come before tick, as it sets the defaults and the time that tick
 * counts from.
 */
#include "sim/areas/sim_pid_area.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "sim/areas/sim_auxout_area.h"
#include "sim/layout/sim_register_store.h"

namespace trlab {
namespace {

// In seconds, like dt; it applies to inputs that are not demodulators, which have no filter of
// their own to supply a lag.
constexpr double kPlantTimeConstant = 0.005;
// A tick that comes late catches up at most this many updates.
constexpr int kMostUpdatesPerTick = 100;
constexpr double kClockHz = 210e6;
constexpr double kOscHzPerStep = 210e6 / 281474976710656.0;  // 2^48
// Half the clock, which is step 2^47, so a clamped frequency always fits the 48-bit word.
constexpr double kOscHighestHz = 105e6;
// The DIO port's OUTPUT word within its block.
constexpr uint32_t kDioOutputOffset = 12;

// Power-on values of the per-PID float words.
struct FloatDefault {
    uint32_t offset;
    float value;
};
// Offsets 4 to 28 are the settings that latch copies; 48 is the output default, unused until the
// word at 44 is nonzero. Words not listed start at zero.
constexpr FloatDefault kFloatDefaults[] = {
    {4, 1.0f}, {8, 10.0f}, {12, 0.001f}, {20, 0.1f}, {24, 0.1f}, {28, 0.5f}, {40, 1.0f},
    {48, 0.1f},
};

float floatAt(const SimRegisterStore& store, uint32_t address) {
    return std::bit_cast<float>(store.word(address));
}

// The conversion of a finite double beyond float range is undefined in C++, so such values are
// turned into infinity before the cast. NaN and infinity pass through as they are.
uint32_t floatWord(double value) {
    // Values beyond float range become infinity, as the instrument's own arithmetic would.
    if (std::isfinite(value) && std::fabs(value) > std::numeric_limits<float>::max()) {
        value = std::copysign(std::numeric_limits<double>::infinity(), value);
    }
    return std::bit_cast<uint32_t>(static_cast<float>(value));
}

}  // namespace

// The ranges are copied, so the pointers need not outlive the call. A null pointer leaves that
// kind of register out, both as input and as output.
SimPidArea::SimPidArea(const SimFeatureRange& common, const SimFeatureRange& pids,
                       const SimFeatureRange* auxOutputs, const SimFeatureRange* oscillators)
    : common_(common), pids_(pids) {
    if (auxOutputs != nullptr) {
        auxOutputs_ = *auxOutputs;
    }
    if (oscillators != nullptr) {
        oscillators_ = *oscillators;
    }
}

// Only the common block is claimed. The per-PID blocks are read from the store by latch, so a
// change to them waits there until the next latch.
bool SimPidArea::covers(uint32_t address) const {
    return address >= common_.base && address < common_.end();
}

// The first common word acts as a trigger and is not stored. Any nonzero byte among its first four
// latches all controllers; a shorter write or a zero word does nothing.
void SimPidArea::write(SimAreaContext& ctx, uint32_t address, std::span<const uint8_t> data) {
    if (address == common_.base) {
        if (data.size() >= 4 && std::any_of(data.begin(), data.begin() + 4,
                                            [](uint8_t b) { return b != 0; })) {
            ++updates_;
            latch(ctx);
        }
        return;
    }
    // The rate and status words are the instrument's own.
}

void SimPidArea::read(SimAreaContext& ctx, uint32_t address, std::span<uint8_t> out) {
    ctx.store().read(address, out);
}

// The store is filled before latch runs, so the controllers pick up the defaults. Clearing them
// first makes latch see neither a start nor a stop, and forgets what was sent, so the first update
// after switching on sends its words again.
void SimPidArea::powerOn(SimAreaContext& ctx) {
    SimRegisterStore& store = ctx.store();
    store.setWord(common_.base, 0);
    store.setWord(common_.base + 4, kSimPidRateWord);
    store.setWord(common_.base + 8, 0);
    const uint32_t count = std::min(pids_.count, kSimPidCount);
    for (uint32_t n = 0; n < count; ++n) {
        for (uint32_t offset = 0; offset < 76; offset += 4) {
            store.setWord(block(n) + offset, 0);
        }
        for (const FloatDefault& d : kFloatDefaults) {
            store.setWord(block(n) + d.offset, std::bit_cast<uint32_t>(d.value));
        }
    }
    controllers_ = {};
    updates_ = 0;
    drove_ = false;
    latch(ctx);
    last_ = ctx.now();
}

// Compares each new control word with the one in force to find starts and stops. Bit 31 enables;
// bits 0-3 and 4-7 choose input type and channel, bits 8-11 and 12-15 output type and channel. For
// example 0x80003210 reads demodulator 1 and drives oscillator 3.
void SimPidArea::latch(SimAreaContext& ctx) {
    const SimRegisterStore& store = ctx.store();
    const uint32_t count = std::min(pids_.count, kSimPidCount);
    for (uint32_t n = 0; n < count; ++n) {
        Controller& c = controllers_[n];
        const uint32_t control = store.word(block(n));
        const bool wasOn = (c.control >> 31) != 0;
        // A running controller also restarts when its routing changes: 0x80000000 to 0x80000010
        // moves the input from demodulator 0 to 1. New gains with the same routing keep the loop
        // state.
        const bool starts = (control >> 31) != 0 &&
                            (!wasOn || (control & 0xFFFFu) != (c.control & 0xFFFFu));
        const bool stops = wasOn && (control >> 31) == 0;
        // The old word is kept because a stop must drive the output the controller had until now,
        // which the new word may no longer name.
        const uint32_t before = c.control;
        c.control = control;
        c.settings = {floatAt(store, block(n) + 4),  floatAt(store, block(n) + 8),
                      floatAt(store, block(n) + 12), floatAt(store, block(n) + 20),
                      floatAt(store, block(n) + 24), floatAt(store, block(n) + 28)};
        c.setpointSelect = store.word(block(n) + 52);
        if (starts) {
            // A controller switched on (or moved) starts from what its input shows now, and
            // tells the host its first output whatever was sent before (others may have set
            // the register since).
            c.loop = {};
            c.pushedOutput.reset();
            startInput(ctx, c);
        }
        if (stops && store.word(block(n) + 44) != 0) {
            // Switched off with its output default enabled: the output goes to the default.
            const double value = floatAt(store, block(n) + 48);
            c.output = value;
            if (const auto driven =
                    drive(ctx, (before >> 8) & 0xFu, (before >> 12) & 0xFu, value)) {
                push(ctx, *driven, c.pushedOutput);
            }
        }
    }
}

// Lists the demodulators the input type needs and takes their present readings. Types 0-3 use one,
// 7-9 use the channel and the next, and 6 uses a modulator's three: channel 2 gives 6, 7 and 8.
// Other types leave the list empty, which advanceInput takes as the sign to use source.
void SimPidArea::startInput(SimAreaContext& ctx, Controller& c) {
    const uint32_t type = c.control & 0xFu, channel = (c.control >> 4) & 0xFu;
    std::vector<uint32_t> demods;
    if (type <= 3) {
        demods = {channel};
    } else if (type >= 7 && type <= 9) {
        demods = {channel, channel + 1};
    } else if (type == 6) {
        demods = {3 * channel, 3 * channel + 1, 3 * channel + 2};
    }
    c.tracked.clear();
    for (uint32_t d : demods) {
        Tracked t{.demod = d};
        if (wiring_.demod) {
            t.reading = wiring_.demod(ctx.store(), d, ctx.now()).value_or(0.0);
        }
        c.tracked.push_back(t);
    }
    // An input without demodulators starts at the source value itself, so the lag has nothing to
    // catch up at the start.
    c.seen = c.tracked.empty() ? source(ctx, type, channel) : demodInput(type, c.tracked);
}

void SimPidArea::advanceInput(SimAreaContext& ctx, Controller& c,
                              std::chrono::steady_clock::time_point at, double dt) {
    const uint32_t type = c.control & 0xFu, channel = (c.control >> 4) & 0xFu;
    if (c.tracked.empty()) {
        // The previous c.seen is the lag's state, so it must carry over from update to update.
        c.seen = simPidPlant(c.seen, source(ctx, type, channel), dt, kPlantTimeConstant);
        return;
    }
    // A demodulator's filter is the lag: the controller reads its output as it stands, brought
    // up to the update by `advance`.
    const auto& read = wiring_.advance && wiring_.advanced ? wiring_.advanced : wiring_.demod;
    for (Tracked& t : c.tracked) {
        t.reading = read ? read(ctx.store(), t.demod, at).value_or(0.0) : 0.0;
    }
    c.seen = demodInput(type, c.tracked);
}

// A reading that is not tracked counts as zero, so the types with a single demodulator pass zero
// as the second value.
double SimPidArea::demodInput(uint32_t type, const std::vector<Tracked>& tracked) const {
    const auto at = [&](std::size_t i) {
        return i < tracked.size() ? tracked[i].reading : std::complex<double>(0.0);
    };
    if (type == 6) {
        return simModulationIndex(at(0), at(1), at(2));
    }
    return simPidDemodInput(type, at(0), at(1));
}

double SimPidArea::output(uint32_t pid) const {
    return pid < controllers_.size() ? controllers_[pid].output : 0.0;
}

// Reads an input that is not a demodulator, without lag. A wired aux input wins for type 4;
// without it, channels 0 and 1 can loop back from the aux outputs if the options say so. An
// unknown type or a channel out of range reads 0.
double SimPidArea::source(SimAreaContext& ctx, uint32_t type, uint32_t channel) const {
    const SimRegisterStore& store = ctx.store();
    if (type == 4 && wiring_.auxInput) {
        return wiring_.auxInput(store, channel);
    }
    if (auxOutputs_ && (type == 5 || (type == 4 && ctx.options().auxLoop && channel < 2)) &&
        channel < auxOutputs_->count) {
        const uint32_t code = store.word(auxOutputs_->base + channel * auxOutputs_->stride);
        return simAuxOutCodeVolts(code);
    }
    if (oscillators_ && type == 10 && channel < oscillators_->count) {
        const uint32_t at = oscillators_->base + channel * oscillators_->stride;
        // The low word comes first; only the lower 48 bits count as frequency.
        const uint64_t word = store.word(at) | uint64_t{store.word(at + 4)} << 32;
        return static_cast<double>(word & ((uint64_t{1} << 48) - 1)) * kOscHzPerStep;
    }
    return 0.0;
}

// Writes the value in the target register's own code to the store and returns which bytes changed
// hands, for push to send. It returns nothing, and writes nothing, if the target does not exist or
// is not under manual control. NaN and infinity are driven as 0.
std::optional<SimPidArea::Driven> SimPidArea::drive(SimAreaContext& ctx, uint32_t type,
                                                    uint32_t channel, double value) const {
    SimRegisterStore& store = ctx.store();
    const double v = std::isfinite(value) ? value : 0.0;
    // Each signal output has a row of 8-byte mixer entries with the amplitude in the second word;
    // stride / 8 keeps the channel inside its row. Output 1, channel 2 lands at base + stride +
    // 20.
    if ((type == 0 || type == 1) && wiring_.signalOutputs && wiring_.mixer &&
        type < wiring_.signalOutputs->outputCount() && channel < wiring_.mixer->stride / 8) {
        const double range = wiring_.signalOutputs->output(store, type).range;
        const uint32_t at = wiring_.mixer->base + type * wiring_.mixer->stride + 8 * channel + 4;
        store.setWord(at, static_cast<uint32_t>(simMixerAmplitudeWord(v, range)));
        return Driven{at, 4};
    }
    if (auxOutputs_ && type == 3 && channel < auxOutputs_->count) {
        if (wiring_.auxOutputManual && !wiring_.auxOutputManual(store, channel)) {
            return std::nullopt;  // the output follows a signal of its own
        }
        const uint32_t at = auxOutputs_->base + channel * auxOutputs_->stride;
        store.setWord(at, simAuxOutValueCode(v));
        return Driven{at, 4};
    }
    if (oscillators_ && type == 2 && channel < oscillators_->count) {
        const uint32_t at = oscillators_->base + channel * oscillators_->stride;
        // Negative values become 0 and values above the limit stop at it: 105 MHz gives exactly
        // 2^47.
        const auto word =
            static_cast<uint64_t>(std::llround(std::clamp(v, 0.0, kOscHighestHz) / kOscHzPerStep));
        store.setWord(at, static_cast<uint32_t>(word));
        store.setWord(at + 4, static_cast<uint32_t>(word >> 32));
        return Driven{at, 8};  // the whole 64-bit frequency word
    }
    if (wiring_.dios && type == 4 && channel < wiring_.dios->count) {
        const uint32_t at = wiring_.dios->base + channel * wiring_.dios->stride + kDioOutputOffset;
        // Rounds to the nearest whole number within 16 bits: 2.5 gives 3, and 70000 gives 65535.
        store.setWord(at, static_cast<uint32_t>(std::lround(std::clamp(v, 0.0, 65535.0))));
        return Driven{at, 4};
    }
    return std::nullopt;
}

// Stores the word even if it is unchanged; only the sending depends on a change.
void SimPidArea::push(SimAreaContext& ctx, uint32_t address, uint32_t word,
                      std::optional<uint64_t>& pushed) const {
    ctx.store().setWord(address, word);
    push(ctx, Driven{address, 4}, pushed);
}

// Sends the register's bytes, low byte first, if they differ from what this controller last sent,
// and returns whether it did. An empty `pushed` differs from every value, so the first call after
// a reset always sends.
bool SimPidArea::push(SimAreaContext& ctx, const Driven& driven,
                      std::optional<uint64_t>& pushed) const {
    const SimRegisterStore& store = ctx.store();
    uint64_t value = store.word(driven.address);
    if (driven.length == 8) {
        value |= uint64_t{store.word(driven.address + 4)} << 32;
    }
    if (pushed != value) {
        pushed = value;
        uint8_t bytes[8];
        for (uint32_t i = 0; i < driven.length; ++i) {
            bytes[i] = static_cast<uint8_t>(value >> (8 * i));
        }
        ctx.sendBlock(driven.address, std::span<const uint8_t>(bytes, driven.length));
        return true;
    }
    return false;
}

// The word counts ten-thousandths of a clock cycle: 2,100,000,000 is 210,000 cycles, or 1 ms. Zero
// stands for the default rate.
std::chrono::steady_clock::duration SimPidArea::updatePeriod(const SimRegisterStore& store) const {
    uint32_t word = store.word(common_.base + 4);
    if (word == 0) {
        word = kSimPidRateWord;
    }
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(word) / kClockHz / 10000.0));
}

// Runs one step of every enabled controller in index order. A driven register is in the store at
// once, so if PID 0 drives an aux output that PID 1 reads, PID 1 sees the new value in the same
// update. Returns whether a driven word was sent as changed.
bool SimPidArea::update(SimAreaContext& ctx, std::chrono::steady_clock::time_point at, double dt) {
    bool drove = false;
    const uint32_t count = std::min(pids_.count, kSimPidCount);
    for (uint32_t n = 0; n < count; ++n) {
        Controller& c = controllers_[n];
        if ((c.control >> 31) == 0) {
            continue;
        }
        advanceInput(ctx, c, at, dt);
        SimPidSettings settings = c.settings;
        // Selections 1 and 2 take the setpoint from aux input 0 or 1. Only the local copy changes,
        // so the latched setpoint is there again once the selection is gone.
        if ((c.setpointSelect == 1 || c.setpointSelect == 2) && wiring_.auxInput) {
            settings.setpoint = wiring_.auxInput(ctx.store(), c.setpointSelect - 1);
        }
        const SimPidStep step = simPidStep(settings, c.loop, c.seen, dt);
        c.output = step.output;
        const std::optional<Driven> driven =
            drive(ctx, (c.control >> 8) & 0xFu, (c.control >> 12) & 0xFu, step.output);
        push(ctx, block(n) + 16, floatWord(step.error), c.pushedError);
        push(ctx, block(n) + 32, floatWord(step.shift), c.pushedShift);
        if (driven) {
            // push has to stand first: with drove on the left, the short circuit would skip
            // sending for later controllers.
            drove = push(ctx, *driven, c.pushedOutput) || drove;
        }
    }
    return drove;
}

void SimPidArea::tick(SimAreaContext& ctx) {
    const auto now = ctx.now();
    const auto period = updatePeriod(ctx.store());
    // Taken from the period after its rounding to clock ticks, so the controllers integrate over
    // just the time that last_ moves.
    const double dt = std::chrono::duration<double>(period).count();
    const uint32_t count = std::min(pids_.count, kSimPidCount);
    bool any = false;
    std::vector<uint32_t> read;  // the demodulators the enabled controllers read
    for (uint32_t n = 0; n < count; ++n) {
        const Controller& c = controllers_[n];
        if ((c.control >> 31) == 0) {
            continue;
        }
        any = true;
        for (const Tracked& t : c.tracked) {
            // Controllers may share a demodulator; it is listed once so that advance gets no
            // duplicates.
            if (std::find(read.begin(), read.end(), t.demod) == read.end()) {
                read.push_back(t.demod);
            }
        }
    }
    // last_ moves on even with no controller enabled, so one switched on later does not have to
    // work through the idle time.
    for (int steps = 0; last_ + period <= now && steps < kMostUpdatesPerTick; ++steps) {
        last_ += period;
        if (any) {
            // The demodulators stand at the update's time: it reads its input then, and what
            // it drives takes effect from then. What the last update drove is one wire for
            // every demodulator: all of them take it from that update's time on.
            if (wiring_.advance && (drove_ || !read.empty())) {
                // An empty span stands for all demodulators, which is why the call is skipped when
                // nothing was driven and none is read.
                wiring_.advance(ctx, last_, drove_ ? std::span<const uint32_t>() : std::span(read));
            }
            // Kept in a member because the next update may fall in a later tick and must still
            // know that an output changed.
            drove_ = update(ctx, last_, dt);
        }
    }
    // With a 1 ms period and a tick 250 ms late, 100 updates run and the other 150 ms are dropped.
    if (last_ + period <= now) {
        last_ = now;  // far behind: drop the rest rather than run a burst
    }
}

}  // namespace trlab
