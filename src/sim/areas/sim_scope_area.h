// The scopes of a simulated instrument. Per scope n the settings lie in the plain register
// store at the first range's base + n x stride: +0 channel (0, 1 the signal inputs, 2, 3 the
// signal outputs), +4 decimation exponent e (samples 2^e / 210 MHz apart), +12 trigger
// channel (0x80000000 off, 0x40000000 continuous, 0..3 a channel of the scope, 4..11 the
// phase of oscillator 0..7 as a sawtooth from -1 to 1 over each turn, others run as
// continuous), +16 edge (non-zero rising), +20 level (signed, 32767 = full scale), +24
// hold-off in ms. A scope that is on sends one window of the second range (stride / 2 signed
// 16-bit samples, full scale 32767 = the channel's range) as one block, at most once per
// hold-off and never more often than every 50 ms; a triggered scope starts its window at the
// first crossing of the level on the chosen edge, and sends nothing while the signal does not
// cross it within eight windows.
//
// Ownership: owned by its instrument.
// Lifetime: as long as its instrument; its clock restarts with each image start.
// Thread-safety: under the instrument's lock.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "sim/areas/sim_area.h"
#include "sim/layout/sim_feature_layout.h"

namespace trlab {

class SimScopeArea : public SimArea {
  public:
    static constexpr double kMinInterval = 0.05;  // s between windows of one scope
    static constexpr uint32_t kSearchWindows = 8;

    // What channel c (0..3 the recorded channels, 4..11 the trigger's oscillator phases)
    // shows at time t (s), as a fraction of its full scale.
    using ChannelSignal =
        std::function<double(const SimRegisterStore& store, uint32_t channel, double t)>;

    SimScopeArea(const SimFeatureRange& settings, const SimFeatureRange& windows,
                 ChannelSignal signal);

    std::string name() const override { return "scopes"; }
    bool covers(uint32_t) const override { return false; }
    void write(SimAreaContext&, uint32_t, std::span<const uint8_t>) override {}
    void read(SimAreaContext&, uint32_t, std::span<uint8_t>) override {}
    void tick(SimAreaContext& ctx) override;
    void attached(SimAreaContext& ctx) override { powerOn(ctx); }
    void imageStarted(SimAreaContext& ctx) override { powerOn(ctx); }

    // Fills one window of `samples` samples of channel `channel` taken `dt` apart from t0.
    void fillWindow(const SimRegisterStore& store, uint32_t channel, double t0, double dt,
                    std::vector<uint8_t>& out) const;

  private:
    void powerOn(SimAreaContext& ctx);

    SimFeatureRange settings_;
    SimFeatureRange windows_;
    ChannelSignal signal_;
    std::chrono::steady_clock::time_point epoch_{};
    bool counting_ = false;
    std::vector<double> nextAt_;  // per scope: time of its next window
};

}  // namespace trlab
