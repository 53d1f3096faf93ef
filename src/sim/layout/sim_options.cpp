/*
 * Turns the names of a simulated instrument's choices into enum values and back. The parsers share
 * one rule: on a match they set the output and return true, otherwise they return false and leave
 * the caller's value, such as a default, as it was. Device types match in either case, the other
 * names only exactly as spelled.
 */
#include "sim/layout/sim_options.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace trlab {

const char* SimDeviceTypeName(SimDeviceType type) {
    // Any value other than kKT5IS gives "KT5LI".
    return type == SimDeviceType::kKT5IS ? "KT5IS" : "KT5LI";
}

bool SimParseDeviceType(const std::string& text, SimDeviceType& type) {
    std::string upper = text;
    // The character goes in as unsigned char because std::toupper is undefined for negative values
    // other than EOF, which a plain char may hold.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (upper == "KT5LI") {
        type = SimDeviceType::kKT5LI;
        return true;
    }
    if (upper == "KT5IS") {
        type = SimDeviceType::kKT5IS;
        return true;
    }
    return false;
}

namespace {

struct ProfileName {
    SimFeatureProfile profile;
    const char* name;
};
// Both directions search this table, so a new profile needs one row here to be printed and parsed.
constexpr ProfileName kProfiles[] = {
    {SimFeatureProfile::kDefault, "default"},
    {SimFeatureProfile::kMinimal, "minimal"},
    {SimFeatureProfile::kShortRecord, "short-record"},
    {SimFeatureProfile::kOverlongRecord, "overlong-record"},
    {SimFeatureProfile::kBadMagic, "bad-magic"},
    {SimFeatureProfile::kNoSystem, "no-system"},
    {SimFeatureProfile::kMissingRange, "missing-range"},
};

}  // namespace

const char* SimFeatureProfileName(SimFeatureProfile profile) {
    for (const ProfileName& p : kProfiles) {
        if (p.profile == profile) {
            return p.name;
        }
    }
    // Reached only for a value without a row in the table, so the result is never null.
    return "default";
}

bool SimParseFeatureProfile(const std::string& text, SimFeatureProfile& profile) {
    for (const ProfileName& p : kProfiles) {
        if (text == p.name) {
            profile = p.profile;
            return true;
        }
    }
    return false;
}

bool SimParseInputSource(const std::string& text, SimInputSource& source) {
    if (text == "loop") {
        source = SimInputSource::kLoop;
    } else if (text == "signal") {
        source = SimInputSource::kSignal;
    } else if (text == "both") {
        source = SimInputSource::kBoth;
    } else {
        return false;
    }
    return true;
}

namespace {

// Serves parsing and printing alike, so a name that is printed from a row parses back to the same
// kind.
constexpr std::pair<const char*, SimAccessory> kAccessoryNames[] = {
    {"none", SimAccessory::kNone},
    {"camp", SimAccessory::kCurrentAmp},
    {"tamp", SimAccessory::kTransimpedanceAmp}};

}  // namespace

bool SimParseAccessory(const std::string& text, SimAccessory& accessory) {
    for (const auto& [name, kind] : kAccessoryNames) {
        if (text == name) {
            accessory = kind;
            return true;
        }
    }
    return false;
}

const char* SimAccessoryName(SimAccessory accessory) {
    for (const auto& [name, kind] : kAccessoryNames) {
        if (kind == accessory) {
            return name;
        }
    }
    return "none";
}

}  // namespace trlab
