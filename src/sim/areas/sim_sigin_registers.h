// The signal inputs' setting registers at power-on, kept in the plain register store (writes
// are kept and read back). Per input at base + n x stride: +0 range word (1.2 V, DC-coupled;
// see sim_sigin_tables.h), +4 coupling 0 (DC), +8 termination 0 (high impedance),
// +12 single-ended mode 1. Filled when the instrument powers on and when its image starts.
//
// The input model takes each input's range from the store with SimSigInRangeAt and limits
// the modelled voltage to it with simClipToRange.
//
// Ownership: owned by its instrument (a copy may serve the demodulator model as a reader).
// Lifetime: as long as its instrument.
// Thread-safety: under the instrument's lock.
#pragma once

#include "sim/areas/sim_area.h"
#include "sim/layout/sim_feature_layout.h"

namespace trlab {

class SimRegisterStore;

class SimSigInRegisters : public SimArea {
  public:
    SimSigInRegisters(const SimFeatureRange& inputs, uint8_t hardwareRevision);

    std::string name() const override { return "siginregisters"; }
    bool covers(uint32_t) const override { return false; }
    void write(SimAreaContext&, uint32_t, std::span<const uint8_t>) override {}
    void read(SimAreaContext&, uint32_t, std::span<uint8_t>) override {}
    void attached(SimAreaContext& ctx) override { powerOn(ctx); }
    void imageStarted(SimAreaContext& ctx) override { powerOn(ctx); }

    // The range in volts input n is set to.
    double rangeAt(const SimRegisterStore& store, uint32_t input) const;
    // Whether input n is AC-coupled (its coupling word is not 0).
    bool acCoupled(const SimRegisterStore& store, uint32_t input) const;

  private:
    void powerOn(SimAreaContext& ctx) const;

    SimFeatureRange inputs_;
    uint8_t revision_;
};

}  // namespace trlab
