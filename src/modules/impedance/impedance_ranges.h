// The impedance module's input-range arithmetic, free of module state: the range tables of
// each device family, the extremes a converter last reported and the overload they show, the
// automatic range step (over-range up at once, under-range down after a wait, a hold-off
// after every step), the current scale that the transimpedance amplifier's gains give, and the
// input ranges that follow from an expected impedance.
//
// Ownership: value types and free functions.
// Thread-safety: pure functions; a state object is used by one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace trlab {

// One step of a range table. Values are single precision, as the instrument's tables hold them.
struct ImpedanceRange {
    float range;          // V for the voltage table, A for the current table
    float inputRange;     // V to set on the signal input
    float taCurrentGain;  // V/A of the transimpedance amplifier with this step
    float taVoltageGain;
    double taOffset;
};

struct ImpedanceRangeTables {
    std::vector<ImpedanceRange> voltage;
    std::vector<ImpedanceRange> current;
};

// The tables of device family 0 (this instrument), 1 or 2; throws QXException "Unsupported
// device for range set." for another family.
ImpedanceRangeTables impedanceRangeTables(std::int32_t deviceTypeCode);

// The extremes (share of full scale) one converter last reported. STATUS reports an extreme
// when it changes, from 0: one never reported is still 0 (an input that shows less than half
// a converter step).
struct ConverterExtremes {
    double minimum = 0.0;
    double maximum = 0.0;

    // Stores a reported minimum (`isMinimum`) or maximum.
    void store(bool isMinimum, double value);
    // The larger magnitude of the two.
    double larger() const;
    // Beyond 0.98 of full scale: the input clipped.
    bool overloaded() const;
};

// Largest share of full scale before the range goes up, and below which it goes down.
inline constexpr double kVoltageOverRange = 0.5;
inline constexpr double kCurrentOverRange = 0.7;
inline constexpr double kUnderRange = 0.05;
inline constexpr std::int64_t kRangeHoldNs = 500'000'000;
inline constexpr std::int64_t kUnderRangeWaitNs = 2'000'000'000;

// Where the automatic mode stands in one table.
struct AutoRangeState {
    std::uint64_t index = 0;
    std::int64_t hold = 0;  // host ns before which no step is taken (also the under-range wait)
    bool underPending = false;
};

enum class RangeStep { none, up, down };

// One check with the input's larger extreme `x` (share of full scale) at host time `now`:
// moves `state.index` by at most one step in a table of `tableSize` entries.
RangeStep autoRangeStep(AutoRangeState& state, double x, std::int64_t now, std::size_t tableSize,
                        double overThreshold);

// The current scale (A per V of the current input) and the amplifier gain behind it; a 50 Ohm
// input halves the gain. Nothing when the product of the gains is not a positive number (the
// amplifier has not reported them yet, or a bad value): the caller keeps its scale.
struct TransimpedanceScale {
    double currentScale;
    float transimpedanceGain;
};
std::optional<TransimpedanceScale> transimpedanceScale(double voltageGain, double currentGain,
                                                       bool fiftyOhm);

// The input ranges for an expected impedance of 100 x 10^k Ohm driven with `amplitude` V.
struct ExpectedImpedanceRanges {
    double current;
    double voltage;
};
ExpectedImpedanceRanges impedanceRangeInputRanges(std::int64_t k, double amplitude);

}  // namespace trlab
