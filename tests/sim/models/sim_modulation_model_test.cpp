// The physics of modulation: the AM and FM spectra, the modulator block as the instrument
// reads it, and an instrument in process whose modulator 0 moves its sideband mixer channels
// and demodulators around the carrier, so that the demodulators measure the spectrum the
// mixer settings stand for.
#include "sim/models/sim_modulation_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>

#include "sim/areas/sim_demod_sample_area.h"
#include "sim/in_stream_decoder.h"
#include "sim/sim_standard_areas.h"

namespace trlab {
namespace {

using std::chrono::milliseconds;
using test::InBlock;

TEST(SimModulationSpectra, AmCarriesHalfTheDepthInEachSideband) {
    const auto lines = SimAmSpectrum(0.5, 1e6, 1e4, 0.4);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].frequency, 0.99e6);
    EXPECT_DOUBLE_EQ(lines[0].amplitude, 0.1);
    EXPECT_EQ(lines[1].frequency, 1e6);
    EXPECT_DOUBLE_EQ(lines[1].amplitude, 0.5);
    EXPECT_EQ(lines[2].frequency, 1.01e6);
    EXPECT_DOUBLE_EQ(lines[2].amplitude, 0.1);
}

TEST(SimModulationSpectra, FmLinesAreBesselAmplitudesThatKeepThePower) {
    for (double index : {0.1, 1.0, 2.4, -0.7}) {
        SCOPED_TRACE(index);
        const auto lines = SimFmSpectrum(2.0, 1e6, 1e3, index, 12);
        ASSERT_EQ(lines.size(), 25u);
        double power = 0.0;
        for (const auto& line : lines) {
            power += line.amplitude * line.amplitude;
        }
        // Frequency modulation moves power between the lines but adds none.
        EXPECT_NEAR(power, 4.0, 1e-12);
        const SimSpectralLine& carrier = lines[12];
        EXPECT_EQ(carrier.frequency, 1e6);
        EXPECT_NEAR(carrier.amplitude, 2.0 * std::cyl_bessel_j(0.0, std::fabs(index)), 1e-15);
        EXPECT_EQ(lines[13].frequency, 1e6 + 1e3);
        EXPECT_EQ(lines[11].frequency, 1e6 - 1e3);
        // The first lower line is in antiphase with the upper one; the second lines agree.
        EXPECT_DOUBLE_EQ(lines[11].amplitude, -lines[13].amplitude);
        EXPECT_DOUBLE_EQ(lines[10].amplitude, lines[14].amplitude);
        EXPECT_EQ(lines[13].amplitude > 0, index > 0);
    }
}

struct BlockCase {
    const char* name;
    std::uint32_t sideband0, sideband1, modeWord;
    bool on;
    double sideband0Frequency, sideband1Frequency;  // carrier at 1000 Hz, own 100 Hz
};

TEST(SimModulatorBlock, ModeWordSwitchesAndCodesPlaceTheSidebands) {
    const BlockCase cases[] = {
        {"never written", 0, 0, 0, false, 100, 100},
        {"off", 0, 0, 4, false, 100, 100},
        {"AM", 1, 2, 8, true, 1100, 900},
        {"FM", 1, 2, 12, true, 1100, 900},
        {"manual C - M and off", 2, 0, 40, true, 900, 100},
        {"manual C + M twice", 1, 1, 44, true, 1100, 1100},
        {"unknown mode word", 1, 2, 99, false, 100, 100},
        {"unknown sideband code", 3, 2, 16, true, 100, 900},
    };
    for (const BlockCase& c : cases) {
        SCOPED_TRACE(c.name);
        const SimModulatorMode mode = SimDecodeModulatorBlock(c.sideband0, c.sideband1, c.modeWord);
        EXPECT_EQ(mode.on, c.on);
        EXPECT_EQ(SimModulatedFrequency(mode, 0, 1000.0, 1000.0), 1000.0);
        EXPECT_EQ(SimModulatedFrequency(mode, 1, 1000.0, 100.0), c.sideband0Frequency);
        EXPECT_EQ(SimModulatedFrequency(mode, 2, 1000.0, 100.0), c.sideband1Frequency);
    }
}

// Output 0 loops to input 0; modulator 0's carrier channel and demodulator run on oscillator 0
// (1 MHz), its sidebands on oscillator 1 (10 kHz).
class SimModulatedInstrument : public ::testing::Test {
  protected:
    static constexpr double kFm = 1e4;
    static constexpr double kInputRange = 1.2;  // input 0's power-on range

    void SetUp() override {
        sim->tick(t0);
        received();
        const auto oscWord = static_cast<std::uint64_t>(std::llround(kFm / (210e6 / 0x1p48)));
        write(oscs.base + oscs.stride, static_cast<std::uint32_t>(oscWord));
        write(oscs.base + oscs.stride + 4, static_cast<std::uint32_t>(oscWord >> 32));
        for (std::uint32_t d = 0; d < 3; ++d) {
            write(demods.base + d * demods.stride + 16, d == 0 ? 0 : 1);
            write(demods.base + d * demods.stride + 12, 1000);  // stream
        }
        write(outputs.base + 8, 2);  // 1 V range
        write(outputs.base, 1);
    }
    void write(std::uint32_t address, std::uint32_t word) {
        std::vector<std::uint8_t> out;
        for (std::uint32_t v : {0x00005A47u, 4u | 1u, address, word}) {
            for (int i = 0; i < 4; ++i) {
                out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
            }
        }
        sim->outData(out);
    }
    std::vector<InBlock> received() {
        std::vector<test::InPacket> packets;
        for (const auto& t : sim->takeInTransfers()) {
            EXPECT_EQ(test::decodeTransfer(t, packets), "");
        }
        return test::joinBlocks(packets);
    }
    // Mixer channel c of output 0 on at `amplitude` of the range.
    void mixerChannel(std::uint32_t c, double amplitude) {
        const auto word = static_cast<std::int32_t>(std::lround(amplitude * 131071));
        write(mixer.base + 8 * c + 4, static_cast<std::uint32_t>(word));
        write(mixer.base + 8 * c, 1);
    }
    void modulatorBlock(std::uint32_t sideband0, std::uint32_t sideband1, std::uint32_t mode) {
        write(mods.base + 8, sideband0);
        write(mods.base + 12, sideband1);
        write(mods.base + 16, mode);
    }
    // The last X + jY of demodulators 0 to 2, in V peak at the input.
    std::array<std::complex<double>, 3> measure() {
        sim->tick(t0 + milliseconds(100));
        std::array<std::complex<double>, 3> z{};
        const SimFeatureRange samples = *layout.range(kSimFeatureDemods, 1);
        for (const InBlock& b : received()) {
            for (std::uint32_t d = 0; d < 3; ++d) {
                // Each demodulator has two sample ranges; its packets come to the first.
                if (b.address == samples.base + 2 * d * samples.stride) {
                    std::int64_t x = 0;
                    std::int64_t y = 0;
                    std::memcpy(&x, b.data.data() + 8, 8);
                    std::memcpy(&y, b.data.data() + 16, 8);
                    const double scale =
                        kInputRange * std::numbers::sqrt2 / (9223372036854775808.0 * 57.0 / 128.0);
                    z[d] = {static_cast<double>(x) * scale, static_cast<double>(y) * scale};
                }
            }
        }
        return z;
    }
    double reference(std::uint32_t demod) {
        double f = -1.0;
        sim->withArea("demod-samples", [&](SimArea& a, SimAreaContext& ctx) {
            f = static_cast<SimDemodSampleArea&>(a).setup(ctx.store(), demod).referenceFrequency;
        });
        return f;
    }

    const std::chrono::steady_clock::time_point t0 =
        std::chrono::steady_clock::now() + std::chrono::hours(1);
    std::shared_ptr<SimInstrument> sim = SimMakeInstrument({});
    SimFeatureLayout layout = SimFeatureLayout::make(SimFeatureProfile::kDefault);
    SimFeatureRange outputs = *layout.range(kSimFeatureSigOuts, 0);
    SimFeatureRange mixer = *layout.range(kSimFeatureSigOuts, 1);
    SimFeatureRange demods = *layout.range(kSimFeatureDemods, 0);
    SimFeatureRange oscs = *layout.range(kSimFeatureOscs, 0);
    SimFeatureRange mods = *layout.range(kSimFeatureMods, 0);
};

TEST_F(SimModulatedInstrument, AmSidebandsAppearWhereTheBlockPutsTheDemodulators) {
    const double carrier = 0.5;
    const double depth = 0.4;
    mixerChannel(0, carrier);
    mixerChannel(1, carrier * depth / 2);
    mixerChannel(2, carrier * depth / 2);
    EXPECT_NEAR(reference(1), kFm, 1e-6);
    modulatorBlock(1, 2, 8);
    EXPECT_NEAR(reference(1), 1e6 + kFm, 1e-6);
    EXPECT_NEAR(reference(2), 1e6 - kFm, 1e-6);

    const auto z = measure();
    const auto lines = SimAmSpectrum(carrier, 1e6, kFm, depth);
    EXPECT_NEAR(std::abs(z[0]), lines[1].amplitude, 1e-4);
    EXPECT_NEAR(std::abs(z[1]), lines[2].amplitude, 1e-4);
    EXPECT_NEAR(std::abs(z[2]), lines[0].amplitude, 1e-4);
}

TEST_F(SimModulatedInstrument, FmSidebandsGiveBackTheIndex) {
    const double index = 0.8;
    const double ratio = std::cyl_bessel_j(1.0, index) / std::cyl_bessel_j(0.0, index);
    const double carrier = 0.5;
    mixerChannel(0, carrier);
    mixerChannel(1, carrier * ratio);
    mixerChannel(2, -carrier * ratio);
    modulatorBlock(1, 2, 12);

    const auto z = measure();
    // The first three lines of FM with a carrier line of 0.5.
    const auto lines = SimFmSpectrum(carrier / std::cyl_bessel_j(0.0, index), 1e6, kFm, index, 1);
    EXPECT_NEAR(z[0].real(), lines[1].amplitude, 1e-4);
    EXPECT_NEAR(z[1].real(), lines[2].amplitude, 1e-4);
    EXPECT_NEAR(z[2].real(), lines[0].amplitude, 1e-4);
    // What the host computes from the three samples: J1 / J0 of the index.
    const double k = std::abs((z[1] / z[0] - std::conj(z[2] / z[0])) / 2.0);
    EXPECT_NEAR(k, ratio, 1e-3);
}

TEST_F(SimModulatedInstrument, OffBlockLeavesSidebandChannelsOnTheirOwnOscillator) {
    mixerChannel(0, 0.5);
    mixerChannel(1, 0.1);
    modulatorBlock(1, 2, 4);
    const auto z = measure();
    // Demodulator 1 sits at 10 kHz, where channel 1 plays as well.
    EXPECT_NEAR(reference(1), kFm, 1e-6);
    EXPECT_NEAR(std::abs(z[1]), 0.1, 1e-4);
}

}  // namespace
}  // namespace trlab
