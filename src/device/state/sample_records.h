// The fixed-size sample records that node groups write into value records and stream
// buffers. The device engine copies them whole and reads no field.
//
// Ownership: plain values. Thread-safety: n/a.
#pragma once

#include <cstdint>

#include "tree/value_record.h"

namespace trlab {

// Demodulator sample (value type 3), 64 bytes.
struct QXDemodSample {
    std::uint64_t timeStamp;  // periods of the 210 MHz clock
    double x;                 // in-phase component, V at the signal input
    double y;                 // quadrature component
    double frequency;         // demodulation frequency, Hz
    double phase;             // reference phase, rad, 0 to 2 pi
    std::uint32_t dioBits;    // the digital I/O word at the sample
    std::uint32_t trigger;    // dioBits & 3
    double auxIn0;            // V
    double auxIn1;
};

// Aux-input sample (value type 5), 24 bytes.
struct QXAuxInSample {
    std::uint64_t timestamp;
    double input0;
    double input1;
};

// DIO sample (value type 6), 16 bytes.
struct QXDIOSample {
    std::uint64_t timestamp;
    std::uint32_t bits;
    std::uint32_t reserved;
};

static_assert(sizeof(QXDemodSample) == kDemodSampleSize);
static_assert(sizeof(QXAuxInSample) == kAuxInSampleSize);
static_assert(sizeof(QXDIOSample) == kDIOSampleSize);

}  // namespace trlab
