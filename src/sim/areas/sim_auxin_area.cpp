/*
 * Turns elapsed time into timestamped sample blocks, while register reads and writes go straight
 * to the store. At each tick the pacer lists the sample times now due, the counter converts each
 * to a timestamp, and every input with a pair of windows sends one block per time. The counter,
 * the pacer and the sample count restart together.
 */
#include "sim/areas/sim_auxin_area.h"

#include <array>

#include "sim/models/sim_io_model.h"
#include "sim/layout/sim_register_store.h"

namespace trlab {

SimAuxInArea::SimAuxInArea(const SimFeatureRange& registers, const SimFeatureRange& samples,
                           double startRate)
    : registers_(registers), samples_(samples), levels_(2 * registers.count, 0.0) {
    pacer_.setRate(startRate, {});
}

bool SimAuxInArea::covers(uint32_t address) const {
    return (address >= registers_.base && address < registers_.end()) ||
           (address >= samples_.base && address < samples_.end());
}

void SimAuxInArea::write(SimAreaContext& ctx, uint32_t address, std::span<const uint8_t> data) {
    ctx.store().write(address, data);
}

void SimAuxInArea::read(SimAreaContext& ctx, uint32_t address, std::span<uint8_t> out) {
    ctx.store().read(address, out);
}

// Applied levels, the level source and the rate setting are not touched here.
void SimAuxInArea::restart(SimAreaContext& ctx) {
    counter_.restart();
    count_ = 0;
    pacer_.restart(ctx.now());
}

bool SimAuxInArea::setLevel(uint32_t input, uint32_t channel, double volts) {
    if (input >= registers_.count || channel > 1) {
        return false;
    }
    levels_[2 * input + channel] = volts;
    return true;
}

void SimAuxInArea::tick(SimAreaContext& ctx) {
    if (counter_.tick(ctx.now())) {
        pacer_.restart(ctx.now());  // the stream runs on the counter from its start
    }
    std::array<std::chrono::steady_clock::time_point, SimSamplePacer::kMaxPerTick> times;
    const uint32_t n = pacer_.due(ctx.now(), times.data(), times.size());
    for (uint32_t k = 0; k < n; ++k, ++count_) {
        const uint64_t timestamp = counter_.at(times[k]);
        // An input sends only if both of its windows exist, since its samples alternate between
        // them.
        for (uint32_t input = 0; input < registers_.count && 2 * input + 1 < samples_.count;
             ++input) {
            // Little-endian layout: bytes 0 to 7 timestamp, 8 and 9 channel 0, 10 and 11 channel
            // 1.
            std::array<uint8_t, 12> payload{};
            for (int i = 0; i < 8; ++i) {
                payload[i] = static_cast<uint8_t>(timestamp >> (8 * i));
            }
            for (uint32_t channel = 0; channel < 2; ++channel) {
                const double volts =
                    source_ ? source_(ctx.store(), input, channel) : levels_[2 * input + channel];
                const auto raw = static_cast<uint16_t>(SimAuxInRaw(volts));
                payload[8 + 2 * channel] = static_cast<uint8_t>(raw);
                payload[9 + 2 * channel] = static_cast<uint8_t>(raw >> 8);
            }
            // The count advances once per sample time, so all inputs switch windows together:
            // input 1 at count 3 sends through window 2 * 1 + 3 % 2 = 3.
            const uint32_t window = 2 * input + static_cast<uint32_t>(count_ % 2);
            ctx.sendBlock(samples_.base + window * samples_.stride, payload);
        }
    }
}

}  // namespace trlab
