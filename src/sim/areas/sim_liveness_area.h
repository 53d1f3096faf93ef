// Keeps the host from giving the instrument up as silent: while the image runs, a 4-byte
// packet (a running count) goes every 50 ms to an address that no register range covers:
// the host counts every read pass (about 200 ms) without data against the instrument.
//
// Ownership: owned by its instrument. Thread-safety: under the instrument's lock.
#pragma once

#include <chrono>

#include "sim/areas/sim_area.h"

namespace trlab {

class SimLivenessArea : public SimArea {
  public:
    static constexpr std::chrono::milliseconds kPeriod{50};

    explicit SimLivenessArea(uint32_t address) : address_(address) {}

    std::string name() const override { return "liveness"; }
    bool covers(uint32_t) const override { return false; }
    void write(SimAreaContext&, uint32_t, std::span<const uint8_t>) override {}
    void read(SimAreaContext&, uint32_t, std::span<uint8_t>) override {}
    void tick(SimAreaContext& ctx) override;
    void attached(SimAreaContext& ctx) override { next_ = ctx.now(); }
    void imageStarted(SimAreaContext& ctx) override { next_ = ctx.now(); }

  private:
    uint32_t address_;
    uint32_t count_ = 0;
    std::chrono::steady_clock::time_point next_{};
};

}  // namespace trlab
