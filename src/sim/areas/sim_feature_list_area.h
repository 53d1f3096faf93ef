// The feature list aperture at 0x08020000: reads anywhere in it are answered from the list
// (zeros past its end); writes are ignored.
//
// Ownership: owned by its instrument. Thread-safety: under the instrument's lock.
#pragma once

#include "sim/areas/sim_area.h"
#include "sim/layout/sim_feature_layout.h"

namespace trlab {

class SimFeatureListArea : public SimArea {
  public:
    explicit SimFeatureListArea(const SimFeatureLayout& layout) : bytes_(layout.serialize()) {}

    std::string name() const override { return "featurelist"; }
    bool covers(uint32_t address) const override {
        return address >= SimFeatureLayout::kListAddress &&
               address - SimFeatureLayout::kListAddress < SimFeatureLayout::kApertureLength;
    }
    void write(SimAreaContext&, uint32_t, std::span<const uint8_t>) override {}
    void read(SimAreaContext& ctx, uint32_t address, std::span<uint8_t> out) override;

  private:
    std::vector<uint8_t> bytes_;
};

}  // namespace trlab
