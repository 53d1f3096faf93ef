/*
 * Maps the layer's error codes to fixed names through a single switch. The strings are literals,
 * so they stay valid for the whole run and must not be freed by the caller.
 */
#include "platform/usb_errors.h"

namespace trlab {

const char* UsbErrorName(UsbError error) {
    switch (error) {
        case kUsbSuccess:
            return "ERROR_SUCCESS";
        case kUsbErrorFileNotFound:
            return "ERROR_FILE_NOT_FOUND";
        case kUsbErrorAccessDenied:
            return "ERROR_ACCESS_DENIED";
        case kUsbErrorInvalidHandle:
            return "ERROR_INVALID_HANDLE";
        case kUsbErrorGenFailure:
            return "ERROR_GEN_FAILURE";
        case kUsbErrorInvalidParameter:
            return "ERROR_INVALID_PARAMETER";
        case kUsbErrorSemTimeout:
            return "ERROR_SEM_TIMEOUT";
        case kUsbErrorInsufficientBuffer:
            return "ERROR_INSUFFICIENT_BUFFER";
        case kUsbErrorNoMoreItems:
            return "ERROR_NO_MORE_ITEMS";
        case kUsbErrorOperationAborted:
            return "ERROR_OPERATION_ABORTED";
        case kUsbErrorIoIncomplete:
            return "ERROR_IO_INCOMPLETE";
        case kUsbErrorIoPending:
            return "ERROR_IO_PENDING";
        case kUsbErrorDeviceNotConnected:
            return "ERROR_DEVICE_NOT_CONNECTED";
        // UsbError is a plain integer and not an enum, so the compiler does not point out a
        // constant without a case: a newly added code ends up here until it gets its own.
        default:
            return "unknown error";
    }
}

}  // namespace trlab
