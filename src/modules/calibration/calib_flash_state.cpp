/*
 * Drives the flash sequence by at most one transition per call. step() decides from the current
 * state, the busy flag and the two length flags, changes state only through switchTo(), which logs
 * the move, and returns the action the caller has to carry out. The length flags are only read
 * here, so they have to be set and cleared between calls.
 */
#include "modules/calibration/calib_flash_state.h"

#include "foundations/log_summary.h"

namespace trlab {

std::string flashStateToString(std::int32_t state) {
    switch (state) {
        case FLASH_STATE_WAIT_INIT:
            return "FLASH_STATE_WAIT_INIT";
        case FLASH_STATE_IDLE:
            return "FLASH_STATE_IDLE";
        case FLASH_STATE_BUSY_WRITE:
            return "FLASH_STATE_BUSY_WRITE";
        case FLASH_STATE_BUSY_VECTOR_WRITE:
            return "FLASH_STATE_BUSY_VECTOR_WRITE";
        default:
            return "unknown";
    }
}

void CalibFlashState::switchTo(std::int32_t newState) {
    QX_LOG_SUMMED(LogSummaryKind::ImpedanceCalibration)
        << "FlashState switching from " << flashStateToString(state) << " to "
        << flashStateToString(newState);
    state = newState;
}

std::int32_t CalibFlashState::step() {
    const bool lengthPending = internalLengthPending || userLengthPending;
    switch (state) {
        case FLASH_STATE_WAIT_INIT:
            if (busy) {
                return FLASH_ACTION_NONE;
            }
            switchTo(FLASH_STATE_IDLE);
            return FLASH_ACTION_READ_FLASH;
        case FLASH_STATE_IDLE:
            if (lengthPending) {
                switchTo(FLASH_STATE_BUSY_VECTOR_WRITE);
            }
            return FLASH_ACTION_NONE;
        case FLASH_STATE_BUSY_VECTOR_WRITE:
            // Both buffers must be acknowledged: one flag still set holds the write back.
            if (lengthPending) {
                return FLASH_ACTION_NONE;
            }
            // The flag still holds a report from before this write. Left false, it would make the
            // next step leave FLASH_STATE_BUSY_WRITE and return FLASH_ACTION_WRITE_FINISHED before
            // the device had reported anything about the write.
            busy = true;
            switchTo(FLASH_STATE_BUSY_WRITE);
            return FLASH_ACTION_START_WRITE;
        case FLASH_STATE_BUSY_WRITE:
            if (busy) {
                return FLASH_ACTION_NONE;
            }
            switchTo(FLASH_STATE_IDLE);
            return FLASH_ACTION_WRITE_FINISHED;
        default:
            QX_LOG_SUMMED(LogSummaryKind::ModuleFailed)
                << "Unknown flash state, resetting to idle.";
            switchTo(FLASH_STATE_IDLE);
            return FLASH_ACTION_NONE;
    }
}

}  // namespace trlab
