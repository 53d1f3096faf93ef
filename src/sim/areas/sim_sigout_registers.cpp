/*
 * Sets the output and mixer registers to their power-on state and, when asked, decodes the store
 * into a description of one output. For each mixer channel, output() asks channelFrequency, which
 * goes through the modulators if they are set and otherwise straight to the oscillator's frequency
 * word. Registers are read anew on each call, so the result follows the latest writes.
 */
#include "sim/areas/sim_sigout_registers.h"

#include <cstdint>

#include "sim/layout/sim_register_store.h"

namespace trlab {

namespace {

constexpr uint32_t kOscSelectOffset = 16;
// Keeps the low 47 bits, so that a frequency stays below half the clock rate, 105 MHz.
constexpr uint64_t kFrequencyWordMask = (uint64_t{1} << 47) - 1;
constexpr double kClockRate = 210e6;

double rangeVolts(uint32_t code) {
    switch (code) {
        case 0:
            return 0.01;
        case 1:
            return 0.1;
        case 2:
            return 1.0;
        default:
            return 10.0;
    }
}

}  // namespace

// The two optional ranges are copied, so the pointers need not outlive the call. Without
// oscillators each channel's own frequency is 0; without demodulator settings channel m takes
// oscillator m modulo their count.
SimSigOutRegisters::SimSigOutRegisters(const SimFeatureRange& outputs, const SimFeatureRange& mixer,
                                       const SimFeatureRange* demodSettings,
                                       const SimFeatureRange* oscillators)
    : outputs_(outputs), mixer_(mixer) {
    if (demodSettings != nullptr) {
        demodSettings_ = *demodSettings;
    }
    if (oscillators != nullptr) {
        oscillators_ = *oscillators;
    }
}

void SimSigOutRegisters::powerOn(SimAreaContext& ctx) const {
    SimRegisterStore& store = ctx.store();
    for (uint32_t n = 0; n < outputs_.count; ++n) {
        const uint32_t block = outputs_.base + n * outputs_.stride;
        store.setWord(block, 0);
        store.setWord(block + 4, 0);
        store.setWord(block + 8, 2);
        store.setWord(block + 12, 0);
        for (uint32_t m = 0; m < mixer_.stride / 8; ++m) {
            store.setWord(mixer_.base + n * mixer_.stride + 8 * m, 0);
            store.setWord(mixer_.base + n * mixer_.stride + 8 * m + 4, 0);
        }
    }
}

double SimSigOutRegisters::channelFrequency(const SimRegisterStore& store, uint32_t channel) const {
    if (!modulators_) {
        return ownFrequency(store, channel);
    }
    // The callback is ownFrequency, not channelFrequency, so that a lookup from the modulators
    // does not lead back into them.
    return modulators_->frequency(store, channel,
                                  [&](uint32_t c) { return ownFrequency(store, c); });
}

double SimSigOutRegisters::ownFrequency(const SimRegisterStore& store, uint32_t channel) const {
    if (!oscillators_ || oscillators_->count == 0) {
        return 0.0;
    }
    uint32_t oscillator = channel % oscillators_->count;
    if (demodSettings_ && channel < demodSettings_->count) {
        oscillator =
            store.word(demodSettings_->base + channel * demodSettings_->stride + kOscSelectOffset);
        // A selection out of range gives 0 Hz; it is not wrapped as the default choice above is.
        if (oscillator >= oscillators_->count) {
            return 0.0;
        }
    }
    const uint32_t at = oscillators_->base + oscillator * oscillators_->stride;
    const uint64_t word =
        (store.word(at) | (uint64_t{store.word(at + 4)} << 32)) & kFrequencyWordMask;
    // A word of 2^40 gives 210 MHz / 256 = 820312.5 Hz.
    return static_cast<double>(word) * kClockRate * 0x1p-48;
}

SimSignalOutput SimSigOutRegisters::output(const SimRegisterStore& store, uint32_t n) const {
    SimSignalOutput out;
    if (n >= outputs_.count) {
        return out;
    }
    const uint32_t block = outputs_.base + n * outputs_.stride;
    out.on = store.word(block) != 0;
    out.range = rangeVolts(store.word(block + 8));
    // The low 16 bits are taken as signed: 0xC000 is -16384, an offset of -0.5 of the range.
    out.offset = static_cast<int16_t>(store.word(block + 12) & 0xFFFF) / 32768.0;
    for (uint32_t m = 0; m < mixer_.stride / 8; ++m) {
        const uint32_t at = mixer_.base + n * mixer_.stride + 8 * m;
        const uint32_t control = store.word(at);
        SimMixerChannel c;
        c.enabled = (control & 1u) != 0;
        c.square = (control & 4u) != 0;
        c.amplitude = static_cast<int32_t>(store.word(at + 4)) / 131071.0;
        c.frequency = channelFrequency(store, m);
        out.channels.push_back(c);
    }
    return out;
}

}  // namespace trlab
