// How many client sessions the server takes at once: at most maxSessions, and no more than
// the open-file limit leaves room for. Every session holds descriptors of its own (the client
// socket and the session's doorbell), and the rest of the server needs some that it opens
// later: instruments plugged in, the device scan, log files, calibration files, the
// refusal of one more client. A client beyond the cap is turned away with a line that says
// why, instead of the server running out of descriptors.
//
// SessionSlots counts the sessions served against the cap: a client takes a slot as it is taken
// in (before it is greeted), and its session gives it back as soon as its run ends, before its
// teardown waits for anything; a session whose client left before it started gives it back
// then. So the cap refuses a client only when that many are served, not counting sessions that
// have ended and are still letting go of what they held.
//
// Ownership: SessionCapForDescriptors and the constants own nothing; a Slot shares its
//   SessionSlots, which so outlives every slot taken of it.
// Thread-safety: SessionCapForDescriptors is pure; SessionSlots may be used from any thread
//   (one atomic counter); a Slot belongs to one owner at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace trlab {

// Descriptors one session holds: the client socket and the eventfd of its doorbell.
inline constexpr std::size_t descriptorsPerSession = 2;
// Descriptors kept free beyond those open at start, for instruments, scans, logs and files.
inline constexpr std::size_t descriptorReserve = 128;

// The session cap for an open-file limit of `openFileLimit` with `openAtStart` descriptors
// already in use: (limit - in use - reserve) / descriptorsPerSession, within 1..`ceiling`.
std::size_t SessionCapForDescriptors(std::uint64_t openFileLimit, std::size_t openAtStart,
                                     std::size_t ceiling);

class SessionSlots : public std::enable_shared_from_this<SessionSlots> {
  public:
    // One session's place among those served; given back when released or destroyed.
    class Slot {
      public:
        Slot() = default;
        Slot(Slot&& other) noexcept = default;
        Slot& operator=(Slot&& other) noexcept;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot() { release(); }

        void release() noexcept;
        bool held() const noexcept { return slots_ != nullptr; }

      private:
        friend class SessionSlots;
        explicit Slot(std::shared_ptr<SessionSlots> slots) : slots_(std::move(slots)) {}
        std::shared_ptr<SessionSlots> slots_;
    };

    // Made shared (make_shared), so that slots can share it.
    explicit SessionSlots(std::size_t cap) : cap_(cap) {}

    // A slot while fewer than the cap are served; nothing otherwise.
    std::optional<Slot> tryTake();
    std::size_t served() const { return served_.load(std::memory_order_relaxed); }
    std::size_t cap() const { return cap_; }

  private:
    const std::size_t cap_;
    std::atomic<std::size_t> served_{0};
};

}  // namespace trlab
