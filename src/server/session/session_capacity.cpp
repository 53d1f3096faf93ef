/*
 * Works out a session cap from the open-file limit, and counts served sessions in one atomic that
 * tryTake raises and a Slot's release lowers.
 */
#include "server/session/session_capacity.h"

#include <algorithm>

namespace trlab {

std::size_t SessionCapForDescriptors(std::uint64_t openFileLimit, std::size_t openAtStart,
                                     std::size_t ceiling) {
    const std::uint64_t kept = static_cast<std::uint64_t>(openAtStart) + descriptorReserve;
    // Unsigned: without the test, a limit below what is kept would wrap to a huge number.
    const std::uint64_t free = openFileLimit > kept ? openFileLimit - kept : 0;
    const std::uint64_t sessions = free / descriptorsPerSession;
    // Limit 1024 with 24 open: 1024 - 152 = 872, so 436 sessions, if the ceiling allows.
    return static_cast<std::size_t>(
        std::clamp<std::uint64_t>(sessions, 1, std::max<std::size_t>(ceiling, 1)));
}

}  // namespace trlab

namespace trlab {

std::optional<SessionSlots::Slot> SessionSlots::tryTake() {
    std::size_t now = served_.load(std::memory_order_relaxed);
    // A failed exchange reloads now, so the cap is checked again before each try.
    do {
        if (now >= cap_) {
            return std::nullopt;
        }
    } while (!served_.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
    return Slot(shared_from_this());
}

SessionSlots::Slot& SessionSlots::Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        release();
        slots_ = std::move(other.slots_);
    }
    return *this;
}

void SessionSlots::Slot::release() noexcept {
    if (slots_) {
        // Counted down before the reset, which may destroy the SessionSlots; the emptied pointer
        // makes a second release do nothing.
        slots_->served_.fetch_sub(1, std::memory_order_relaxed);
        slots_.reset();
    }
}

}  // namespace trlab
