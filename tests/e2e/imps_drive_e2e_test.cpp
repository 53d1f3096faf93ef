// An impedance channel's records while a client changes its drive, through real processes:
// the simulated instrument drives R=1k (100 V/A, no amplifier) and the channel measures the
// current alone (MODE 1), where the impedance is the drive over the current. Whichever way the
// drive changes, no record reads the device under test more than 1 % wrong without a flag
// that doubts it: a record is reckoned with the drive the instrument had at its time, and
// flagged while the instrument may still be taking a new one.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "impedance_drive_changes.h"
#include "imps_session_fixture.h"

namespace trlab::e2e {
namespace {

class ImpsDriveE2E : public ImpsSessionE2E {
  protected:
    // Adds the records that arrive within `span` to `tally`.
    void collect(DriveChangeTally& tally, std::chrono::milliseconds span) {
        const auto end = Clock::now() + span;
        std::vector<ImpedanceSample> records;
        while (Clock::now() < end) {
            records.clear();
            reader_->read(records, std::chrono::milliseconds(20));
            for (const ImpedanceSample& s : records) {
                tally.add(s, Complex(1000.0, 0.0), 0.01);
            }
        }
    }
};

TEST_F(ImpsDriveE2E, NoRecordIsWrongUnflaggedWhicheverWayTheDriveChanges) {
    ASSERT_NO_FATAL_FAILURE(start("5208", {"--dut", "R=1k"}));
    ASSERT_NO_FATAL_FAILURE(waitUntilChannelReady());
    set("imps/0/freq", "1000");
    set("imps/0/demod/rate", "1800");  // 1.76 kSa/s
    ASSERT_EQ(set("imps/0/model", "0"), "0");
    ASSERT_EQ(set("imps/0/mode", "1"), "1");
    ASSERT_EQ(set("imps/0/enable", "1"), "1");
    ASSERT_NO_FATAL_FAILURE(subscribeBinary());
    for (const DriveWay way : kDriveWays) {
        SCOPED_TRACE(driveWayName(way));
        ASSERT_EQ(set("imps/0/enable", "1"), "1");
        ASSERT_FALSE(set("imps/0/output/range", "1").empty());
        ASSERT_FALSE(set("imps/0/output/amplitude", "0.3").empty());
        settled(Complex(1000.0, 0.0), 1000.0, 0.005, std::chrono::seconds(30), kImpedanceDoubts);
        // Enabling starts the input ranges again: the records come some time after it.
        const auto pause =
            std::chrono::milliseconds(way == DriveWay::kEnableAfterRange ? 2100 : 700);
        DriveChangeTally tally;
        for (int k = 0; k < 2; ++k) {
            for (const auto& [node, value] : driveWrites(way, k)) {
                ASSERT_FALSE(set(node, value).empty()) << node;
            }
            collect(tally, pause);
        }
        // The doubt ends once the instrument has taken the drive: on a busy machine that may
        // come after the pause, so the records are taken on until one is not doubted.
        const auto until = Clock::now() + std::chrono::seconds(10);
        while (tally.records == tally.doubted && Clock::now() < until) {
            collect(tally, std::chrono::milliseconds(100));
        }
        EXPECT_EQ(tally.wrong, 0u) << "of " << tally.records << " records, " << tally.driveFlagged
                                   << " flagged as the drive changed";
        EXPECT_GT(tally.records, tally.doubted);
    }
}

// After a 0 Hz bias episode, back at 1 kHz, a chain of drive changes 0.7 s apart, each a range
// write followed 30 ms later by an amplitude write (while the first still settles): the
// records are flagged only around each change, and none of the others reads 1 kOhm wrongly.
TEST_F(ImpsDriveE2E, RangeWritesAfterABiasEpisodeFlagFewRecordsAndNoneWrong) {
    ASSERT_NO_FATAL_FAILURE(start("5209", {"--dut", "R=1k"}));
    ASSERT_NO_FATAL_FAILURE(waitUntilChannelReady());
    set("imps/0/freq", "1000");
    set("imps/0/demod/rate", "1800");
    ASSERT_EQ(set("imps/0/model", "0"), "0");
    ASSERT_EQ(set("imps/0/mode", "1"), "1");
    ASSERT_EQ(set("imps/0/enable", "1"), "1");
    ASSERT_NO_FATAL_FAILURE(subscribeBinary());
    ASSERT_EQ(set("imps/0/application", "1"), "1");  // 0 Hz, the bias drives
    DriveChangeTally bias;
    for (const char* value : {"0.25", "0.025", "0.25"}) {
        ASSERT_FALSE(set("imps/0/bias/value", value).empty());
        collect(bias, std::chrono::milliseconds(700));
    }
    ASSERT_EQ(set("imps/0/application", "0"), "0");
    ASSERT_FALSE(set("imps/0/output/range", "1").empty());
    ASSERT_FALSE(set("imps/0/output/amplitude", "0.3").empty());
    settled(Complex(1000.0, 0.0), 1000.0, 0.005, std::chrono::seconds(30), kImpedanceDoubts);
    DriveChangeTally tally;
    for (int k = 0; k < 6; ++k) {
        ASSERT_FALSE(set("sigouts/0/range", k % 2 == 0 ? "0.1" : "1").empty());
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ASSERT_FALSE(set("sigouts/0/amplitudes/0", k % 2 == 0 ? "0.25" : "0.3").empty());
        collect(tally, std::chrono::milliseconds(700));
    }
    EXPECT_EQ(tally.wrong, 0u) << "of " << tally.records;
    // Each change is flagged while the current moves to its level (a few tens of records of
    // the about 1,200 between two changes), however late the instrument takes it.
    EXPECT_LT(tally.driveFlagged * 4, tally.records)
        << tally.driveFlagged << " of " << tally.records << " flagged";
}

// Both inputs on 1 kOhm || 100 nF: the ratio moves while the demodulators settle on a new
// drive, and those records are flagged; the others read the closed form.
TEST_F(ImpsDriveE2E, BothInputsOnAReactiveDeviceFlagTheSettlingAfterADriveChange) {
    ASSERT_NO_FATAL_FAILURE(start("5210", {"--dut", "R=1k||C=100n"}));
    ASSERT_NO_FATAL_FAILURE(waitUntilChannelReady());
    set("imps/0/freq", "1000");
    set("imps/0/demod/rate", "1800");
    ASSERT_EQ(set("imps/0/model", "0"), "0");
    ASSERT_EQ(set("imps/0/mode", "0"), "0");
    ASSERT_EQ(set("imps/0/enable", "1"), "1");
    ASSERT_NO_FATAL_FAILURE(subscribeBinary());
    ASSERT_FALSE(set("imps/0/output/range", "1").empty());
    ASSERT_FALSE(set("imps/0/output/amplitude", "0.3").empty());
    const double wrc = 2 * 3.141592653589793 * 1000.0 * 1000.0 * 100e-9;
    const Complex want = 1000.0 / Complex(1.0, wrc);  // 846.7 Ohm at -32.1 deg
    settled(want, 1000.0, 0.005, std::chrono::seconds(30), kImpedanceDoubts);
    DriveChangeTally tally;
    for (int k = 0; k < 4; ++k) {
        ASSERT_FALSE(set("imps/0/output/range", k % 2 == 0 ? "0.1" : "1").empty());
        const auto end = Clock::now() + std::chrono::milliseconds(700);
        std::vector<ImpedanceSample> records;
        while (Clock::now() < end) {
            records.clear();
            reader_->read(records, std::chrono::milliseconds(20));
            for (const ImpedanceSample& s : records) {
                tally.add(s, want, 0.01);
            }
        }
    }
    EXPECT_EQ(tally.wrong, 0u) << "of " << tally.records << ", " << tally.driveFlagged
                               << " flagged as the drive changed";
    EXPECT_GT(tally.records, tally.doubted);
}

}  // namespace
}  // namespace trlab::e2e
