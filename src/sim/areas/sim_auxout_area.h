// The auxiliary outputs of a simulated instrument. Per output at base + n x stride: +0 the
// output code it gives out (0 to 65535 span -10 V to +10 V), +4 select word, +8 raw scale,
// +12 offset code (signed, low 24 bits, 32767 per 10 V). The instrument has no signal to give
// out, so every output gives out its offset, limited to +-10 V; the output code follows each
// write of the host and reads back from the register store.
//
// Ownership: owned by its instrument (a copy may serve a loop cable as a reader).
// Lifetime: as long as its instrument.
// Thread-safety: under the instrument's lock.
#pragma once

#include "sim/areas/sim_area.h"
#include "sim/sim_feature_layout.h"

namespace trlab {

class SimRegisterStore;

// The volts of an offset code and the output code of a voltage.
double simAuxOutOffsetVolts(uint32_t word);
uint32_t simAuxOutValueCode(double volts);

class SimAuxOutArea : public SimArea {
  public:
    explicit SimAuxOutArea(const SimFeatureRange& outputs);

    std::string name() const override { return "auxouts"; }
    bool covers(uint32_t address) const override;
    void write(SimAreaContext& ctx, uint32_t address, std::span<const uint8_t> data) override;
    void read(SimAreaContext& ctx, uint32_t address, std::span<uint8_t> out) override;
    void attached(SimAreaContext& ctx) override { powerOn(ctx); }
    void imageStarted(SimAreaContext& ctx) override { powerOn(ctx); }

    // The voltage output n gives out.
    double volts(const SimRegisterStore& store, uint32_t output) const;

  private:
    void powerOn(SimAreaContext& ctx) const;

    SimFeatureRange outputs_;
};

}  // namespace trlab
