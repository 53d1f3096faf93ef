// The SYSTEM register block. Its word at offset 8 is HWINFO, the board register, read-only:
// bits 0-2 the hardware revision. The other registers keep what is written.
//
// Ownership: owned by its instrument. Thread-safety: under the instrument's lock.
#pragma once

#include "sim/areas/sim_area.h"
#include "sim/layout/sim_feature_layout.h"

namespace trlab {

class SimSystemArea : public SimArea {
  public:
    SimSystemArea(const SimFeatureRange& range, uint8_t hardwareRevision)
        : range_(range), hwInfo_(hardwareRevision & 7u) {}

    std::string name() const override { return "system"; }
    bool covers(uint32_t address) const override {
        return address >= range_.base && address < range_.end();
    }
    void write(SimAreaContext& ctx, uint32_t address, std::span<const uint8_t> data) override;
    void read(SimAreaContext& ctx, uint32_t address, std::span<uint8_t> out) override;

    uint32_t hwInfoAddress() const { return range_.base + 8; }

  private:
    SimFeatureRange range_;
    uint32_t hwInfo_;
};

}  // namespace trlab
