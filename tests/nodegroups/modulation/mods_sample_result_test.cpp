// Modulation results: the FM index read back from the Bessel table, the AM and FM
// combinations of a carrier and two sidebands, and the collection of a modulator's three
// demodulator samples into its SAMPLE stream.
#include "nodegroups/modulation/mods_sample_result.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>

#include "device/bringup/group_roots.h"
#include "modules/handlers/mod_bessel_table.h"
#include "nodegroups/group_fixture.h"
#include "nodegroups/modulation/mods.h"

namespace trlab::testing {
namespace {

QXDemodSample at(double x, double y, double frequency = 0.0) {
    QXDemodSample s{};
    s.x = x;
    s.y = y;
    s.frequency = frequency;
    return s;
}

TEST(ModsFmIndex, ReadsTheIndexBackFromTheBesselRatio) {
    const ModsBesselTable& table = modsBesselTable();
    EXPECT_EQ(table.ratio[0], 0.0);
    EXPECT_EQ(table.indexGrid[1023], 2.4);
    struct Case {
        double ratio;
        double index;
        double tolerance;
    };
    const Case cases[] = {
        {0.0, 0.0, 0.0},
        {-1.0, 0.0, 0.0},
        {modsBesselRatio(0.1), 0.1, 1e-6},
        {modsBesselRatio(1.0), 1.0, 1e-5},
        {modsBesselRatio(2.0), 2.0, 1e-4},
        {table.ratio[1023], 2.4, 0.0},
        {1e6, 2.4, 0.0},
        {std::numeric_limits<double>::infinity(), 2.4, 0.0},
        // No ratio (the carrier has vanished, as it does at an index of about 2.4): the top of
        // the table, not "no modulation".
        {std::numeric_limits<double>::quiet_NaN(), 2.4, 0.0},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(modsFmIndexOfRatio(c.ratio), c.index, c.tolerance) << c.ratio;
    }
}

TEST(ModsCombine, AmAndFmFromCarrierAndSidebands) {
    // AM: each sideband carries half the index, in phase with the carrier (any carrier phase).
    const std::complex<double> turn = std::polar(1.0, 0.7);
    const std::complex<double> c = 0.2 * turn;
    const std::complex<double> s = 0.01 * turn;
    QXDemodSample latest = at(1, 2);
    latest.timeStamp = 99;
    latest.dioBits = 6;
    latest.trigger = 2;
    QXDemodSample result{};
    // The samples carry their demodulators' frequencies: carrier, carrier + and - modulation.
    ASSERT_TRUE(modsCombineSamples(1, at(c.real(), c.imag(), 1e5),
                                   at(s.real(), s.imag(), 1e5 + 1000.0),
                                   at(s.real(), s.imag(), 1e5 - 1000.0), latest, result));
    EXPECT_NEAR(result.x, 0.1, 1e-12);
    EXPECT_NEAR(result.y, 0.02, 1e-12);
    EXPECT_EQ(result.timeStamp, 99u);
    EXPECT_EQ(result.frequency, 1000.0);
    EXPECT_EQ(result.dioBits, 6u);
    // FM: sidebands of opposite sign at J1/J0 of the carrier; x is index x modulation frequency.
    const double ratio = modsBesselRatio(0.5);
    ASSERT_TRUE(modsCombineSamples(2, at(0.2, 0, 1e5), at(0.2 * ratio, 0, 1e5 + 1000.0),
                                   at(-0.2 * ratio, 0, 1e5 - 1000.0), latest, result));
    EXPECT_NEAR(result.x, 500.0, 0.05);
    EXPECT_EQ(result.frequency, 1000.0);
    EXPECT_NEAR(result.y, 0.0, 1e-15);
    // A zero carrier gives no number; another calculation mode gives no result.
    ASSERT_TRUE(modsCombineSamples(1, at(0, 0), at(1, 0), at(1, 0), latest, result));
    EXPECT_FALSE(std::isfinite(result.x));
    EXPECT_FALSE(modsCombineSamples(0, at(1, 0), at(1, 0), at(1, 0), latest, result));
}

class ModsCollectTest : public GroupFixture {
  protected:
    void SetUp() override {
        GroupFixture::SetUp();
        ASSERT_EQ(build<NodeDefs::KT5::Mods>(createModsEPs, {{0x6000, 2, 0x20}}, "MODS    "),
                  QX_SUCCESS);
        drainReplies(device);
        sample = DeviceStateEPNodesGet(device.deviceState->epNodes,
                                       device.deviceState->modSampleEPId[0]);
        ASSERT_TRUE(sample);
    }
    QXResult_enum enable(std::int64_t mode) {
        EXPECT_EQ(setInteger(device, "MODS/0/MODE", mode), QX_SUCCESS);
        return setInteger(device, "MODS/0/ENABLE", 1);
    }
    std::vector<QXDemodSample> drainStream() {
        std::vector<QXDemodSample> records;
        unsigned char* data = nullptr;
        unsigned length = 0;
        while (sample->stream->beginRead(&data, &length)) {
            for (unsigned a = 0; a + kDemodSampleSize <= length; a += kDemodSampleSize) {
                QXDemodSample s;
                std::memcpy(&s, data + a, sizeof s);
                records.push_back(s);
            }
            sample->stream->endRead();
            length = 0;
        }
        return records;
    }
    DeviceStateEPNodePtr sample;
};

TEST_F(ModsCollectTest, OneResultPerTripleInAnyOrder) {
    ASSERT_EQ(enable(0), QX_SUCCESS);
    // Off and manual modes compute nothing; modulator 1 is off.
    EXPECT_EQ(modsCollectDemodSample(device, 3, at(1, 0)), QX_SUCCESS);
    EXPECT_EQ(modsCollectDemodSample(device, 4, at(1, 0)), QX_SUCCESS);
    EXPECT_EQ(modsCollectDemodSample(device, 5, at(1, 0)), QX_SUCCESS);
    EXPECT_TRUE(drainStream().empty());

    EXPECT_EQ(modsCollectDemodSample(device, 2, at(0.01, 0)), QX_SUCCESS);
    // A second sample of a slot before the triple is complete replaces the first.
    EXPECT_EQ(modsCollectDemodSample(device, 1, at(0.5, 0)), QX_SUCCESS);
    EXPECT_EQ(modsCollectDemodSample(device, 1, at(0.01, 0, 1000.0)), QX_SUCCESS);
    EXPECT_TRUE(drainStream().empty());
    QXDemodSample carrier = at(0.2, 0);
    carrier.timeStamp = 1234;
    EXPECT_EQ(modsCollectDemodSample(device, 0, carrier), QX_SUCCESS);
    std::vector<QXDemodSample> results = drainStream();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_NEAR(results[0].x, 0.1, 1e-12);
    EXPECT_EQ(results[0].timeStamp, 1234u);
    EXPECT_EQ(results[0].frequency, 1000.0);
    // The result answers a get of SAMPLE; the slots are empty again.
    QXDemodSample held;
    std::memcpy(&held, sample->bytes.data(), sizeof held);
    EXPECT_EQ(held.x, results[0].x);
    for (std::uint32_t flag : {64u, 200u, 204u}) {
        EXPECT_EQ(readLE<std::uint32_t>(sample->bytes.data() + flag), 0u) << flag;
    }
    EXPECT_EQ(modsCollectDemodSample(device, 0, carrier), QX_SUCCESS);
    EXPECT_TRUE(drainStream().empty());

    // Disabled: nothing more is collected.
    ASSERT_EQ(setInteger(device, "MODS/0/ENABLE", 0), QX_SUCCESS);
    for (std::uint32_t d : {1u, 2u, 0u}) {
        EXPECT_EQ(modsCollectDemodSample(device, d, at(0.1, 0)), QX_SUCCESS);
    }
    EXPECT_TRUE(drainStream().empty());
}

TEST_F(ModsCollectTest, FmResultAndAFullStream) {
    ASSERT_EQ(enable(1), QX_SUCCESS);
    const double ratio = modsBesselRatio(0.1);
    auto triple = [&] {
        QXResult_enum last = QX_SUCCESS;
        for (std::uint32_t d : {0u, 1u, 2u}) {
            const QXDemodSample s = d == 0   ? at(0.1, 0)
                                    : d == 1 ? at(0.1 * ratio, 0, 2000.0)
                                             : at(-0.1 * ratio, 0);
            last = modsCollectDemodSample(device, d, s);
        }
        return last;
    };
    ASSERT_EQ(triple(), QX_SUCCESS);
    std::vector<QXDemodSample> results = drainStream();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_NEAR(results[0].x, 200.0, 0.01);
    // A full stream: 0x4003 and the slots wait.
    QXResult_enum result = QX_SUCCESS;
    // (The bound only keeps a fault from looping for ever: the 16 MiB stream fills first.)
    for (int i = 0; i < 10000000 && result == QX_SUCCESS; ++i) {
        result = triple();
    }
    EXPECT_EQ(result, QX_WARNING_NOT_HANDLED);
    EXPECT_EQ(readLE<std::uint32_t>(sample->bytes.data() + 64), 1u);
}

}  // namespace
}  // namespace trlab::testing
