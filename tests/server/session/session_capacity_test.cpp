#include "server/session/session_capacity.h"

#include <gtest/gtest.h>

namespace trlab {
namespace {

TEST(SessionCapacity, DescriptorsLeftAfterTheReserveDecideTheCap) {
    struct Case {
        std::uint64_t limit;
        std::size_t openAtStart;
        std::size_t ceiling;
        std::size_t cap;
    };
    const Case cases[] = {
        // Debian's default for a user: each session takes two of what the reserve leaves.
        {1024, 12, 1024, (1024 - 12 - descriptorReserve) / descriptorsPerSession},
        // Plenty of descriptors: the fixed ceiling holds.
        {1048576, 12, 1024, 1024},
        // An odd descriptor left over does not make another session.
        {12 + descriptorReserve + 5, 12, 1024, 2},
        // Less than the reserve, or no more than it: still one session, never none.
        {100, 12, 1024, 1},
        {12 + descriptorReserve, 12, 1024, 1},
        {0, 0, 1024, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SessionCapForDescriptors(c.limit, c.openAtStart, c.ceiling), c.cap)
            << "limit " << c.limit << ", open " << c.openAtStart;
    }
}

}  // namespace
}  // namespace trlab
