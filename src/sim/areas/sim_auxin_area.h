// The AUXINS register block (range 0: per input the averaging word, kept in the register
// store) and its sample stream (range 1: input n sends its samples alternately through
// windows 2n and 2n+1). A sample carries the timestamp counter and the two channels'
// readings of what the input sees: the levels applied to it (0 V until set), or what the
// level source says (a loop cable from the aux outputs). The stream starts at the rate the
// instrument is made with (off, or the loop cable's rate) and runs at what `setRate` sets.
//
// Ownership: owned by its instrument. Thread-safety: under the instrument's lock.
#pragma once

#include <functional>
#include <vector>

#include "sim/areas/sim_area.h"
#include "sim/areas/sim_sample_pacer.h"
#include "sim/areas/sim_timestamp_counter.h"
#include "sim/layout/sim_feature_layout.h"

namespace trlab {

class SimAuxInArea : public SimArea {
  public:
    // Off until a rate is set, so that an idle instrument sends only its status push.
    static constexpr double kDefaultRate = 0.0;
    // With a loop cable on the aux outputs: a sample every tick of the instrument (10 ms),
    // so that the host's values of the input follow the outputs from the start.
    static constexpr double kLoopCableRate = 100.0;

    SimAuxInArea(const SimFeatureRange& registers, const SimFeatureRange& samples,
                 double startRate = kDefaultRate);

    std::string name() const override { return "auxins"; }
    bool covers(uint32_t address) const override;
    void write(SimAreaContext& ctx, uint32_t address, std::span<const uint8_t> data) override;
    void read(SimAreaContext& ctx, uint32_t address, std::span<uint8_t> out) override;
    void tick(SimAreaContext& ctx) override;
    void attached(SimAreaContext& ctx) override { restart(ctx); }
    void imageStarted(SimAreaContext& ctx) override { restart(ctx); }

    // False for an input or channel the instrument does not have.
    bool setLevel(uint32_t input, uint32_t channel, double volts);
    // The level applied to a channel (0 for one the instrument lacks).
    double level(uint32_t input, uint32_t channel) const {
        return input < registers_.count && channel < 2 ? levels_[2 * input + channel] : 0.0;
    }
    // What a channel reads, in volts, when not only the applied level counts; without it the
    // applied level.
    using LevelSource =
        std::function<double(const SimRegisterStore& store, uint32_t input, uint32_t channel)>;
    void setLevelSource(LevelSource source) { source_ = std::move(source); }
    void setRate(SimAreaContext& ctx, double perSecond) { pacer_.setRate(perSecond, ctx.now()); }
    // The timestamp counter goes on from `ticks` (low 48 bits) from now.
    void setTimestamp(SimAreaContext& ctx, uint64_t ticks) { counter_.set(ctx.now(), ticks); }

  private:
    void restart(SimAreaContext& ctx);

    SimFeatureRange registers_;
    SimFeatureRange samples_;
    std::vector<double> levels_;  // two per input
    LevelSource source_;
    SimSamplePacer pacer_;
    SimTimestampCounter counter_;
    uint64_t count_ = 0;
};

}  // namespace trlab
