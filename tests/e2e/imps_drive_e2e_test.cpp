// An impedance channel's records while a client changes its drive, through real processes:
// the simulated instrument drives R=1k (100 V/A, no amplifier) and the channel measures the
// current alone (MODE 1), where the impedance is the drive over the current. Whichever way the
// drive changes, no record reads the device under test more than 1 % wrong without a flag
// that doubts it: a record is reckoned with the drive the instrument had at its time, and
// flagged while the instrument may still be taking a new one.
#include <gtest/gtest.h>

#include <chrono>
#include <complex>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "impedance_drive_changes.h"
#include "imps_session_fixture.h"
#include "status_time_clock.h"

namespace trlab::e2e {
namespace {

class ImpsDriveE2E : public ImpsSessionE2E {
  protected:
    // Adds the records that arrive within `span` to `tally`.
    void collect(DriveChangeTally& tally, std::chrono::milliseconds span) {
        for (const ImpedanceSample& s : take(span)) {
            tally.add(s, Complex(1000.0, 0.0), 0.01);
        }
    }
    // The records that arrive within `span`.
    std::vector<ImpedanceSample> take(std::chrono::milliseconds span) {
        const auto end = Clock::now() + span;
        std::vector<ImpedanceSample> records;
        while (Clock::now() < end) {
            reader_->read(records, std::chrono::milliseconds(20));
        }
        return records;
    }
    // Sets the channel up in `mode` at `freq` Hz, 1.76 kSa/s, model "R parallel C", enabled,
    // with a binary subscriber.
    void startChannelIn(const std::string& serial, const std::string& dut, const char* mode,
                        const char* freq) {
        ASSERT_NO_FATAL_FAILURE(start(serial, {"--dut", dut}));
        ASSERT_NO_FATAL_FAILURE(waitUntilChannelReady());
        set("imps/0/freq", freq);
        set("imps/0/demod/rate", "1800");
        ASSERT_EQ(set("imps/0/model", "0"), "0");
        ASSERT_EQ(set("imps/0/mode", mode), mode);
        ASSERT_EQ(set("imps/0/enable", "1"), "1");
        ASSERT_NO_FATAL_FAILURE(subscribeBinary());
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

// A slow filter: at 2 Hz the channel's own bandwidth control (AUTO/BW 1) chooses a time
// constant of 0.156 s at order 8, which settles on a tenfold step for seconds. The current
// stands near the old drive's level for a while after each change; whatever it shows, no
// change leaves more than 2 % of its records more than 10 % off without a flag.
TEST_F(ImpsDriveE2E, ASlowFilterIsFlaggedForAsLongAsItSettles) {
    ASSERT_NO_FATAL_FAILURE(startChannelIn("5211", "R=1k", "1", "2"));
    ASSERT_EQ(set("imps/0/auto/bw", "1"), "1");
    ASSERT_FALSE(set("imps/0/output/range", "1").empty());
    ASSERT_FALSE(set("imps/0/output/amplitude", "0.3").empty());
    settled(Complex(1000.0, 0.0), 2.0, 0.005, std::chrono::seconds(40), kImpedanceDoubts);
    for (const char* amplitude : {"0.03", "0.3"}) {
        SCOPED_TRACE(amplitude);
        ASSERT_FALSE(set("sigouts/0/amplitudes/0", amplitude).empty());
        std::uint64_t records = 0;
        std::uint64_t wrong = 0;
        for (const ImpedanceSample& s : take(std::chrono::milliseconds(4500))) {
            ++records;
            const bool off = !(std::abs(Complex(s.realZ, s.imagZ) - 1000.0) <= 100.0);
            wrong += off && (s.flags & kImpedanceDoubts) == 0 ? 1 : 0;
        }
        EXPECT_GT(records, 5000u);
        EXPECT_LE(wrong * 50, records) << wrong << " of " << records << " records wrong";
    }
}

// Constant-current work across a multiplexer: the drive goes down tenfold and the device under
// test is swapped for one a tenth of it at once (the simulator's control), so that the current
// stays where it was, and back. The records stamped later than 0.2 s after the write's echo
// (the instrument's time then, as a client's STATUS/TIME updates tell it) count. The old drive is no candidate once the instrument has taken the
// write: the records after it are flagged or read the new device, beyond the few of the
// device's own step (the simulator switches it within a record, and the filter takes a dozen
// to follow). Whichever way the drive changes.
TEST_F(ImpsDriveE2E, ADriveChangeThatKeepsTheCurrentIsTakenAtTheLatest) {
    ASSERT_NO_FATAL_FAILURE(startChannelIn("5212", "R=1k", "1", "1000"));
    const int status = connectWhenListening(port_, *server_);
    ASSERT_GE(status, 0);
    StatusTimeClock clock(status, dev());
    struct Way {
        const char* node;
        const char* low;
        const char* high;
    };
    for (const Way way :
         {Way{"sigouts/0/amplitudes/0", "0.03", "0.3"},
          Way{"imps/0/output/amplitude", "0.03", "0.3"}, Way{"sigouts/0/range", "0.1", "1"},
          Way{"imps/0/output/range", "0.1", "1"}}) {
        SCOPED_TRACE(way.node);
        ASSERT_FALSE(set("imps/0/output/range", "1").empty());
        ASSERT_FALSE(set("imps/0/output/amplitude", "0.3").empty());
        settled(Complex(1000.0, 0.0), 1000.0, 0.005, std::chrono::seconds(30), kImpedanceDoubts);
        for (const bool down : {true, false}) {
            std::vector<ImpedanceSample> records = take(std::chrono::milliseconds(100));
            ASSERT_FALSE(set(way.node, down ? way.low : way.high).empty());
            // The instrument's time at the echo, as the status updates tell it: a bound below.
            const std::uint64_t echo = clock.ticksAt(StatusTimeClock::hostNs());
            ASSERT_NE(echo, 0u);
            ASSERT_NE(simControl(control_, "dut " + sim() + (down ? " R=100" : " R=1k")).find("OK"),
                      std::string::npos);
            const std::vector<ImpedanceSample> after = take(std::chrono::milliseconds(1500));
            records.insert(records.end(), after.begin(), after.end());
            const double want = down ? 100.0 : 1000.0;
            std::uint64_t late = 0;
            std::uint64_t wrong = 0;
            for (const ImpedanceSample& s : records) {
                if (s.timeStamp <= echo + kDeviceClockHz / 5) {
                    continue;
                }
                ++late;
                const double z = std::abs(Complex(s.realZ, s.imagZ));
                const bool off = !(std::abs(z - want) <= 0.01 * want);
                wrong += off && (s.flags & kImpedanceDoubts) == 0 ? 1 : 0;
            }
            EXPECT_GT(late, 500u) << (down ? "down" : "up");
            EXPECT_LE(wrong, 14u) << (down ? "down" : "up") << ": of " << late << " records";
        }
    }
    ::close(status);
}

// A change and its revert pending together: the drive goes down tenfold and back up 40 ms
// later, both written before the instrument's value update of the first can have come, so
// that the instrument runs the low drive for a few dozen records between two writes the server
// has not yet seen it take. Whatever the current showed meanwhile, no record is computed with
// a drive the instrument did not have at its time without a flag, through the amplitude and
// the range alike.
TEST_F(ImpsDriveE2E, AChangeAndItsRevertPendingTogetherLeaveNoRecordWrong) {
    ASSERT_NO_FATAL_FAILURE(startChannelIn("5214", "R=1k", "1", "1000"));
    ASSERT_FALSE(set("imps/0/output/range", "1").empty());
    ASSERT_FALSE(set("imps/0/output/amplitude", "0.3").empty());
    settled(Complex(1000.0, 0.0), 1000.0, 0.005, std::chrono::seconds(30), kImpedanceDoubts);
    struct Way {
        const char* node;
        const char* low;
        const char* high;
    };
    for (const Way way : {Way{"sigouts/0/amplitudes/0", "0.03", "0.3"},
                          Way{"sigouts/0/range", "0.1", "1"}}) {
        SCOPED_TRACE(way.node);
        DriveChangeTally tally;
        for (int episode = 0; episode < 4; ++episode) {
            ASSERT_FALSE(set(way.node, way.low).empty());
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            ASSERT_FALSE(set(way.node, way.high).empty());
            collect(tally, std::chrono::milliseconds(700));
        }
        EXPECT_GT(tally.records, 4000u);
        EXPECT_EQ(tally.wrong, 0u) << "of " << tally.records << " records, "
                                   << tally.driveFlagged << " flagged";
    }
}

// Bias writes at 0 Hz, 0.7 s apart, in MODE 0, 1, 0 and 1 in turn: in each run the flag lets
// go between the changes, whatever mode the channel ran before, and no record is wrong.
TEST_F(ImpsDriveE2E, BiasWritesAfterAChangeOfModeFlagFewRecords) {
    ASSERT_NO_FATAL_FAILURE(startChannelIn("5213", "R=1k", "0", "1000"));
    ASSERT_EQ(set("imps/0/application", "1"), "1");  // 0 Hz, the bias drives
    for (const char* mode : {"0", "1", "0", "1"}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(set("imps/0/mode", mode), mode);
        ASSERT_FALSE(set("imps/0/bias/value", "0.25").empty());
        settled(Complex(1000.0, 0.0), 0.0, 0.005, std::chrono::seconds(30), kImpedanceDoubts);
        DriveChangeTally tally;
        for (const char* value : {"0.025", "0.25", "0.025", "0.25"}) {
            ASSERT_FALSE(set("imps/0/bias/value", value).empty());
            collect(tally, std::chrono::milliseconds(700));
        }
        EXPECT_EQ(tally.wrong, 0u) << "of " << tally.records;
        EXPECT_LE(tally.driveFlagged * 10, tally.records)
            << tally.driveFlagged << " of " << tally.records << " flagged";
    }
}

}  // namespace
}  // namespace trlab::e2e
