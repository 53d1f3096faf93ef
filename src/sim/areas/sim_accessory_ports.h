// The amplifiers plugged into the instrument's accessory ports, as the instrument's processor
// sees them: each port's identification word (0x81 current amplifier, 0x82 transimpedance
// amplifier, 0 nothing) and, for a transimpedance amplifier, its ten setting registers
// (0 external bias, 1 bias output code, then per channel 2/6 current-gain index, 3/7 voltage
// gain, 4/8 DC mode, 5/9 offset code). An accessory write stages a register; the amplifier
// takes staged registers over with the next update request, which answers one word per port:
// 1 for a port that had work to take over (it settles until the next update), 0 when idle.
// A connect request stages all of the port's registers again. A freshly plugged amplifier
// starts from its power-on settings.
//
// Ownership: shared by the instrument's XPORTS area and its command channel.
// Lifetime: as long as the instrument. Thread-safety: under the instrument's lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/layout/sim_options.h"

namespace trlab {

class SimAccessoryPorts {
  public:
    static constexpr uint32_t kRegisterCount = 10;
    static constexpr uint32_t kIdCurrentAmp = 0x81;
    static constexpr uint32_t kIdTransimpedanceAmp = 0x82;

    explicit SimAccessoryPorts(uint32_t portCount, const std::vector<SimAccessory>& plugged = {});

    uint32_t portCount() const { return static_cast<uint32_t>(ports_.size()); }
    // Plugs `kind` into `port` (kNone unplugs); false for a port that does not exist.
    bool plug(uint32_t port, SimAccessory kind);
    SimAccessory plugged(uint32_t port) const;
    uint32_t idWord(uint32_t port) const;

    // The accessory requests; false / nothing where no transimpedance amplifier answers.
    bool write(uint32_t port, uint32_t reg, uint32_t value);
    std::optional<uint32_t> read(uint32_t port, uint32_t reg) const;
    bool connect(uint32_t port);
    // Takes staged registers over; one state word per port.
    std::vector<uint32_t> update();

    // The setting the amplifier works with (taken over), for the model and for tests.
    std::optional<uint32_t> applied(uint32_t port, uint32_t reg) const;
    // V/A of channel 0 or 1 of the transimpedance amplifier on `port` with the settings it
    // works with; nothing where none is plugged or for another channel.
    std::optional<double> transimpedanceGain(uint32_t port, uint32_t channel) const;

  private:
    struct Port {
        SimAccessory kind = SimAccessory::kNone;
        std::array<uint32_t, kRegisterCount> staged{};
        std::array<uint32_t, kRegisterCount> applied{};
        bool pending = false;
    };
    bool isTransimpedance(uint32_t port) const;

    std::vector<Port> ports_;
};

// V/A of a transimpedance amplifier channel for its current-gain index and voltage-gain words;
// an index beyond the table selects the highest gain.
double SimTransimpedanceGain(uint32_t currentGainWord, uint32_t voltageGainWord);

}  // namespace trlab
