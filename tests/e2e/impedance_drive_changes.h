// The ways a client changes an impedance channel's drive while the channel measures, and the
// tally of the records taken meanwhile: how many read the device under test wrongly (more
// than a share off its closed form) without a flag that casts a doubt on their impedance.
// Shared by the end-to-end test of the drive's changes and its benchmark.
//
// Ownership: plain values. Thread-safety: a tally is used by one thread.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "modules/impedance/impedance_sample.h"

namespace trlab::e2e {

enum class DriveWay {
    kImpsAmplitude,     // IMPS/0/OUTPUT/AMPLITUDE
    kImpsRange,         // IMPS/0/OUTPUT/RANGE
    kSigoutsAmplitude,  // SIGOUTS/0/AMPLITUDES/0
    kSigoutsRange,      // SIGOUTS/0/RANGE
    kEnableAfterRange,  // SIGOUTS/0/RANGE written while the channel is off, then ENABLE 1
};

inline constexpr std::array<DriveWay, 5> kDriveWays{
    DriveWay::kImpsAmplitude, DriveWay::kImpsRange, DriveWay::kSigoutsAmplitude,
    DriveWay::kSigoutsRange, DriveWay::kEnableAfterRange};

inline const char* driveWayName(DriveWay way) {
    switch (way) {
        case DriveWay::kImpsAmplitude:
            return "imps_amplitude";
        case DriveWay::kImpsRange:
            return "imps_range";
        case DriveWay::kSigoutsAmplitude:
            return "sigouts_amplitude";
        case DriveWay::kSigoutsRange:
            return "sigouts_range";
        case DriveWay::kEnableAfterRange:
            return "enable_after_range";
    }
    return "";
}

// The writes (node below the device, value) of change `k` (0, 1, ...) made `way`: the drive
// goes between 0.3 V and 0.03 V peak, tenfold each time, from the channel's 0.3 x 1 V. An
// even number of changes leaves it where it started. The enable way writes the output's range
// behind the disabled channel's back, which the channel sets back to its own 1 V on enabling.
inline std::vector<std::pair<std::string, std::string>> driveWrites(DriveWay way, int k) {
    const bool low = k % 2 == 0;
    switch (way) {
        case DriveWay::kImpsAmplitude:
            return {{"imps/0/output/amplitude", low ? "0.03" : "0.3"}};
        case DriveWay::kImpsRange:
            return {{"imps/0/output/range", low ? "0.1" : "1"}};
        case DriveWay::kSigoutsAmplitude:
            return {{"sigouts/0/amplitudes/0", low ? "0.03" : "0.3"}};
        case DriveWay::kSigoutsRange:
            return {{"sigouts/0/range", low ? "0.1" : "1"}};
        case DriveWay::kEnableAfterRange:
            return {{"imps/0/enable", "0"}, {"sigouts/0/range", "0.1"}, {"imps/0/enable", "1"}};
    }
    return {};
}

// The flags that cast a doubt on a record's impedance: overloads, underflows, overload
// unknown, drive changing, open terminals (not the calibration and model bits).
inline constexpr std::uint32_t kImpedanceDoubts =
    ImpedanceFlag::voltageOverload | ImpedanceFlag::currentOverload |
    ImpedanceFlag::voltageUnderflow | ImpedanceFlag::currentUnderflow |
    ImpedanceFlag::overloadUnknown | ImpedanceFlag::driveChanging | ImpedanceFlag::openDetected;

struct DriveChangeTally {
    std::uint64_t records = 0;
    std::uint64_t wrong = 0;         // more than `share` off, no doubt flagged
    std::uint64_t driveFlagged = 0;  // flagged drive changing
    std::uint64_t doubted = 0;       // any doubt flagged

    void add(const ImpedanceSample& s, std::complex<double> want, double share) {
        ++records;
        driveFlagged += (s.flags & ImpedanceFlag::driveChanging) != 0 ? 1 : 0;
        if ((s.flags & kImpedanceDoubts) != 0) {
            ++doubted;
        } else if (!(std::abs(std::complex<double>(s.realZ, s.imagZ) - want) <=
                     share * std::abs(want))) {
            ++wrong;
        }
    }
};

}  // namespace trlab::e2e
