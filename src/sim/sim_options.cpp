/*
 * Maps device types to their names and back, ignoring case when parsing.
 */
#include "sim/sim_options.h"

#include <algorithm>
#include <cctype>

namespace trlab {

const char* SimDeviceTypeName(SimDeviceType type) {
    return type == SimDeviceType::kKT5IS ? "KT5IS" : "KT5LI";
}

bool SimParseDeviceType(const std::string& text, SimDeviceType& type) {
    std::string upper = text;
    // std::toupper needs a value in unsigned char range, which plain char may not give.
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
    // type keeps its old value on failure.
    return false;
}

}  // namespace trlab
