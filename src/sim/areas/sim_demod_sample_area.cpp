/*
 * Simulates the demodulators' sample streams. runTo() turns a clock time into a device count, and
 * runToCounter() takes the settings from the register store, drops what the FIFO cannot keep and
 * passes packets on to the IN pipe. done_ is the count the area has reached, filterAt the count of
 * a stream's filter and next that of its next sample. Samples without room in the pipe wait in
 * fifo_ as packets, or stay owed until make() gets to them. The const readers look at the same
 * streams without moving them.
 */
#include "sim/areas/sim_demod_sample_area.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "foundations/logging.h"
#include "sim/areas/sim_demod_registers.h"
#include "sim/areas/sim_sigin_tables.h"
#include "sim/models/sim_converter_model.h"
#include "sim/models/sim_io_model.h"
#include "sim/layout/sim_register_store.h"

namespace trlab {

namespace {

constexpr uint64_t kCounterMask = (uint64_t{1} << 48) - 1;
constexpr uint64_t kFrequencyWordMask = (uint64_t{1} << 47) - 1;
// X and Y full scale: 128/57 V at 2^63.
constexpr double kVoltsToWord = 9223372036854775808.0 * 57.0 / 128.0;
constexpr double kVoltsToAux = 65535.0 / 20.0;

int64_t saturate64(double v) {
    // 2^63 itself does not fit; the largest double below it does.
    constexpr double kTop = 9223372036854774784.0;
    // Only NaN differs from itself. It would pass through the clamp and has no integer value, so
    // it becomes 0.
    if (!(v == v)) {
        return 0;
    }
    return static_cast<int64_t>(std::llround(std::clamp(v, -kTop, kTop)));
}

int16_t saturate16(double v) {
    // At 65535 / 20 steps per volt, 10 V is 32767.5, which the clamp holds at 32767 instead of
    // letting it wrap to a negative value.
    return static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
}

// Copying bytes allows fields at any offset, and lets a later field overwrite the tail of an
// earlier one, which fillPacket() relies on.
template <class T>
void put(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

}  // namespace

// The sample range holds two instances per demodulator, hence the half: 8 setting blocks and 12
// sample instances give 6 streams.
SimDemodSampleArea::SimDemodSampleArea(const SimFeatureRange& settings,
                                       const SimFeatureRange& samples,
                                       const SimFeatureRange* oscillators, uint32_t signalInputs)
    : settings_(settings),
      samples_(samples),
      signalInputs_(signalInputs),
      streams_(std::min(settings.count, samples.count / 2)) {
    if (oscillators != nullptr) {
        oscillators_ = *oscillators;
    }
}

// Clearing counting_ makes the next runTo() take its own time as the new epoch, so counts begin at
// 0 again. Filters, rates and queued samples go; the totals of sent and dropped samples stay.
void SimDemodSampleArea::restart() {
    counting_ = false;
    done_ = 0;
    for (Stream& s : streams_) {
        s = Stream{};
    }
    fifo_.clear();
}

// Discards waiting samples but leaves the filters and rates alone. Moving next to the first
// multiple of the period after done_ also cancels owed samples: with period 1000 and done_ 2500 it
// becomes 3000.
void SimDemodSampleArea::clearFifo() {
    for (Stream& s : streams_) {
        s.made = 0;
        if (s.period != 0) {
            s.next = (done_ / s.period + 1) * s.period;
        }
    }
    fifo_.clear();
}

uint64_t SimDemodSampleArea::counterAt(std::chrono::steady_clock::time_point t) const {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - epoch_).count();
    // 21 counts per 100 ns, rounded down. Whole hundreds and the rest are scaled apart, so the
    // full time is never multiplied by 21: 250 ns gives 42 + 10 = 52. Times before the epoch count
    // as 0.
    return ns <= 0
               ? 0
               : static_cast<uint64_t>(ns) / 100 * 21 + static_cast<uint64_t>(ns) % 100 * 21 / 100;
}

uint32_t SimDemodSampleArea::settingsWord(const SimRegisterStore& store, uint32_t demod,
                                          uint32_t offset) const {
    return store.word(settings_.base + demod * settings_.stride + offset);
}

// An oscillator the layout does not have reads as word 0 and so runs at 0 Hz.
uint64_t SimDemodSampleArea::oscillatorWord(const SimRegisterStore& store,
                                            uint32_t oscillator) const {
    if (!oscillators_ || oscillator >= oscillators_->count) {
        return 0;
    }
    const uint32_t at = oscillators_->base + oscillator * oscillators_->stride;
    return (store.word(at) | (uint64_t{store.word(at + 4)} << 32)) & kFrequencyWordMask;
}

double SimDemodSampleArea::oscillatorHz(const SimRegisterStore& store, uint32_t oscillator,
                                        std::optional<uint64_t> at) const {
    // Only a caller that names a count gets the frequency from the oscillator's track; without
    // one, as from setup(), the register's value is used even if a track exists.
    if (at && oscillatorTrack_) {
        if (const SimOscillatorTrack* track = oscillatorTrack_(oscillator);
            track != nullptr && !track->empty()) {
            // A step counts from the count nearest its start, as advanceTo takes it.
            return track->at((static_cast<double>(*at) + 0.5) / kClockRate).frequency;
        }
    }
    return static_cast<double>(oscillatorWord(store, oscillator)) * kSimOscillatorHzPerStep;
}

double SimDemodSampleArea::ownReference(const SimRegisterStore& store, uint32_t demod,
                                        std::optional<uint64_t> at) const {
    return oscillatorHz(store, settingsWord(store, demod, 16), at) *
           SimHarmonic(settingsWord(store, demod, 20));
}

SimDemodSetup SimDemodSampleArea::setup(const SimRegisterStore& store, uint32_t demod) const {
    return setupAt(store, demod, std::nullopt);
}

SimDemodSetup SimDemodSampleArea::setupAt(const SimRegisterStore& store, uint32_t demod,
                                          std::optional<uint64_t> at) const {
    SimDemodSetup s;
    const auto own = [&](uint32_t d) { return ownReference(store, d, at); };
    // A modulator's frequency may depend on other demodulators, so it gets a callback that yields
    // the own reference of whichever demodulator it asks for, at the same count.
    s.referenceFrequency = modulators_ ? modulators_->frequency(store, demod, own) : own(demod);
    // Only the low 24 bits count, and the largest, 0xFFFFFF, is a full turn.
    s.phaseShift = static_cast<double>(settingsWord(store, demod, 24) & 0xFFFFFF) / 16777215.0 *
                   2.0 * std::numbers::pi;
    s.order = SimFilterOrder(settingsWord(store, demod, 4));
    s.timeConstant = SimFilterTimeConstant(settingsWord(store, demod, 8));
    s.sinc = settingsWord(store, demod, 28) != 0;
    return s;
}

std::vector<SimTestSignal> SimDemodSampleArea::inputLines(const SimRegisterStore& store,
                                                          uint32_t input) const {
    if (input >= signalInputs_) {
        return {};
    }
    // With a device under test set, these two inputs ignore inputSignal_. Coupling is applied last
    // on both paths, so it acts on what arrives at the input.
    if (dut_ && (input == kSimDutCurrentInput || input == kSimDutVoltageInput)) {
        // The drive runs through the device under test; inputs 0 and 1 see its current and
        // voltage.
        const double gain = transimpedanceGain_ ? transimpedanceGain_() : kSimDutTransimpedanceGain;
        std::vector<SimTestSignal> lines = deviceUnderTestSignals(store, input, gain);
        if (inputCoupling_ && inputCoupling_(store, input)) {
            lines = SimAcCoupledLines(lines);
        }
        return lines;
    }
    std::vector<SimTestSignal> lines = inputSignal_ ? inputSignal_(store, input, signal_.line())
                                                    : std::vector<SimTestSignal>{signal_.line()};
    if (inputCoupling_ && inputCoupling_(store, input)) {
        lines = SimAcCoupledLines(lines);
    }
    return lines;
}

std::vector<SimTestSignal> SimDemodSampleArea::converterLines(const SimRegisterStore& store,
                                                              uint32_t input) const {
    std::vector<SimTestSignal> lines = inputLines(store, input);
    if (inputRange_ && input < signalInputs_) {
        lines = SimConverterLines(lines, inputRange_(store, input));
    }
    return lines;
}

// Falls back to 1.0 when no range is known, so that scaling by it changes nothing.
double SimDemodSampleArea::demodInputRange(const SimRegisterStore& store, uint32_t demod) const {
    const uint32_t input = settingsWord(store, demod, 0);
    return inputRange_ && input < signalInputs_ ? inputRange_(store, input) : 1.0;
}

std::vector<SimTestSignal> SimDemodSampleArea::demodLines(const SimRegisterStore& store,
                                                          uint32_t demod) const {
    if (demod >= streams_.size()) {
        return {};
    }
    return converterLines(store, settingsWord(store, demod, 0));
}

// Works from the current registers alone and takes the reference phase as frequency times time, as
// if the frequency had held since second 0. filteredAt() uses it while a stream has no filter yet.
std::complex<double> SimDemodSampleArea::reading(const SimRegisterStore& store, uint32_t demod,
                                                 double seconds) const {
    const SimDemodSetup s = setup(store, demod);
    return SimDemodReading(demodLines(store, demod), s, seconds, s.referenceFrequency * seconds);
}

// Reference phase at the filter's own time, as a fraction of a turn, from the first source that
// applies: the oscillator's track, the phase carried along by the stream, or frequency times time.
double SimDemodSampleArea::referenceTurnsNow(const SimRegisterStore& store, uint32_t demod,
                                             const Stream& s) const {
    const uint32_t oscillator = settingsWord(store, demod, 16);
    if (oscillatorTrack_) {
        if (const SimOscillatorTrack* track = oscillatorTrack_(oscillator);
            track != nullptr && !track->empty()) {
            const double reference = track->turnsAt(static_cast<double>(s.filterAt) / kClockRate) *
                                     SimHarmonic(settingsWord(store, demod, 20));
            return reference - std::floor(reference);
        }
    }
    // A steered oscillator changes frequency while it runs, so its phase has to be carried on.
    // Frequency times time would jump: after 1 s, going from 10 Hz to 10.5 Hz would shift it by
    // half a turn. The carried phase only holds for the same oscillator and harmonic word.
    if (s.filter && oscillator == s.oscillator && settingsWord(store, demod, 20) == s.harmonic &&
        steered_ && steered_(store, oscillator)) {
        return s.referenceTurns;
    }
    // Counting from the epoch gives the phase the reference would have had if it had run at this
    // frequency from the start, whenever the register was written.
    const double turns =
        setup(store, demod).referenceFrequency * static_cast<double>(s.filterAt) / kClockRate;
    return turns - std::floor(turns);
}

// Collects what the stream's filter should run on according to the registers now, at the filter's
// own time. It changes nothing, so filteredAt() can use it to try settings out; apply() puts them
// into effect.
SimDemodSampleArea::Config SimDemodSampleArea::configure(const SimRegisterStore& store,
                                                         uint32_t demod, const Stream& s,
                                                         double referenceTurns) const {
    Config c;
    c.input = settingsWord(store, demod, 0);
    const SimDemodSetup setup = setupAt(store, demod, s.filterAt);
    c.oscillatorHz = oscillatorHz(store, settingsWord(store, demod, 16), s.filterAt);
    c.filter = {setup.order, setup.timeConstant};
    c.referenceFrequency = setup.referenceFrequency;
    c.phaseShiftTurns = setup.phaseShift / (2.0 * std::numbers::pi);
    // X and Y count in fractions of the input's range.
    const double range = inputRange_ && c.input < signalInputs_ ? inputRange_(store, c.input) : 1.0;
    const std::vector<SimTestSignal> seen = inputLines(store, c.input);
    double density = 0.0;
    for (const SimTestSignal& line : seen) {
        density = std::max(density, line.noise);
    }
    // The strongest noise among the lines counts, not their sum. A quotient that is not finite, as
    // with a range of 0, is replaced by 0 so that it cannot spoil the filter.
    c.noiseDensity = std::isfinite(density / range) ? density / range : 0.0;
    const std::vector<SimTestSignal> passed =
        inputRange_ && c.input < signalInputs_ ? SimConverterLines(seen, range) : seen;
    const double t = static_cast<double>(s.filterAt) / kClockRate;
    c.lines = SimMixerProducts(passed, setup, t, referenceTurns, range);
    return c;
}

// Compares exactly, since a difference however small means the registers or the input signal
// moved. Noise density is left out because apply() sets it each time without a change of the
// filter.
bool SimDemodSampleArea::changes(const SimDemodFilter& filter, const Stream& s,
                                 const Config& config) {
    if (config.input != s.input || config.filter.order != filter.settings().order ||
        config.filter.timeConstant != filter.settings().timeConstant ||
        config.lines.size() != filter.lines().size()) {
        return true;
    }
    for (std::size_t l = 0; l < config.lines.size(); ++l) {
        const SimMixedLine& a = config.lines[l];
        const SimMixedLine& b = filter.lines()[l];
        if (a.amplitude != b.amplitude || a.phase != b.phase || a.offset != b.offset) {
            return true;
        }
    }
    return false;
}

// Creates the filter on the first call and afterwards changes it only when something differs, so
// unchanged settings leave its state undisturbed.
void SimDemodSampleArea::apply(Stream& s, const Config& config) {
    if (!s.filter) {
        s.filter.emplace(config.lines, config.filter, config.noiseDensity, random_);
    } else if (changes(*s.filter, s, config)) {
        s.filter->change(config.lines, config.filter, config.input == s.input);
    }
    s.filter->setNoiseDensity(config.noiseDensity);
    // Stored after the comparison and the change above, which both need the old input to see
    // whether it was switched.
    s.input = config.input;
    s.referenceFrequency = config.referenceFrequency;
    s.oscillatorHz = config.oscillatorHz;
    s.phaseShiftTurns = config.phaseShiftTurns;
}

// Moves the filter and its reference phase forward to `at` and returns the output there. It never
// goes back: for a count at or before filterAt the present output is returned. The stream must
// have a filter.
std::complex<double> SimDemodSampleArea::advanceTo(Stream& s, uint64_t at) {
    if (at <= s.filterAt) {
        return s.filter->output();
    }
    // A loop's oscillator moves at each of its steps: the filter runs from one to the next.
    const SimOscillatorTrack* track = oscillatorTrack_ ? oscillatorTrack_(s.oscillator) : nullptr;
    std::complex<double> out;
    while (s.filterAt < at) {
        uint64_t until = at;
        bool steps = false;
        if (track != nullptr && !track->empty()) {
            // The first step after the filter's time (half a count on, for the rounding), found
            // again only once passed or when the track has changed.
            const SimOscillatorTrack::Key key = track->key();
            // The half count ensures that each pass moves on. With the filter at 100, a step at
            // 100.6 rounds to 101 and is still ahead, while one at 100.4 rounds to 100 and counts
            // as taken.
            if (s.stepAt <= s.filterAt || s.stepOn != key) {
                const SimOscillatorTrack::Stretch* next =
                    track->after((static_cast<double>(s.filterAt) + 0.5) / kClockRate);
                // Without a further step the largest count stands in, so the filter runs to `at`
                // in one stretch.
                s.stepAt = next != nullptr
                               ? static_cast<uint64_t>(std::llround(next->start * kClockRate))
                               : std::numeric_limits<uint64_t>::max();
                s.stepHz = next != nullptr ? next->frequency : 0.0;
                s.stepOn = key;
            }
            if (s.stepAt <= at) {
                until = s.stepAt;
                steps = true;
            }
        }
        const double dt = static_cast<double>(until - s.filterAt) / kClockRate;
        s.filterAt = until;
        const double turns = s.referenceTurns + s.referenceFrequency * dt;
        // Keeping only the fraction stops the phase from growing and losing precision over a long
        // run.
        s.referenceTurns = turns - std::floor(turns);
        out = s.filter->advance(dt, random_);
        // The new frequency applies from the step on, so it is set after the stretch before it has
        // run. With the filter at 100, a step at 150 and a target of 200, it runs 50 counts at the
        // old frequency and 50 at the new.
        if (steps) {
            retune(s, s.stepHz);
        }
    }
    return out;
}

// Shifts the reference by the oscillator's move times the harmonic: 10 Hz at harmonic 3 moves it
// 30 Hz. Adding the difference, rather than setting a new value, keeps a modulator's offset. The
// packet's frequency word has to follow, as samples after the step are made without another look
// at the registers.
void SimDemodSampleArea::retune(Stream& s, double hz) {
    const double shift = (hz - s.oscillatorHz) * SimHarmonic(s.harmonic);
    s.filter->retune(shift);
    s.referenceFrequency += shift;
    s.oscillatorHz = hz;
    s.frequencyWord = SimSampleFrequencyWord(s.referenceFrequency, s.harmonic);
}

std::complex<double> SimDemodSampleArea::filteredAt(
    const SimRegisterStore& store, uint32_t demod, std::chrono::steady_clock::time_point at) const {
    if (demod >= streams_.size()) {
        return 0.0;
    }
    const Stream& s = streams_[demod];
    const double range = demodInputRange(store, demod);
    if (!s.filter || !counting_) {
        return reading(store, demod, clockSeconds(at));
    }
    // A time before the filter's own is read as the filter now: looking back far through a
    // fast filter's decay would overflow.
    const uint64_t counter = std::max(counterAt(at), s.filterAt);
    // The filter works in fractions of the input range, so results are multiplied by the range on
    // the way out.
    const double dt = static_cast<double>(counter - s.filterAt) / kClockRate;
    const Config config = configure(store, demod, s, referenceTurnsNow(store, demod, s));
    if (!changes(*s.filter, s, config)) {
        return s.filter->peek(dt) * range;
    }
    // New settings are tried on a copy; the stream itself takes them in the next runToCounter().
    SimDemodFilter next = *s.filter;
    next.change(config.lines, config.filter, config.input == s.input);
    return next.peek(dt) * range;
}

// Unlike filteredAt(), this leaves out filter or signal changes that the stream has not taken yet
// and reads the filter as it stands. Without a filter it falls back to filteredAt().
std::complex<double> SimDemodSampleArea::standingAt(
    const SimRegisterStore& store, uint32_t demod, std::chrono::steady_clock::time_point at) const {
    if (demod >= streams_.size() || !streams_[demod].filter || !counting_) {
        return filteredAt(store, demod, at);
    }
    const Stream& s = streams_[demod];
    const uint64_t counter = std::max(counterAt(at), s.filterAt);
    const double dt = static_cast<double>(counter - s.filterAt) / kClockRate;
    return s.filter->peek(dt) * demodInputRange(store, demod);
}

SimDemodSampleArea::ConverterStatus SimDemodSampleArea::converterStatus(
    const SimRegisterStore& store, std::chrono::steady_clock::time_point from,
    std::chrono::steady_clock::time_point to) const {
    ConverterStatus status;
    // Covers the first two inputs at most. It uses inputLines() and not converterLines(), because
    // clipping has to be judged on the signal before the converter limits it. Extremes are stored
    // in pairs: input 1 fills entries 2 and 3.
    for (uint32_t input = 0; input < 2 && input < signalInputs_; ++input) {
        const SimSignalSpan span =
            SimSpanDuring(inputLines(store, input), clockSeconds(from), clockSeconds(to));
        const double range = inputRange_ ? inputRange_(store, input) : 1.0;
        const SimConverterExtremes e = SimConverterExtremesOf(span.lowest, span.highest, range);
        status.extremes[2 * input] = e.min;
        status.extremes[2 * input + 1] = e.max;
        status.clipped[input] = SimClips(span, range);
    }
    return status;
}

// Dereferences dut_, so the caller must have checked that a device is set, as inputLines() does.
std::vector<SimTestSignal> SimDemodSampleArea::deviceUnderTestSignals(const SimRegisterStore& store,
                                                                      uint32_t input,
                                                                      double gain) const {
    const std::vector<SimTestSignal> drive =
        drive_ ? drive_(store) : std::vector<SimTestSignal>{signal_.line()};
    return SimImpedanceInputSignals(*dut_, drive, input, gain);
}

void SimDemodSampleArea::fillPacket(Stream& stream, uint64_t ticks, uint8_t* packet) {
    // Has to come first: advancing moves the reference phase and, at an oscillator step, the
    // frequency word, and both are read below.
    const std::complex<double> z = advanceTo(stream, ticks);
    const double turns = stream.referenceTurns + stream.phaseShiftTurns;
    // The order of the writes matters. The counter fills bytes 0 to 7 and the harmonic then takes
    // over bytes 6 and 7, which the 48-bit mask left zero; the frequency word at 24 and the phase
    // at 30 share eight bytes in the same way.
    put<uint64_t>(packet, ticks & kCounterMask);
    put<uint16_t>(packet + 6, stream.harmonicWord);
    put<int64_t>(packet + 8, saturate64(z.real() * kVoltsToWord));
    put<int64_t>(packet + 16, saturate64(z.imag() * kVoltsToWord));
    put<uint64_t>(packet + 24, stream.frequencyWord);
    put<uint16_t>(packet + 30,
                  static_cast<uint16_t>(std::lround((turns - std::floor(turns)) * 65535.0)));
    put<uint32_t>(packet + 32, dio_);
    put<int16_t>(packet + 36, saturate16(aux_[0] * kVoltsToAux));
    put<int16_t>(packet + 38, saturate16(aux_[1] * kVoltsToAux));
}

void SimDemodSampleArea::runTo(SimAreaContext& ctx, std::chrono::steady_clock::time_point at,
                               std::span<const uint32_t> only) {
    // The first call only fixes the epoch: the count is then 0, so no sample is made yet.
    if (!counting_) {
        epoch_ = at;
        counting_ = true;
    }
    const uint64_t now = counterAt(at);
    // Splits the run at each timed value so that it lands between the right samples. For a value
    // due at count 420, samples up to 419 are made first, then the value is sent, and a sample at
    // 420 follows it. send must move dueAt on, as the loop asks again after each value.
    if (timedValues_.dueAt && timedValues_.send) {
        for (std::optional<double> due = timedValues_.dueAt(); due; due = timedValues_.dueAt()) {
            // The samples before the value's moment (the count nearest it, where a step of
            // an oscillator's track takes effect) go first, those from it on after it.
            const double before = std::round(*due * kClockRate) - 1.0;
            // Written as a negation so that a NaN time ends the loop too.
            if (!(before < static_cast<double>(now))) {
                break;
            }
            // If the area is already past that point there is nothing to make, and the value goes
            // out at once.
            if (before > static_cast<double>(done_)) {
                runToCounter(ctx, static_cast<uint64_t>(before), only);
            }
            timedValues_.send(ctx, *due);
        }
    }
    runToCounter(ctx, now, only);
}

void SimDemodSampleArea::runToCounter(SimAreaContext& ctx, uint64_t now,
                                      std::span<const uint32_t> only) {
    const SimRegisterStore& store = ctx.store();
    // Time never runs backwards here, and a second call for the same count does nothing.
    if (now <= done_) {
        return;
    }
    bool any = false;
    uint64_t dropped = 0;
    for (uint32_t n = 0; n < streams_.size(); ++n) {
        Stream& s = streams_[n];
        // `only` limits whose settings are taken over; an empty list means all streams. A stream
        // without a filter is set up even if it is not listed, because the steps below need one.
        if (only.empty() || !s.filter || std::find(only.begin(), only.end(), n) != only.end()) {
            // The filter runs whether the demodulator streams or not. New settings take
            // effect at the time the registers took them, the last tick or controller update
            // (done_), where the filter stands unless samples before then are still to make
            // (then they take effect where it stands: those samples are made with them).
            double turns = referenceTurnsNow(store, n, s);
            Config config = configure(store, n, s, turns);
            if (s.filter && s.filterAt < done_ && owed(s) == 0 && changes(*s.filter, s, config)) {
                // The phase and the mixed lines belong to the filter's time, so after moving the
                // filter both are worked out again.
                advanceTo(s, done_);
                turns = referenceTurnsNow(store, n, s);
                config = configure(store, n, s, turns);
            }
            s.referenceTurns = turns;
            // Updated only now, because referenceTurnsNow() above compares the registers with the
            // old oscillator and harmonic.
            s.oscillator = settingsWord(store, n, 16);
            s.harmonic = settingsWord(store, n, 20);
            apply(s, config);
            s.frequencyWord = SimSampleFrequencyWord(s.referenceFrequency, s.harmonic);
            s.harmonicWord = SimSampleHarmonicField(s.harmonic);
        }
        // The top byte of the rate word is no part of the divider and is masked off.
        const uint32_t divider = settingsWord(store, n, kRateOffset) & 0xFFFFFF;
        if (divider == kNoStream) {
            dropped += dropQueued(n);
            s.period = 0;
            continue;
        }
        // A divider of 0 is treated as 1, which also keeps the period from being 0, the mark of a
        // stream that is off.
        const uint64_t period = kTicksPerDivider * std::max<uint32_t>(divider, 1);
        if (period != s.period) {
            // Samples lie on the multiples of the period, counted from the image's start; the
            // new rate starts after the last tick, and what waits at the old one is lost.
            dropped += dropQueued(n);
            s.period = period;
            s.next = (done_ / period + 1) * period;
        }
        any = true;
    }
    // Set only after the loop, which needs the old count to place settings and new rates.
    done_ = now;
    // Trimmed before sending, so that samples which are lost anyway are not computed first.
    dropped += dropBeyondFifo();
    // Read once per call, so the samples made in this call carry the same auxiliary values.
    if (any && auxSource_) {
        const std::array<double, 2> looped = auxSource_(store);
        aux_[0] = looped[0];
        aux_[1] = looped[1];
    }
    send(ctx);
    // A filter with every sample up to now made stands at now.
    for (Stream& s : streams_) {
        // A filter that still owes samples must stay behind, since those samples are read from it
        // at their own, earlier counts.
        if (s.filter && owed(s) == 0) {
            advanceTo(s, now);
        }
    }
    logDrops(ctx, dropped);
}

void SimDemodSampleArea::make(SimAreaContext& ctx) {
    // In time order over all streams: the host widens the 48-bit stamps with one state for all
    // demodulators. What the IN pipe does not take waits in the FIFO, as made, up to
    // kMadeAhead; beyond that the samples are made as they leave.
    const uint64_t ahead = std::min(kMadeAhead, fifoSamples_);
    // The tracks of the streams whose oscillator a loop runs, for the time it skipped.
    tracks_.assign(streams_.size(), nullptr);
    if (oscillatorTrack_) {
        for (uint32_t n = 0; n < streams_.size(); ++n) {
            if (streams_[n].period != 0) {
                tracks_[n] = oscillatorTrack_(streams_[n].oscillator);
            }
        }
    }
    for (;;) {
        // Finds the stream with the earliest sample. The strict comparison gives equal counts to
        // the lower demodulator number, and with no stream running the count stays at its maximum,
        // which ends the loop below.
        uint32_t first = 0;
        uint64_t at = std::numeric_limits<uint64_t>::max();
        for (uint32_t n = 0; n < streams_.size(); ++n) {
            if (streams_[n].period != 0 && streams_[n].next < at) {
                at = streams_[n].next;
                first = n;
            }
        }
        if (at > done_) {
            return;
        }
        Stream& s = streams_[first];
        if (tracks_[first] != nullptr &&
            tracks_[first]->skipped(static_cast<double>(at) / kClockRate)) {
            // Its oscillator's loop skipped this time: the sample would show an oscillator
            // that stood still where the loop would have moved it.
            ++skipped_;
            s.next += s.period;
            continue;
        }
        // Sent directly only if nothing waits; otherwise this sample would overtake older ones in
        // the FIFO.
        if (fifo_.empty() && ctx.inHasRoom()) {
            uint8_t packet[kPacketLength];
            fillPacket(s, at, packet);
            ctx.sendBlock(samples_.base + 2 * first * samples_.stride, packet);
            ++sent_;
        } else if (fifo_.size() < ahead) {
            // The filter has moved past this count, so the finished packet is kept. made counts a
            // stream's entries in fifo_ and must change with them.
            Queued& q = fifo_.emplace_back();
            q.demod = first;
            q.at = at;
            fillPacket(s, at, q.packet.data());
            ++s.made;
        } else {
            // next stays where it is, so the sample remains owed and is made on a later call.
            return;
        }
        s.next += s.period;
    }
}

// Samples that are due but not made yet. With next at 3000, period 1000 and done_ at 5500 these
// are 3000, 4000 and 5000: 2500 / 1000 + 1 = 3.
uint64_t SimDemodSampleArea::owed(const Stream& s) const {
    return s.period != 0 && s.next <= done_ ? (done_ - s.next) / s.period + 1 : 0;
}

// Removes a stream's finished packets and returns how many samples are lost, owed ones included.
// It does not touch next, so the caller has to reset the period or next, or the owed samples would
// still be made.
uint64_t SimDemodSampleArea::dropQueued(uint32_t demod) {
    Stream& s = streams_[demod];
    const uint64_t n = s.made + owed(s);
    if (s.made > 0) {
        std::erase_if(fifo_, [demod](const Queued& q) { return q.demod == demod; });
        s.made = 0;
    }
    return n;
}

uint64_t SimDemodSampleArea::queuedSamples() const {
    uint64_t total = fifo_.size();
    for (const Stream& s : streams_) {
        total += owed(s);
    }
    return total;
}

uint64_t SimDemodSampleArea::dropBeyondFifo() {
    const uint64_t total = queuedSamples();
    // Beyond this point something is queued, so at least one stream has a period and perTick is
    // not 0.
    if (total <= fifoSamples_) {
        return 0;
    }
    uint64_t streaming = 0;
    double perTick = 0.0;
    for (const Stream& s : streams_) {
        if (s.period != 0) {
            ++streaming;
            perTick += 1.0 / static_cast<double>(s.period);
        }
    }
    // The newest samples stay: those of the last `span` ticks, at most the FIFO's size of all
    // streams together (each stream may have one more on the edge, hence the margin).
    const uint64_t room = fifoSamples_ > streaming ? fifoSamples_ - streaming : 0;
    // The time in which all streams together fill the room. With space for 1000 samples and two
    // streams of period 64, room is 998, perTick 1/32 and span 31936 counts, or 499 samples for
    // each stream.
    const auto span = static_cast<uint64_t>(static_cast<double>(room) / perTick);
    const uint64_t cutoff = done_ > span ? done_ - span : 0;
    uint64_t dropped = 0;
    // The FIFO is in time order, so the loop can stop at the first packet newer than the cutoff.
    while (!fifo_.empty() && fifo_.front().at <= cutoff) {
        --streams_[fifo_.front().demod].made;
        fifo_.pop_front();
        ++dropped;
    }
    for (Stream& s : streams_) {
        if (s.period != 0 && s.next <= cutoff) {
            // Owed samples are skipped by arithmetic, without making them: next 1000, period 1000
            // and cutoff 3500 give 3 lost samples, and next becomes 4000.
            const uint64_t n = (cutoff - s.next) / s.period + 1;
            s.next += n * s.period;
            dropped += n;
        }
    }
    return dropped;
}

void SimDemodSampleArea::logDrops(SimAreaContext& ctx, uint64_t dropped) {
    dropped_ += dropped;
    unlogged_ += dropped;
    // Called with 0 as well, so that losses held back by the time limit are still reported on the
    // first run that drops nothing.
    if (unlogged_ == 0) {
        return;
    }
    // A test of the host's stream path needs to tell this loss from its own: the first at
    // once, then a line a second while the FIFO keeps overflowing, and the rest after.
    const auto t = ctx.now();
    if (dropped > 0 && lastDropLog_ && t - *lastDropLog_ < std::chrono::seconds(1)) {
        return;
    }
    QX_LOG(logging::warning) << "Simulated instrument " << ctx.options().name << ": " << unlogged_
                             << " demodulator samples dropped, more than the device's FIFO keeps ("
                             << dropped_ << " in all).";
    unlogged_ = 0;
    lastDropLog_ = t;
}

// Empties the FIFO first and makes new samples afterwards, which keeps packets in time order. The
// stream's count is lowered before the packet is removed, because q refers to the front entry.
void SimDemodSampleArea::send(SimAreaContext& ctx) {
    while (!fifo_.empty() && ctx.inHasRoom()) {
        const Queued& q = fifo_.front();
        ctx.sendBlock(samples_.base + 2 * q.demod * samples_.stride, q.packet);
        --streams_[q.demod].made;
        fifo_.pop_front();
        ++sent_;
    }
    make(ctx);
}

}  // namespace trlab
