/*
 * Plays the device for the flash state machine: the tests set the busy and pending flags by hand,
 * call step() and check the number it returns and the state it moves to. One test takes single
 * transitions from a table, one follows a store from start-up to its end, and one starts from an
 * unknown state. The result is 0 except where initialisation ends, the write starts or the write
 * ends, which give 1, 2 and 3.
 */
#include "modules/calibration/calib_flash_state.h"

#include <gtest/gtest.h>

#include "modules/module_log.h"

namespace trlab {
namespace {

// The first four fields are set before a single step, the last three are what it must leave. The
// pending flags are expected to stay as they were set.
struct FlashStep {
    std::int32_t state;
    bool busy;
    bool internalPending;
    bool userPending;
    std::int32_t result;
    std::int32_t nextState;
    bool nextBusy;
};

TEST(CalibFlashState, StepTable) {
    // The vector write moves on only when both lengths are clear, and that step sets busy itself:
    // were busy left false, the next step would take the write for finished. A length pending when
    // the write ends does not hold up the return to idle. The unknown states 4 and -1 fall back to
    // idle with busy as it was.
    const FlashStep table[] = {
        {FLASH_STATE_WAIT_INIT, true, false, false, 0, FLASH_STATE_WAIT_INIT, true},
        {FLASH_STATE_WAIT_INIT, true, true, true, 0, FLASH_STATE_WAIT_INIT, true},
        {FLASH_STATE_WAIT_INIT, false, false, false, 1, FLASH_STATE_IDLE, false},
        {FLASH_STATE_IDLE, false, false, false, 0, FLASH_STATE_IDLE, false},
        {FLASH_STATE_IDLE, true, false, false, 0, FLASH_STATE_IDLE, true},
        {FLASH_STATE_IDLE, false, true, false, 0, FLASH_STATE_BUSY_VECTOR_WRITE, false},
        {FLASH_STATE_IDLE, false, false, true, 0, FLASH_STATE_BUSY_VECTOR_WRITE, false},
        {FLASH_STATE_BUSY_VECTOR_WRITE, false, true, false, 0, FLASH_STATE_BUSY_VECTOR_WRITE, false},
        {FLASH_STATE_BUSY_VECTOR_WRITE, false, false, true, 0, FLASH_STATE_BUSY_VECTOR_WRITE, false},
        {FLASH_STATE_BUSY_VECTOR_WRITE, false, false, false, 2, FLASH_STATE_BUSY_WRITE, true},
        {FLASH_STATE_BUSY_WRITE, true, false, false, 0, FLASH_STATE_BUSY_WRITE, true},
        {FLASH_STATE_BUSY_WRITE, false, false, false, 3, FLASH_STATE_IDLE, false},
        {FLASH_STATE_BUSY_WRITE, false, true, false, 3, FLASH_STATE_IDLE, false},
        {4, false, false, false, 0, FLASH_STATE_IDLE, false},
        {-1, true, true, false, 0, FLASH_STATE_IDLE, true},
    };
    for (const FlashStep& row : table) {
        CalibFlashState flash;
        flash.state = row.state;
        flash.busy = row.busy;
        flash.internalLengthPending = row.internalPending;
        flash.userLengthPending = row.userPending;
        SCOPED_TRACE(::testing::Message() << "state " << row.state << " busy " << row.busy
                                          << " pending " << row.internalPending << row.userPending);
        EXPECT_EQ(flash.step(), row.result);
        EXPECT_EQ(flash.state, row.nextState);
        EXPECT_EQ(flash.busy, row.nextBusy);
        EXPECT_EQ(flash.internalLengthPending, row.internalPending) << "only the device clears it";
        EXPECT_EQ(flash.userLengthPending, row.userPending);
    }
}

TEST(CalibFlashState, AStoreFromStartUpToTheEndOfTheFlashWrite) {
    testing::ModuleLog log;
    CalibFlashState flash;
    // A new object starts in the wait for initialisation with busy set.
    EXPECT_EQ(flash.step(), 0);  // the device still initialises its flash
    flash.busy = false;
    EXPECT_EQ(flash.step(), 1);  // read both areas back
    EXPECT_EQ(flash.step(), 0);
    flash.internalLengthPending = flash.userLengthPending = true;  // a store request
    EXPECT_EQ(flash.step(), 0);
    flash.internalLengthPending = false;
    EXPECT_EQ(flash.step(), 0);
    flash.userLengthPending = false;
    EXPECT_EQ(flash.step(), 2);  // write the flash
    // Still 0 because the step before set busy, with no help from the test.
    EXPECT_EQ(flash.step(), 0);
    flash.busy = false;
    EXPECT_EQ(flash.step(), 3);
    EXPECT_EQ(flash.state, FLASH_STATE_IDLE);

    const auto lines = log.texts(logging::status);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "FlashState switching from FLASH_STATE_WAIT_INIT to FLASH_STATE_IDLE");
    EXPECT_EQ(flashStateToString(7), "unknown");
}

TEST(CalibFlashState, UnknownStateIsLoggedAndReset) {
    testing::ModuleLog log;
    CalibFlashState flash;
    flash.state = 9;
    EXPECT_EQ(flash.step(), 0);
    EXPECT_EQ(log.texts(logging::error),
              std::vector<std::string>{"Unknown flash state, resetting to idle."});
    // One step logs both the error and the change of state, exactly one line each.
    EXPECT_EQ(log.texts(logging::status),
              std::vector<std::string>{"FlashState switching from unknown to FLASH_STATE_IDLE"});
}

}  // namespace
}  // namespace trlab
