/*
 * Serves the digital I/O registers and the samples made from them. Reads and writes of both
 * address ranges go straight to the register store, and tick reads DRIVE and OUTPUT back from
 * there, so a write shows in the next sample. Each tick moves the timestamp counter first, then
 * sends one block per port for every sample time the pacer reports due.
 */
#include "sim/areas/sim_dio_area.h"

#include <array>

#include "sim/models/sim_io_model.h"
#include "sim/layout/sim_register_store.h"

namespace trlab {

SimDioArea::SimDioArea(const SimFeatureRange& registers, const SimFeatureRange& samples)
    : registers_(registers), samples_(samples), applied_(registers.count, 0) {
    // The clock is not known yet here; restart gives the pacer its real start time.
    pacer_.setRate(kDefaultRate, {});
}

bool SimDioArea::covers(uint32_t address) const {
    return (address >= registers_.base && address < registers_.end()) ||
           (address >= samples_.base && address < samples_.end());
}

void SimDioArea::write(SimAreaContext& ctx, uint32_t address, std::span<const uint8_t> data) {
    ctx.store().write(address, data);
}

void SimDioArea::read(SimAreaContext& ctx, uint32_t address, std::span<uint8_t> out) {
    ctx.store().read(address, out);
}

void SimDioArea::restart(SimAreaContext& ctx) {
    counter_.restart();
    count_ = 0;
    pacer_.restart(ctx.now());
}

bool SimDioArea::setApplied(uint32_t port, uint32_t word) {
    if (port >= applied_.size()) {
        return false;
    }
    applied_[port] = word;
    return true;
}

void SimDioArea::tick(SimAreaContext& ctx) {
    if (counter_.tick(ctx.now())) {
        pacer_.restart(ctx.now());  // the stream runs on the counter from its start
    }
    std::array<std::chrono::steady_clock::time_point, SimSamplePacer::kMaxPerTick> times;
    const uint32_t n = pacer_.due(ctx.now(), times.data(), times.size());
    for (uint32_t k = 0; k < n; ++k, ++count_) {
        const uint64_t timestamp = counter_.at(times[k]);
        // A port needs both its windows: with samples_.count 5, ports 0 and 1 send and port 2
        // (windows 4 and 5) does not.
        for (uint32_t port = 0; port < registers_.count && 2 * port + 1 < samples_.count; ++port) {
            const uint32_t block = registers_.base + port * registers_.stride;
            const uint32_t bits =
                SimDioInputWord(ctx.store().word(block + kOutputOffset),
                                ctx.store().word(block + kDriveOffset), applied_[port]);
            std::array<uint8_t, 12> payload{};
            for (int i = 0; i < 8; ++i) {
                payload[i] = static_cast<uint8_t>(timestamp >> (8 * i));
            }
            for (int i = 0; i < 4; ++i) {
                payload[8 + i] = static_cast<uint8_t>(bits >> (8 * i));
            }
            // count_ moves once per sample time, not per port, so all ports switch windows
            // together: at count_ 3, port 1 uses window 3.
            const uint32_t window = 2 * port + static_cast<uint32_t>(count_ % 2);
            ctx.sendBlock(samples_.base + window * samples_.stride, payload);
        }
    }
}

}  // namespace trlab
