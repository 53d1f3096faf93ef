// Error codes of the USB driver layer.
//
// The driver layer reports failures with the numeric codes of the platform whose driver it
// stands in for, so that the transport above it can test for the same values (a time-out is
// 121, a request that runs on is 997, and so on). Every function of the layer returns one of
// these; 0 is success.
//
// Thread-safety: constants only.
#pragma once

#include <cstdint>

namespace trlab {

using UsbError = uint32_t;

constexpr UsbError kUsbSuccess = 0;
// The device path names no instrument in the device folder.
constexpr UsbError kUsbErrorFileNotFound = 2;
// The device folder is not private to this user or cannot be created.
constexpr UsbError kUsbErrorAccessDenied = 5;
// The device file was closed by its owner.
constexpr UsbError kUsbErrorInvalidHandle = 6;
// The peer broke the framing of the device connection (the device is then treated as gone).
constexpr UsbError kUsbErrorGenFailure = 31;
// A bad argument (null buffer with a non-zero size, a path with a folder part, ...).
constexpr UsbError kUsbErrorInvalidParameter = 87;
// A bulk transfer did not finish within its pipe time-out (partial bytes are kept).
constexpr UsbError kUsbErrorSemTimeout = 121;
// The size query of an enumeration found a larger answer than the caller's buffer.
constexpr UsbError kUsbErrorInsufficientBuffer = 122;
// Enumeration has no further member.
constexpr UsbError kUsbErrorNoMoreItems = 259;
// The request was cancelled (cancelIo, or the completion object was destroyed).
constexpr UsbError kUsbErrorOperationAborted = 995;
// getOverlappedResult without waiting on a request that still runs.
constexpr UsbError kUsbErrorIoIncomplete = 996;
// The request was accepted and runs on; collect it through its completion object.
constexpr UsbError kUsbErrorIoPending = 997;
// The instrument went away (its connection closed): pending and later requests fail with it.
constexpr UsbError kUsbErrorDeviceNotConnected = 1167;

// A short name for log lines ("ERROR_SEM_TIMEOUT", ...); "unknown error" for other codes.
const char* UsbErrorName(UsbError error);

}  // namespace trlab
