// The PLLs' registers of a simulated instrument and their error stream. The registers live in
// the plain register store (writes are kept and read back); this area covers no address,
// fills the store at power on and whenever its image starts afresh, and while a PLL is
// enabled (its ENABLE word is not 0) delivers the PLL's phase error
// (sim/models/sim_pll_model.h) at every tick, kept in the store as well.
//
// PLL block (offsets from base + n x stride): 0 ADCSELECT, 4 FREQCENTER (64-bit frequency
// word), 12 FREQRANGE (64-bit), 20 ENABLE, 24 ERROR (18 bits), 28 AUTOCENTER, 32 AUTOPID and
// 36 AUTOTIMECONSTANT (1 = off), 40 TIMECONSTANT (filter register), 44 P, 48 I, 52 D,
// 56 FREQDELTA (64-bit), 64 ADCTHRESHOLD (13 bits), 68 AUXAVG (exponent), 72 SETPOINT.
// Versions 2 and 3 have the whole block; other versions only ADCSELECT, FREQCENTER, ENABLE,
// ERROR and ADCTHRESHOLD.
//
// Ownership: owned by its instrument. Thread-safety: under the instrument's lock.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "sim_area.h"
#include "sim/models/sim_pll_model.h"
#include "sim/sim_feature_layout.h"

namespace trlab {

// Register offsets in a PLL's block.
enum SimPllRegister : uint32_t {
    kSimPllADCSelect = 0,
    kSimPllFreqCenter = 4,
    kSimPllFreqRange = 12,
    kSimPllEnable = 20,
    kSimPllError = 24,
    kSimPllAutoCenter = 28,
    kSimPllAutoPID = 32,
    kSimPllAutoTimeConstant = 36,
    kSimPllTimeConstant = 40,
    kSimPllP = 44,
    kSimPllI = 48,
    kSimPllD = 52,
    kSimPllFreqDelta = 56,
    kSimPllADCThreshold = 64,
    kSimPllAuxAvg = 68,
    kSimPllSetpoint = 72,
};

// Power-on words.
inline constexpr uint64_t kSimPllFreqCenterWord = 1340357031956ull;  // 1 MHz
inline constexpr uint64_t kSimPllFreqRangeWord = 670178515978ull;    // 1 MHz
inline constexpr uint32_t kSimPllTimeConstantWord = 0x20002;         // about 71 ms
inline constexpr uint32_t kSimPllThresholdWord = 100;
inline constexpr uint32_t kSimPllAuxAvgWord = 3;  // averages 8

class SimPllRegisters : public SimArea {
  public:
    // `plls` may be null when the layout lacks the PLLS record.
    SimPllRegisters(const SimFeatureRange* plls, uint16_t version, SimPllLoop loop = {});

    std::string name() const override { return "pllregisters"; }
    bool covers(uint32_t) const override { return false; }
    void write(SimAreaContext&, uint32_t, std::span<const uint8_t>) override {}
    void read(SimAreaContext&, uint32_t, std::span<uint8_t>) override {}
    void tick(SimAreaContext& ctx) override;
    void attached(SimAreaContext& ctx) override { powerOn(ctx); }
    void imageStarted(SimAreaContext& ctx) override { powerOn(ctx); }

  private:
    void powerOn(SimAreaContext& ctx);
    uint32_t blockOf(uint32_t pll) const { return plls_.base + pll * plls_.stride; }

    bool hasPlls_ = false;
    bool full_ = false;
    SimFeatureRange plls_;
    SimPllLoop loop_;
    // Per PLL: when it was seen switched on (empty while off), and deliveries since.
    std::vector<std::optional<std::chrono::steady_clock::time_point>> onSince_;
    std::vector<uint64_t> samples_;
};

}  // namespace trlab
