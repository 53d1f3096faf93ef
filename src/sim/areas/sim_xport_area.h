// The accessory ports' register blocks of a simulated instrument (XPORTS, one block per port
// at base + p x stride): +0 the current amplifier's 8-byte control register, which keeps what
// the host writes and reads it back, +8 the identification word of what is plugged in
// (read-only). Plugging or unplugging an amplifier while running sends the port's new
// identification word on the IN stream, as the instrument does when the word changes.
//
// Ownership: owned by its instrument; shares the ports with the command channel.
// Lifetime: as long as its instrument. Thread-safety: under the instrument's lock.
#pragma once

#include <memory>

#include "sim/areas/sim_accessory_ports.h"
#include "sim/areas/sim_area.h"
#include "sim/layout/sim_feature_layout.h"

namespace trlab {

class SimXportArea : public SimArea {
  public:
    static constexpr uint32_t kIdOffset = 8;

    SimXportArea(const SimFeatureRange& ports, std::shared_ptr<SimAccessoryPorts> accessories);

    std::string name() const override { return "xports"; }
    bool covers(uint32_t address) const override;
    void write(SimAreaContext& ctx, uint32_t address, std::span<const uint8_t> data) override;
    void read(SimAreaContext& ctx, uint32_t address, std::span<uint8_t> out) override;
    void attached(SimAreaContext& ctx) override { storeIds(ctx); }
    void imageStarted(SimAreaContext& ctx) override { storeIds(ctx); }

    // Plugs `kind` into `port` and announces the new word; false for no such port.
    bool plug(SimAreaContext& ctx, uint32_t port, SimAccessory kind);
    const SimAccessoryPorts& accessories() const { return *accessories_; }

  private:
    void storeIds(SimAreaContext& ctx) const;

    SimFeatureRange ports_;
    std::shared_ptr<SimAccessoryPorts> accessories_;
};

}  // namespace trlab
