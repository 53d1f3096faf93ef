// The PID controllers of a simulated instrument.
//
// Common block (one instance): +0 the PID update register, +4 the rate word (device clock
// periods per 10000 updates; 1000 updates per second here), +8 the tip-protection status word
// (always 0: the instrument has no tip to protect). Per PID n at base + n x stride: +0 control
// word (bits 0-3 input type, 4-7 input channel, 8-11 output type, 12-15 output channel, 31
// enable), float32 words +4 P, +8 I, +12 D, +16 ERROR, +20 SETPOINT, +24 CENTER, +28 RANGE,
// +32 SHIFT, then the monitor, output-default, set-point selection and tip-protection words.
//
// Settings take effect when the host writes the update register. An enabled PID runs the model
// of sim_pid_model.h at the rate word's rate: it acts on an auxiliary output in manual mode
// (output type 3) or an oscillator frequency (type 2) and sees an auxiliary output read back
// (input type 5), an oscillator frequency (type 10) or, with the aux loop cable, auxiliary
// outputs 0 and 1 as aux inputs (type 4) through a 5 ms lag; other inputs read 0 and other
// outputs are not driven. The PID pushes ERROR and SHIFT (and the driven aux output's value)
// whenever they change.
//
// Ownership: owned by its instrument. Lifetime: as long as its instrument.
// Thread-safety: under the instrument's lock.
#pragma once

#include <array>
#include <chrono>
#include <optional>

#include "sim/areas/sim_area.h"
#include "sim/models/sim_pid_model.h"
#include "sim/sim_feature_layout.h"

namespace trlab {

// 10000 x 210 MHz / 1000 updates per second.
inline constexpr uint32_t kSimPidRateWord = 2100000000u;
inline constexpr uint32_t kSimPidCount = 4;

class SimPidArea : public SimArea {
  public:
    // `auxOutputs` and `oscillators` may be null (nothing to drive or read there).
    SimPidArea(const SimFeatureRange& common, const SimFeatureRange& pids,
               const SimFeatureRange* auxOutputs, const SimFeatureRange* oscillators);

    std::string name() const override { return "pids"; }
    bool covers(uint32_t address) const override;
    void write(SimAreaContext& ctx, uint32_t address, std::span<const uint8_t> data) override;
    void read(SimAreaContext& ctx, uint32_t address, std::span<uint8_t> out) override;
    void tick(SimAreaContext& ctx) override;
    void attached(SimAreaContext& ctx) override { powerOn(ctx); }
    void imageStarted(SimAreaContext& ctx) override { powerOn(ctx); }

    // Writes of the update register seen since power-on.
    uint32_t updates() const { return updates_; }

  private:
    struct Controller {
        uint32_t control = 0;  // latched at the last update
        SimPidSettings settings;
        SimPidLoopState loop;
        double seen = 0.0;  // the input after the plant's lag
        std::optional<uint32_t> pushedError, pushedShift, pushedOutput;
    };

    void powerOn(SimAreaContext& ctx);
    void latch(SimAreaContext& ctx);
    double source(SimAreaContext& ctx, uint32_t type, uint32_t channel) const;
    // Gives out `value` on the output; the address of the register pushed for it, if any.
    std::optional<uint32_t> drive(SimAreaContext& ctx, uint32_t type, uint32_t channel,
                                  double value) const;
    void push(SimAreaContext& ctx, uint32_t address, uint32_t word,
              std::optional<uint32_t>& pushed) const;
    uint32_t block(uint32_t pid) const { return pids_.base + pid * pids_.stride; }

    SimFeatureRange common_;
    SimFeatureRange pids_;
    std::optional<SimFeatureRange> auxOutputs_;
    std::optional<SimFeatureRange> oscillators_;
    std::array<Controller, kSimPidCount> controllers_{};
    std::chrono::steady_clock::time_point last_{};
    uint32_t updates_ = 0;
};

}  // namespace trlab
