// The signal outputs of a simulated instrument: their registers at power-on (off, adder off,
// 1 V range, no offset, every mixer channel off at amplitude 0) and the output each one gives
// out as its registers set it. Per output n at the first range's base + n x stride: +0 on,
// +4 adder, +8 range code (0.01, 0.1, 1, 10 V), +12 offset (signed 16 bits per range); per
// mixer channel m at the second range's base + n x stride + 8m: the control word (bits 0-1
// enable state, on while 1 or 3; bit 2 square) and the amplitude (signed, 131071 per range).
// Channel m plays at the frequency of the oscillator demodulator m selects (oscillator m
// modulo the oscillator count beyond the demodulators' register blocks); a sideband channel
// of a modulator that is on plays at its carrier channel's frequency plus or minus that.
//
// Ownership: owned by its instrument (a copy may serve the input model as a reader).
// Lifetime: as long as its instrument.
// Thread-safety: under the instrument's lock.
#pragma once

#include <optional>

#include "sim/areas/sim_area.h"
#include "sim/areas/sim_modulator_registers.h"
#include "sim/models/sim_output_model.h"
#include "sim/layout/sim_feature_layout.h"

namespace trlab {

class SimRegisterStore;

class SimSigOutRegisters : public SimArea {
  public:
    SimSigOutRegisters(const SimFeatureRange& outputs, const SimFeatureRange& mixer,
                       const SimFeatureRange* demodSettings, const SimFeatureRange* oscillators);

    std::string name() const override { return "sigoutregisters"; }
    bool covers(uint32_t) const override { return false; }
    void write(SimAreaContext&, uint32_t, std::span<const uint8_t>) override {}
    void read(SimAreaContext&, uint32_t, std::span<uint8_t>) override {}
    void attached(SimAreaContext& ctx) override { powerOn(ctx); }
    void imageStarted(SimAreaContext& ctx) override { powerOn(ctx); }

    // Where the modulators' blocks are read; without them no channel is modulated.
    void setModulators(const SimModulatorRegisters& modulators) { modulators_ = modulators; }

    uint32_t outputCount() const { return outputs_.count; }
    // What output n gives out; an output the instrument does not have is off.
    SimSignalOutput output(const SimRegisterStore& store, uint32_t n) const;

  private:
    void powerOn(SimAreaContext& ctx) const;
    double channelFrequency(const SimRegisterStore& store, uint32_t channel) const;
    double ownFrequency(const SimRegisterStore& store, uint32_t channel) const;

    SimFeatureRange outputs_;
    SimFeatureRange mixer_;
    std::optional<SimFeatureRange> demodSettings_;
    std::optional<SimFeatureRange> oscillators_;
    std::optional<SimModulatorRegisters> modulators_;
};

}  // namespace trlab
