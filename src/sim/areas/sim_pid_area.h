// The PID controllers of a simulated instrument.
//
// Common block (one instance): +0 the PID update register, +4 the rate word (device clock
// periods per 10000 updates; 1000 updates per second here), +8 the tip-protection status word
// (always 0: the instrument has no tip to protect). Per PID n at base + n x stride: +0 control
// word (bits 0-3 input type, 4-7 input channel, 8-11 output type, 12-15 output channel, 31
// enable), float32 words +4 P, +8 I, +12 D, +16 ERROR, +20 SETPOINT, +24 CENTER, +28 RANGE,
// +32 SHIFT, +36 monitor offset, +40 monitor scale, +44 output-default enable, +48 output
// default, +52 set-point selection, then the tip-protection words.
//
// Settings take effect when the host writes the update register. An enabled PID runs the model
// of sim_pid_model.h at the rate the rate word gives (10000 updates per that many clock
// periods), its loop closing through the instrument's physics: each update brings the
// demodulators it reads up to its own time (SimPidWiring::advance), reads its input then and
// drives its output from then on. What it drives is one wire: after an update that changed it,
// the next one brings every demodulator up, so each takes the change from its update's time.
// Inputs: 0-3 X, Y, R, theta (degrees) of demodulator c; 7-9 |z(c+1)| - |z(c)|,
// x(c+1) - x(c), |z(c+1) - z(c)|; 6 the modulation index of modulator c (its three
// demodulators' sidebands over carrier); the demodulators are read as their filters stand at
// the update (the filter is the lag). 4 aux input channel c (two per aux input; aux outputs 0
// and 1 through the loop cable, otherwise the level applied), 5 aux output c read back and 10
// oscillator c's frequency, these through a 5 ms lag. Outputs: 0 and 1 mixer channel c's
// amplitude of signal output 0 or 1 (V rms), 2 oscillator c's frequency, 3 aux output c while
// it is in manual mode, 4 DIO port c's output word (the value rounded, 0..65535). Set-point
// selection 1 and 2 take the set-point from aux input channel 0 or 1. A PID switched off with
// its output default enabled leaves its output at the default. The PID pushes ERROR and SHIFT,
// and the registers it drives that the host reads back (aux output value, mixer amplitude, DIO
// output, oscillator frequency), at every update that changes them.
//
// Ownership: owned by its instrument. Lifetime: as long as its instrument.
// Thread-safety: under the instrument's lock.
#pragma once

#include <array>
#include <chrono>
#include <complex>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "sim/areas/sim_area.h"
#include "sim/areas/sim_sigout_registers.h"
#include "sim/models/sim_demod_model.h"
#include "sim/models/sim_pid_model.h"
#include "sim/layout/sim_feature_layout.h"

namespace trlab {

// 10000 x 210 MHz / 1000 updates per second.
inline constexpr uint32_t kSimPidRateWord = 2100000000u;
inline constexpr uint32_t kSimPidCount = 4;

// Where a PID meets the rest of the instrument; every member may be left empty (that input
// reads 0, that output is not driven).
struct SimPidWiring {
    // Brings the demodulators `demods` (all of them when empty) up to `at` (their filters,
    // and the samples of all), the settings the registers hold now taking effect from the time
    // they were taken (the last update).
    std::function<void(SimAreaContext& ctx, std::chrono::steady_clock::time_point at,
                       std::span<const uint32_t> demods)>
        advance;
    // What demodulator n reads at `at` just after `advance` brought it there (its settings as
    // they were taken then); nothing for one the instrument lacks.
    std::function<std::optional<std::complex<double>>(const SimRegisterStore& store, uint32_t demod,
                                                      std::chrono::steady_clock::time_point at)>
        advanced;
    // What demodulator n reads at a time (X + jY, V rms: its filter's output); nothing for one
    // the instrument lacks.
    std::function<std::optional<std::complex<double>>(const SimRegisterStore& store, uint32_t demod,
                                                      std::chrono::steady_clock::time_point at)>
        demod;
    // Aux input channel c in volts (two channels per aux input).
    std::function<double(const SimRegisterStore& store, uint32_t channel)> auxInput;
    // Aux output c is in manual mode (a PID may drive it only then).
    std::function<bool(const SimRegisterStore& store, uint32_t output)> auxOutputManual;
    std::optional<SimSigOutRegisters> signalOutputs;
    std::optional<SimFeatureRange> mixer;  // the signal outputs' mixer range
    std::optional<SimFeatureRange> dios;
};

class SimPidArea : public SimArea {
  public:
    // `auxOutputs` and `oscillators` may be null (nothing to drive or read there).
    SimPidArea(const SimFeatureRange& common, const SimFeatureRange& pids,
               const SimFeatureRange* auxOutputs, const SimFeatureRange* oscillators);

    void setWiring(SimPidWiring wiring) { wiring_ = std::move(wiring); }

    std::string name() const override { return "pids"; }
    bool covers(uint32_t address) const override;
    void write(SimAreaContext& ctx, uint32_t address, std::span<const uint8_t> data) override;
    void read(SimAreaContext& ctx, uint32_t address, std::span<uint8_t> out) override;
    void tick(SimAreaContext& ctx) override;
    void attached(SimAreaContext& ctx) override { powerOn(ctx); }
    void imageStarted(SimAreaContext& ctx) override { powerOn(ctx); }

    // Writes of the update register seen since power-on.
    uint32_t updates() const { return updates_; }
    // PID p's output (CENTER + SHIFT) at its last update; 0 for one that never ran.
    double output(uint32_t pid) const;

  private:
    // A demodulator a controller reads, and what it read last.
    struct Tracked {
        uint32_t demod = 0;
        std::complex<double> reading = 0.0;
    };
    // A register a controller drives: its address and length (4, or 8 for a frequency word).
    struct Driven {
        uint32_t address = 0;
        uint32_t length = 4;
    };
    struct Controller {
        uint32_t control = 0;  // latched at the last update
        SimPidSettings settings;
        uint32_t setpointSelect = 0;
        SimPidLoopState loop;
        double seen = 0.0;  // the input after the lag
        double output = 0.0;
        std::vector<Tracked> tracked;  // the demodulators a demodulator input reads
        std::optional<uint64_t> pushedError, pushedShift, pushedOutput;
    };

    void powerOn(SimAreaContext& ctx);
    void latch(SimAreaContext& ctx);
    // (Re)starts the controller's view of its input from what the input shows now.
    void startInput(SimAreaContext& ctx, Controller& c);
    // The controller's input at the update at `at`, `dt` s after the one before.
    void advanceInput(SimAreaContext& ctx, Controller& c, std::chrono::steady_clock::time_point at,
                      double dt);
    // The time between updates the rate word gives.
    std::chrono::steady_clock::duration updatePeriod(const SimRegisterStore& store) const;
    // One update of every enabled controller at `at`; true when it changed what an output
    // gives out.
    bool update(SimAreaContext& ctx, std::chrono::steady_clock::time_point at, double dt);
    double demodInput(uint32_t type, const std::vector<Tracked>& tracked) const;
    double source(SimAreaContext& ctx, uint32_t type, uint32_t channel) const;
    // Gives out `value` on the output; the register that now holds it, if the host has one.
    std::optional<Driven> drive(SimAreaContext& ctx, uint32_t type, uint32_t channel,
                                double value) const;
    // Stores `word` and sends it to the host when it differs from what was pushed last.
    void push(SimAreaContext& ctx, uint32_t address, uint32_t word,
              std::optional<uint64_t>& pushed) const;
    // Sends the driven register as it stands when it differs from what was pushed last; true
    // when it did.
    bool push(SimAreaContext& ctx, const Driven& driven, std::optional<uint64_t>& pushed) const;
    uint32_t block(uint32_t pid) const { return pids_.base + pid * pids_.stride; }

    SimFeatureRange common_;
    SimFeatureRange pids_;
    std::optional<SimFeatureRange> auxOutputs_;
    std::optional<SimFeatureRange> oscillators_;
    SimPidWiring wiring_;
    std::array<Controller, kSimPidCount> controllers_{};
    std::chrono::steady_clock::time_point last_{};
    uint32_t updates_ = 0;
    bool drove_ = false;  // the last update changed what an output gives out
};

}  // namespace trlab
