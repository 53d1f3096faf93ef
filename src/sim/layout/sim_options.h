// What a simulated instrument is: its identity and how it starts.
//
// Ownership: value type.
// Thread-safety: none (copied into each instrument at construction).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/models/sim_demod_model.h"
#include "sim/models/sim_device_under_test.h"

namespace trlab {

enum class SimDeviceType : uint8_t {
    kKT5LI = 1,
    kKT5IS = 2,
};

// "KT5LI" or "KT5IS".
const char* SimDeviceTypeName(SimDeviceType type);
// Parses "KT5LI" / "KT5IS" (case-insensitive); false for anything else.
bool SimParseDeviceType(const std::string& text, SimDeviceType& type);

// Which feature list the instrument announces: the full one, a minimal one, or one with a
// fault in it (for tests of the host's feature-list handling).
enum class SimFeatureProfile {
    kDefault,
    kMinimal,         // codes 1, 12, 13, 15, 17 only
    kShortRecord,     // one record's length field is below 16
    kOverlongRecord,  // the last record claims more bytes than the list holds
    kBadMagic,        // the header does not start with "FEATURE "
    kNoSystem,        // no SYSTEM record (code 12)
    kMissingRange,    // DEMODS carries one register range instead of two
};

// "default", "minimal", "short-record", "overlong-record", "bad-magic", "no-system",
// "missing-range".
const char* SimFeatureProfileName(SimFeatureProfile profile);
bool SimParseFeatureProfile(const std::string& text, SimFeatureProfile& profile);

// What signal input 0 sees: a cable from signal output 0, the external test signal, or both
// added.
enum class SimInputSource {
    kLoop,
    kSignal,
    kBoth,
};

// "loop", "signal", "both".
bool SimParseInputSource(const std::string& text, SimInputSource& source);

// What is plugged into an accessory port.
enum class SimAccessory : uint8_t { kNone, kCurrentAmp, kTransimpedanceAmp };

// "none", "camp" or "tamp".
bool SimParseAccessory(const std::string& text, SimAccessory& accessory);
const char* SimAccessoryName(SimAccessory accessory);

struct SimInstrumentOptions {
    // File name of the instrument's socket in the device folder.
    std::string name = "kt5-1000";
    uint32_t serial = 1000;
    SimDeviceType deviceType = SimDeviceType::kKT5LI;
    // Hardware revision, 0 to 7.
    uint8_t hardwareRevision = 1;
    // Whether the FPGA image runs from the start (as after an earlier upload).
    bool imageRunning = true;
    uint8_t firmwareMajor = 2;
    uint8_t firmwareMinor = 10;
    uint16_t firmwareBuild = 0x0127;
    // Controller part number (register 36); 0 picks one from the device type.
    uint32_t partNumber = 0;
    // Board temperature in degrees C (controller register 26).
    uint16_t temperature = 41;
    SimFeatureProfile profile = SimFeatureProfile::kDefault;
    // Started "with an old image": the image runs, but the digest it reports (device
    // command 18) is not the embedded image's.
    bool oldImage = false;
    // A loop cable from auxiliary outputs 0 and 1 to auxiliary inputs 0 and 1.
    bool auxLoop = false;
    // The DEMODS record: its version (1, 2 or 3) and the number of demodulators it announces
    // (6, or 8). The OSCS record: 2 to 8 oscillators.
    uint16_t demodsVersion = 2;
    uint32_t demodCount = 6;
    uint32_t oscCount = 4;
    // The MODS record: 0 to 10 modulators (the server builds at most 8).
    uint32_t modCount = 2;
    // The external test signal: what the signal inputs see (the demodulators' samples come from
    // it), input 0 only when inputSource says so.
    SimTestSignal testSignal;
    SimInputSource inputSource = SimInputSource::kLoop;
    // A device under test wired between the test signal and signal inputs 0 and 1.
    std::optional<SimDeviceUnderTest> deviceUnderTest;
    // The PLLS record: its version (versions 2 and 3 give each PLL its full register block,
    // others the reduced one) and the number of PLLs (1 to 4).
    uint16_t pllsVersion = 2;
    uint32_t pllCount = 2;
    // What is plugged into accessory port i at power-on (ports beyond the list: nothing).
    std::vector<SimAccessory> accessories;
};

}  // namespace trlab
