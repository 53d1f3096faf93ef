// The auxiliary outputs' physics: the select word's meaning, the raw scale in volts per unit
// of the signal followed, and the output's limits.
#include "sim/models/sim_aux_output_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace trlab {
namespace {

using Kind = SimAuxOutSelection::Kind;

// In these cases a clear top bit makes the low digit pick a demodulator signal (0 to 3) or, from 4
// up, a PLL, with the next digit naming the demodulator: 0x32 is signal 2 of demodulator 3. With
// the top bit set, 0 is manual and n is PID n - 1.
TEST(SimAuxOutputModel, SelectWordNamesTheSignal) {
    struct Case {
        uint32_t word;
        Kind kind;
        uint32_t signal, demod;
    };
    const Case cases[] = {
        {0x80000000u, Kind::kManual, 0, 0},      {0x00000000u, Kind::kDemodulator, 0, 0},
        {0x00000032u, Kind::kDemodulator, 2, 3}, {0x00000073u, Kind::kDemodulator, 3, 7},
        {0x00000005u, Kind::kPll, 1, 0},         {0x80000001u, Kind::kPid, 0, 0},
        {0x80000004u, Kind::kPid, 3, 0},
    };
    for (const Case& c : cases) {
        const SimAuxOutSelection s = SimDecodeAuxOutSelect(c.word);
        EXPECT_EQ(s.kind, c.kind) << std::hex << c.word;
        EXPECT_EQ(s.signal, c.signal) << std::hex << c.word;
        EXPECT_EQ(s.demod, c.demod) << std::hex << c.word;
    }
}

TEST(SimAuxOutputModel, RawScaleInVoltsPerSignalUnit) {
    const auto select = [](uint32_t word) { return SimDecodeAuxOutSelect(word); };
    struct Case {
        const char* what;
        int32_t raw;
        uint32_t word;
        double range;
        double scale;
    };
    // Manual and PID rows divide raw by 128, so 320 gives 2.5. X, Y and R also divide by the
    // range: 570 / 0.2 = 2850. A range of 0 must give scale 0, not infinity.
    const Case cases[] = {
        {"manual", 128, 0x80000000u, 1.0, 1.0},
        {"a PID", 320, 0x80000002u, 1.0, 2.5},
        {"theta", 4608, 3, 1.0, 1.0},
        // X on a full scale of 1 V: 16384 raw is 570 V per V; a fifth of the range, five times.
        {"X", 16384, 0, 1.0, 570.0},
        {"Y on 0.2 V", 16384, 1, 0.2, 2850.0},
        {"R", 16384, 2, 1.0, 570.0 * 1.164435345505209},
        {"PLL", 1344082031, 4, 1.0, 1.0},
        {"X without a range", 16384, 0, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        // The relative part allows 2.85 on 2850; the small constant keeps a tolerance where the
        // expected scale is 0.
        EXPECT_NEAR(SimAuxOutScale(c.raw, select(c.word), c.range), c.scale, 1e-3 * c.scale + 1e-9)
            << c.what;
    }
}

TEST(SimAuxOutputModel, OutputIsScaledSignalPlusOffsetWithinTenVolts) {
    struct Case {
        double signal, scale, offset, volts;
    };
    // -3 x 5 = -15 is held at -10. A product that is not finite counts as 0 instead of going to a
    // limit, so an infinite scale leaves just the offset, 0.5.
    const Case cases[] = {
        {0.5, 2.0, 0.25, 1.25},          {-3.0, 5.0, 0.0, -10.0},
        {3.0, 5.0, 0.0, 10.0},           {0.0, 1e300, 1.0, 1.0},
        {std::nan(""), 1.0, -2.0, -2.0}, {1.0, std::numeric_limits<double>::infinity(), 0.5, 0.5}};
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(SimAuxOutVolts(c.signal, c.scale, c.offset), c.volts)
            << c.signal << " x " << c.scale << " + " << c.offset;
    }
}

}  // namespace
}  // namespace trlab
