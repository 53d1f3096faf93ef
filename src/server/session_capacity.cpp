/*
 * Derives the session cap from the open-file limit by pure integer arithmetic.
 */
#include "server/session_capacity.h"

#include <algorithm>

namespace trlab {

std::size_t SessionCapForDescriptors(std::uint64_t openFileLimit, std::size_t openAtStart,
                                     std::size_t ceiling) {
    const std::uint64_t kept = static_cast<std::uint64_t>(openAtStart) + descriptorReserve;
    // Compared first because the unsigned difference would otherwise wrap to a huge count.
    const std::uint64_t free = openFileLimit > kept ? openFileLimit - kept : 0;
    const std::uint64_t sessions = free / descriptorsPerSession;
    // A ceiling of 0 becomes 1, since clamp needs ordered bounds.
    return static_cast<std::size_t>(
        std::clamp<std::uint64_t>(sessions, 1, std::max<std::size_t>(ceiling, 1)));
}

}  // namespace trlab
