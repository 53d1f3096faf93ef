#pragma once
// Status codes of the C-style modules (device state, dispatcher, interfaces).
// 0 is success, 0x4001..0x4003 are warnings (nothing was done or something was dropped,
// the caller may go on), 0x8000 and above are errors.
//
// Ownership: plain values. Thread-safety: n/a.

#include <cstdint>

enum QXResult_enum : std::int32_t {
    QX_SUCCESS = 0x0000,
    // Nothing to take: an empty command queue, or an answer while no command waits.
    QX_WARNING_NOTHING_TO_TAKE = 0x4001,
    // No room in a FIFO; the record was dropped.
    QX_WARNING_OVERFLOW = 0x4002,
    // No such endpoint node, no callback for the request, a map row out of range.
    QX_WARNING_NOT_HANDLED = 0x4003,
    QX_ERROR_GENERAL = 0x8000,
    // A table could not grow, or a fixed-size table is full.
    QX_ERROR_NO_MEMORY = 0x8002,
    // The socket library could not be started.
    QX_ERROR_SOCKET_STARTUP = 0x8009,
    // A lock was not obtained in time, or an object a callback needs is gone.
    QX_ERROR_TIMEOUT = 0x800F,
    // A value or message of the wrong length or format.
    QX_ERROR_LENGTH = 0x8010,
    // A register range whose base is already mapped.
    QX_ERROR_DUPLICATE = 0x8012,
    // A binary client sent a message type the server does not know.
    QX_ERROR_UNKNOWN_REQUEST = 0x801C,
};

// Thrown by value inside one function to leave a chain of result-returning calls at the
// first failing one; the same function catches it and returns the code. Never leaves it.
class QXResultException {
  public:
    explicit QXResultException(QXResult_enum result) noexcept : result_(result) {}
    QXResult_enum result() const noexcept { return result_; }

  private:
    QXResult_enum result_;
};
