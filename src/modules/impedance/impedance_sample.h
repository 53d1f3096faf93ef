// The impedance result record (value type 68, 80 bytes little-endian) that the impedance
// module queues for IMPS/n/SAMPLE, with its flag bits.
//
// Ownership: plain values. Thread-safety: n/a.
#pragma once

#include <cstdint>

namespace trlab {

struct ImpedanceSample {
    std::uint64_t timeStamp;  // of the demodulator sample the result came from
    double realZ;             // Ohm, after every correction
    double imagZ;
    double frequency;  // Hz
    std::uint8_t reserved[8];
    std::uint32_t flags;  // ImpedanceFlag bits
    std::uint32_t trigger;
    double param0;  // quantities of the selected equivalent-circuit model
    double param1;
    double drive;  // the drive's output amplitude at the result's time
    double bias;   // the bias value while bias is on, else 0
};

static_assert(sizeof(ImpedanceSample) == 80);

namespace ImpedanceFlag {
constexpr std::uint32_t internalCalib = 0x1;
constexpr std::uint32_t userCalib = 0x2;
constexpr std::uint32_t voltageOverload = 0x10;
constexpr std::uint32_t currentOverload = 0x20;
constexpr std::uint32_t voltageUnderflow = 0x40;
constexpr std::uint32_t currentUnderflow = 0x80;
// Sent before the status blocks of its time came in: its overload bits may be missing.
constexpr std::uint32_t overloadUnknown = 0x100;
// Current only: taken while the instrument may still have been taking a new drive, or its
// demodulators settling on it: the drive the result is reckoned with may not be the one that
// made its current.
constexpr std::uint32_t driveChanging = 0x200;
constexpr std::uint32_t suppressionLow = 0x1000;
constexpr std::uint32_t suppressionHigh = 0x2000;
constexpr std::uint32_t compensationParam0 = 0x10000;
constexpr std::uint32_t compensationParam1 = 0x20000;
constexpr std::uint32_t openDetected = 0x1000000;
}  // namespace ImpedanceFlag

}  // namespace trlab
