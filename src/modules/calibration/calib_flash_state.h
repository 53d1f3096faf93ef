#pragma once
// The state machine that moves both calibration sets into a device's flash memory: it waits
// for the device to finish initialising its flash, then, after a store request, for the
// device to take both new buffers, then for the flash write to end. Used only by device
// families that keep their calibration in flash.
//
// Ownership: a value member of the impedance module.
// Lifetime: as long as the module.
// Thread-safety: none; it runs on the loop thread of the module's device.

#include <cstdint>
#include <string>

namespace trlab {

enum CalibFlashStateValue : std::int32_t {
    FLASH_STATE_WAIT_INIT = 0,
    FLASH_STATE_IDLE = 1,
    FLASH_STATE_BUSY_WRITE = 2,
    FLASH_STATE_BUSY_VECTOR_WRITE = 3,
};

// What the caller does after a step.
enum CalibFlashAction : std::int32_t {
    FLASH_ACTION_NONE = 0,
    FLASH_ACTION_READ_FLASH = 1,
    FLASH_ACTION_START_WRITE = 2,
    FLASH_ACTION_WRITE_FINISHED = 3,
};

// The state's name as logged; "unknown" for any other value.
std::string flashStateToString(std::int32_t state);

struct CalibFlashState {
    // Advances by at most one state and tells the caller what to do (a CalibFlashAction).
    std::int32_t step();
    // Logs the change and sets the state.
    void switchTo(std::int32_t newState);

    std::int32_t state = FLASH_STATE_WAIT_INIT;
    // The device's flash busy flag, as it last reported it.
    bool busy = true;
    // A buffer has been sent and the device has not yet reported its new length.
    bool internalLengthPending = false;
    bool userLengthPending = false;
};

}  // namespace trlab
