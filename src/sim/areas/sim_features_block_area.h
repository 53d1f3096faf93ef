// The 60-byte FEATURES block (feature code 17), read-only. Bytes 52-59 hold the feature
// control word, never zero: bits 7-6 of its first byte are the device type (1 KT5LI, 2 KT5IS),
// bits 2-0 of its second byte the hardware revision, and its last byte a fixed marker.
//
// Ownership: owned by its instrument. Thread-safety: under the instrument's lock.
#pragma once

#include <array>

#include "sim/areas/sim_area.h"
#include "sim/layout/sim_feature_layout.h"

namespace trlab {

class SimFeaturesBlockArea : public SimArea {
  public:
    static constexpr size_t kBlockSize = 60;
    static constexpr size_t kControlWordOffset = 52;

    SimFeaturesBlockArea(const SimFeatureRange& range, const SimInstrumentOptions& options);

    std::string name() const override { return "features"; }
    bool covers(uint32_t address) const override {
        return address >= range_.base && address < range_.base + kBlockSize;
    }
    void write(SimAreaContext&, uint32_t, std::span<const uint8_t>) override {}
    void read(SimAreaContext& ctx, uint32_t address, std::span<uint8_t> out) override;

    const std::array<uint8_t, kBlockSize>& block() const { return block_; }

  private:
    SimFeatureRange range_;
    std::array<uint8_t, kBlockSize> block_{};
};

}  // namespace trlab
