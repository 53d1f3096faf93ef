// An impedance channel's records while a client changes its drive, through real processes:
// the simulated instrument drives R=1k (100 V/A, no amplifier) and the channel measures the
// current alone (MODE 1), where the impedance is the drive over the current. Whichever way the
// drive changes, no record reads the device under test more than 1 % wrong without a flag
// that doubts it: a record is reckoned with the drive the instrument had at its time, and
// flagged while the instrument may still be taking a new one.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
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

}  // namespace
}  // namespace trlab::e2e
