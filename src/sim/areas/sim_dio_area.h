// The DIOS register block (range 0: per port EXTCLK, DECIMATION, DRIVE, OUTPUT, SYNCSELECT0
// and SYNCSELECT1 words, kept in the register store) and its sample stream (range 1: port n
// sends its samples alternately through windows 2n and 2n+1). A sample carries the timestamp
// counter and the word the port reads: its own OUTPUT on the bytes it drives, what is applied
// from outside on the others.
//
// Ownership: owned by its instrument. Thread-safety: under the instrument's lock.
#pragma once

#include <vector>

#include "sim/areas/sim_area.h"
#include "sim/areas/sim_sample_pacer.h"
#include "sim/areas/sim_timestamp_counter.h"
#include "sim/layout/sim_feature_layout.h"

namespace trlab {

class SimDioArea : public SimArea {
  public:
    // Off until a rate is set, so that an idle instrument sends only its status push.
    static constexpr double kDefaultRate = 0.0;
    static constexpr uint32_t kDriveOffset = 8;
    static constexpr uint32_t kOutputOffset = 12;

    SimDioArea(const SimFeatureRange& registers, const SimFeatureRange& samples);

    std::string name() const override { return "dios"; }
    bool covers(uint32_t address) const override;
    void write(SimAreaContext& ctx, uint32_t address, std::span<const uint8_t> data) override;
    void read(SimAreaContext& ctx, uint32_t address, std::span<uint8_t> out) override;
    void tick(SimAreaContext& ctx) override;
    void attached(SimAreaContext& ctx) override { restart(ctx); }
    void imageStarted(SimAreaContext& ctx) override { restart(ctx); }

    // False for a port the instrument does not have.
    bool setApplied(uint32_t port, uint32_t word);
    void setRate(SimAreaContext& ctx, double perSecond) { pacer_.setRate(perSecond, ctx.now()); }
    // The timestamp counter goes on from `ticks` (low 48 bits) from now.
    void setTimestamp(SimAreaContext& ctx, uint64_t ticks) { counter_.set(ctx.now(), ticks); }

  private:
    void restart(SimAreaContext& ctx);

    SimFeatureRange registers_;
    SimFeatureRange samples_;
    std::vector<uint32_t> applied_;
    SimSamplePacer pacer_;
    SimTimestampCounter counter_;
    uint64_t count_ = 0;
};

}  // namespace trlab
