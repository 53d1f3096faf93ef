// The auxiliary outputs of a simulated instrument. Per output at base + n x stride: +0 the
// output code it gives out (0 to 65535 span -10 V to +10 V), +4 select word, +8 raw scale,
// +12 offset code (signed, low 24 bits, 32767 per 10 V). An output gives out its selected
// signal times its scale plus its offset, limited to +-10 V (sim_aux_output_model.h): in
// manual mode the offset alone (a PID driving the output in manual mode writes the code
// itself), otherwise a demodulator's X, Y, R or theta, a PLL's frequency shift or a PID's
// output, followed at every tick. The output code is the instrument's own: it is kept in the
// register store (a read gives it) and pushed to the host whenever it changes.
//
// Ownership: owned by its instrument (a copy may serve a loop cable as a reader).
// Lifetime: as long as its instrument.
// Thread-safety: under the instrument's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "sim/areas/sim_area.h"
#include "sim/models/sim_aux_output_model.h"
#include "sim/layout/sim_feature_layout.h"

namespace trlab {

class SimRegisterStore;

// The volts of an offset code and the output code of a voltage.
double simAuxOutOffsetVolts(uint32_t word);
uint32_t simAuxOutValueCode(double volts);
double simAuxOutCodeVolts(uint32_t code);

class SimAuxOutArea : public SimArea {
  public:
    explicit SimAuxOutArea(const SimFeatureRange& outputs);

    // The signal an output follows, in its own units (V rms, degrees, Hz, a PID's unit), and
    // the range of the input behind it (V; 1 where there is none).
    struct Followed {
        double value = 0.0;
        double inputRange = 1.0;
    };
    using Signal = std::function<Followed(const SimRegisterStore& store,
                                          const SimAuxOutSelection& selection,
                                          std::chrono::steady_clock::time_point now)>;
    // Without it a following output gives out its offset.
    void setSignal(Signal signal) { signal_ = std::move(signal); }

    std::string name() const override { return "auxouts"; }
    bool covers(uint32_t address) const override;
    void write(SimAreaContext& ctx, uint32_t address, std::span<const uint8_t> data) override;
    void read(SimAreaContext& ctx, uint32_t address, std::span<uint8_t> out) override;
    void tick(SimAreaContext& ctx) override;
    void attached(SimAreaContext& ctx) override { powerOn(ctx); }
    void imageStarted(SimAreaContext& ctx) override { powerOn(ctx); }

    // The voltage output n gives out (its output code).
    double volts(const SimRegisterStore& store, uint32_t output) const;
    // True while output n is in manual mode (a PID may drive it).
    bool manual(const SimRegisterStore& store, uint32_t output) const;

  private:
    void powerOn(SimAreaContext& ctx);
    // Sets output n's code from its settings (manual outputs only when `manualToo`) and pushes
    // it when it changed.
    void update(SimAreaContext& ctx, uint32_t n, bool manualToo);

    SimFeatureRange outputs_;
    Signal signal_;
    std::vector<uint32_t> pushed_;  // per output: the code the host was last sent
};

}  // namespace trlab
