// The overload bits of an impedance channel's records through real processes: the simulated
// instrument's inputs clip at their ranges and report their extremes in the status push only
// when they change, and the server flags each record by the converter its current input reads
// when the record is taken.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "imps_session_fixture.h"

namespace trlab::e2e {
namespace {

using ImpsOverloadE2E = ImpsSessionE2E;

// The records of about a second of the instrument's time after the channel was enabled.
std::vector<ImpedanceSample> aSecondOfRecords(ImpedanceSampleReader& reader) {
    std::vector<ImpedanceSample> records;
    waitFor([&]() {
        reader.read(records, std::chrono::milliseconds(20));
        return !records.empty() && records.back().timeStamp - records.front().timeStamp >=
                                       210'000'000;
    });
    return records;
}

// Reads until no record comes for 0.3 s (the channel is off).
void drain(ImpedanceSampleReader& reader) {
    std::vector<ImpedanceSample> records;
    do {
        records.clear();
        reader.read(records, std::chrono::milliseconds(300));
    } while (!records.empty());
}

std::size_t withCurrentOverload(const std::vector<ImpedanceSample>& records) {
    std::size_t n = 0;
    for (const ImpedanceSample& r : records) {
        n += (r.flags & ImpedanceFlag::currentOverload) != 0 ? 1 : 0;
    }
    return n;
}

// As a lab meets it after impedance.py, which writes DEMODS/3/ADCSELECT (the voltage
// demodulator) back to 0, the converter of the current input: while the channel is off both
// demodulators read converter 0, and its extremes are reported as they change. Enabling the
// channel takes them as they stand then: a current input that clips all along (3 mA through
// 100 Ohm on the 1 mA range) is flagged in every record, and one that clipped while the channel
// last ran but no longer does (the device swapped, the drive at 5 mV) in none.
TEST_F(ImpsOverloadE2E, RecordsTakeTheExtremesOfTheCurrentInputsConverterAsEnablingFindsThem) {
    ASSERT_NO_FATAL_FAILURE(start("5107", {"--dut", "R=1k||C=100n"}));  // 100 V/A, no amplifier
    ASSERT_NO_FATAL_FAILURE(waitUntilChannelReady());
    ASSERT_NO_FATAL_FAILURE(subscribeBinary());
    const auto adc0Max = [&]() { return std::atoi(get("status/adc0max").c_str()); };

    // Converter 0 starts to clip while the voltage demodulator reads it and the channel is off.
    ASSERT_EQ(set("demods/3/adcselect", "0"), "0");
    set("oscs/0/freq", "1000");
    set("sigins/0/range", "0.1");
    set("sigouts/0/amplitudes/0", "0.3");
    ASSERT_EQ(set("sigouts/0/enables/0", "1"), "1");
    ASSERT_EQ(set("sigouts/0/on", "1"), "1");
    ASSERT_EQ(simControl(control_, "dut " + sim() + " R=100"), "OK\n");
    ASSERT_TRUE(waitFor([&]() { return adc0Max() == 127; })) << adc0Max();
    ASSERT_EQ(set("imps/0/auto/inputrange", "0"), "0");
    set("imps/0/current/range", "0.001");
    set("imps/0/freq", "1000");
    set("imps/0/demod/rate", "200");
    ASSERT_EQ(set("imps/0/enable", "1"), "1");
    std::vector<ImpedanceSample> records = aSecondOfRecords(*reader_);
    ASSERT_GE(records.size(), 100u);
    EXPECT_EQ(withCurrentOverload(records), records.size())
        << "records of a clipping current input without 0x20; |Z| reads "
        << std::abs(Complex(records.back().realZ, records.back().imagZ)) << " Ohm";
    EXPECT_EQ(get("status/flags/adcclip/0"), "1");

    // While the channel runs, the current input's extremes move and end clipped again; then
    // the channel is switched off, converter 0 is the voltage demodulator's again, and it stops
    // clipping.
    ASSERT_EQ(simControl(control_, "dut " + sim() + " R=1k||C=100n"), "OK\n");
    ASSERT_TRUE(waitFor([&]() { return adc0Max() < 120; })) << adc0Max();
    ASSERT_EQ(simControl(control_, "dut " + sim() + " R=100"), "OK\n");
    ASSERT_TRUE(waitFor([&]() { return adc0Max() == 127; })) << adc0Max();
    ASSERT_EQ(set("imps/0/enable", "0"), "0");
    ASSERT_EQ(set("demods/3/adcselect", "0"), "0");
    ASSERT_EQ(simControl(control_, "dut " + sim() + " R=1k||C=100n"), "OK\n");
    set("imps/0/output/amplitude", "0.005");
    set("sigouts/0/amplitudes/0", "0.005");
    ASSERT_TRUE(waitFor([&]() { return adc0Max() <= 2; })) << adc0Max();
    drain(*reader_);  // the records of the first run
    ASSERT_EQ(set("imps/0/enable", "1"), "1");
    records = aSecondOfRecords(*reader_);
    ASSERT_GE(records.size(), 100u);
    EXPECT_EQ(withCurrentOverload(records), 0u) << "of " << records.size() << " records";
    EXPECT_LE(adc0Max(), 2);
}

}  // namespace
}  // namespace trlab::e2e
