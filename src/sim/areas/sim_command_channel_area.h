// The device command channel (feature code 15) as the instrument's processor serves it.
//
// The host writes the payload words into the data aperture, then the value word (command
// range base + 4), then the code word (base + 0). Writing the code word runs the command, and
// the instrument answers with one block at the aperture base. Every command is answered, the
// ones whose answer the host ignores with a 4-byte status word, so the channel never stalls:
//   13 calibration packet (value: packet 0-7)     256 bytes, 64 floats (sim_sigin_tables.h)
//   14 output range update                        4 bytes, status 0
//   16 gain-range packet (value: packet 0-31)     192 bytes, 8 entries of 24 bytes (the same)
//   17 store the 16-byte image digest (payload)   4 bytes, status 0
//   18 the stored image digest                    16 bytes
//   19 debug status                               8 bytes: hardware revision, status flags
//   21 accessory-port write {port, reg, value}    4 bytes, status 0
//   22 accessory-port read {port, reg}            8 bytes: valid flag, value
//   23 accessory amplifier update                 one word per port, 0 when idle
//   24 accessory connect (value: port)            4 bytes, status 0
// Requests 21-24 reach the amplifiers of the instrument's accessory ports
// (sim_accessory_ports.h); an instrument without them keeps written values by (port, reg).
//   anything else                                 4 bytes, 0xFFFFFFFF
// A fault armed for a code spoils the next answer to that code once: it comes late (held back
// for a delay, while later commands are answered at once), with the wrong length (its first
// 4 bytes only) or as zeros of the right length (an all-zero table).
// The stored digest is the embedded image's for an instrument that starts with its image
// running, a foreign one for an instrument started "with an old image", and all zeros after
// a complete upload until command 17 stores one.
//
// Ownership: owned by its instrument. Thread-safety: under the instrument's lock.
#pragma once

#include <array>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "sim/areas/sim_accessory_ports.h"
#include "sim/areas/sim_area.h"
#include "sim/layout/sim_feature_layout.h"

namespace trlab {

enum class SimCommandFault { kLate, kWrongLength, kZeroTable };

class SimCommandChannelArea : public SimArea {
  public:
    static constexpr uint32_t kUnknownCommandStatus = 0xFFFFFFFF;

    SimCommandChannelArea(const SimFeatureRange& command, const SimFeatureRange& data,
                          const SimInstrumentOptions& options);

    std::string name() const override { return "command"; }
    bool covers(uint32_t address) const override;
    void write(SimAreaContext& ctx, uint32_t address, std::span<const uint8_t> data) override;
    void read(SimAreaContext& ctx, uint32_t address, std::span<uint8_t> out) override;
    void imageStarted(SimAreaContext& ctx) override { digest_.fill(0); }
    void tick(SimAreaContext& ctx) override;

    // The accessory ports that requests 21-24 reach.
    void setAccessoryPorts(std::shared_ptr<SimAccessoryPorts> ports) {
        accessories_ = std::move(ports);
    }

    // Spoils the next answer to `code` (`delay`: how late a late answer comes).
    void armFault(uint32_t code, SimCommandFault fault, std::chrono::milliseconds delay);

    const std::array<uint8_t, 16>& digest() const { return digest_; }
    // Commands run so far, in order (code, value).
    const std::vector<std::pair<uint32_t, uint32_t>>& commands() const { return commands_; }

    // The answer to one command, as it would be sent (public for tests).
    std::vector<uint8_t> run(SimAreaContext& ctx, uint32_t code, uint32_t value);

  private:
    uint32_t dataWord(SimAreaContext& ctx, size_t index) const;
    std::vector<uint8_t> runAccessory(SimAreaContext& ctx, uint32_t code, uint32_t value);
    // Without accessory ports: written values kept by (port, reg), nothing ever busy.
    std::vector<uint8_t> runPlainAccessory(SimAreaContext& ctx, uint32_t code);

    SimFeatureRange command_;
    SimFeatureRange data_;
    uint8_t hardwareRevision_;
    std::array<uint8_t, 16> digest_{};
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> xportRegisters_;
    std::shared_ptr<SimAccessoryPorts> accessories_;
    std::vector<std::pair<uint32_t, uint32_t>> commands_;
    struct Fault {
        SimCommandFault kind;
        std::chrono::milliseconds delay;
    };
    std::map<uint32_t, Fault> faults_;
    struct HeldAnswer {
        std::chrono::steady_clock::time_point due;
        std::vector<uint8_t> answer;
    };
    std::deque<HeldAnswer> held_;
};

}  // namespace trlab
