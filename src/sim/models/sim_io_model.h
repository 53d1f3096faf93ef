// The simulated instrument's model of its slow inputs: the device's timestamp counter, the
// auxiliary inputs' converters and the DIO port's input word. Pure functions, no state.
//
// Ownership: n/a. Thread-safety: pure.
#pragma once

#include <chrono>
#include <cstdint>

namespace trlab {

// The device clock: 210 MHz; its timestamp counter is 48 bits wide.
inline constexpr uint64_t kSimDeviceClockHz = 210000000;
inline constexpr uint64_t kSimTimestampMask = (uint64_t{1} << 48) - 1;

// Timestamp counter after `elapsed` since it started from `start` (wraps at 48 bits).
uint64_t SimTimestamp(uint64_t start, std::chrono::nanoseconds elapsed);

// The aux-input converter's reading of `volts`: +-10 V full scale on 16 bits, saturating,
// NaN reads 0.
int16_t SimAuxInRaw(double volts);

// The word the port reads: a byte that the port drives (DRIVE register bit 0 clear for the
// low byte, bit 1 clear for the high byte) reads back the OUTPUT register's byte; an undriven
// byte reads what is applied from outside. Bits above 15 come from outside.
uint32_t SimDioInputWord(uint32_t outputWord, uint32_t driveWord, uint32_t applied);

// The smallest and largest reading of a signal input's converter over a status period for a
// sinusoid of `peakVolts` on `range` V: the signal clips at the range, and the status block
// carries each extreme as a signed byte of full scale (127). A range that is not positive
// reads as clipped.
struct SimConverterExtremes {
    int8_t min;
    int8_t max;
};
SimConverterExtremes SimConverterExtremesOf(double peakVolts, double range);
// The same for a signal that swings from `lowest` to `highest` V (a DC part moves both).
SimConverterExtremes SimConverterExtremesOf(double lowest, double highest, double range);

}  // namespace trlab
