/*
 * Decides whether session memory may grow, from separate atomic counters compared with one limit.
 * The conditional charges read a counter, check the room and add by compare-exchange, so a refusal
 * leaves the counter as it was. Sums over several counters are momentary views. A
 * SessionMemoryCharge remembers its own share and passes only differences to the budget, so what
 * it gives back matches what it took. At start the limit comes from the environment or the
 * physical memory and is stored in the process-wide budget.
 */
#include "server/memory/session_memory_budget.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "foundations/log_summary.h"
#include "foundations/logging.h"
#include "server/environment_number.h"

namespace trlab {

namespace {

constexpr std::uint64_t kMiB = 1u << 20;
constexpr std::uint64_t kDefaultFloor = 256 * kMiB;
constexpr std::uint64_t kDefaultCeiling = 4096 * kMiB;
constexpr std::uint64_t kSmallestLimitMiB = 16;
constexpr std::uint64_t kLargestLimitMiB = 1u << 20;
constexpr const char* kVariable = "VERODOVE_SESSION_MEMORY";

// Returns 0 when either value cannot be had (sysconf gives -1 on failure); the default limit then
// falls to its floor.
std::uint64_t physicalMemory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    return pages > 0 && page > 0
               ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page)
               : 0;
}

std::uint64_t toMiB(std::uint64_t bytes) {
    return bytes / kMiB;
}

}  // namespace

// A keepFree above the limit is refused first, because limit - keepFree would wrap to a huge room.
bool SessionMemoryBudget::tryCharge(Kind kind, std::uint64_t bytes, std::uint64_t keepFree) {
    const std::uint64_t limit = limit_.load(std::memory_order_relaxed);
    return keepFree <= limit && tryChargeWithin(kind, bytes, limit - keepFree);
}

bool SessionMemoryBudget::tryChargeWithin(Kind kind, std::uint64_t bytes, std::uint64_t room) {
    std::atomic<std::uint64_t>& held = counter(kind);
    std::uint64_t now = held.load(std::memory_order_relaxed);
    do {
        // The order matters: forced charges can put now past room, and room - now would then wrap.
        // With room 100 and now 90, 10 bytes fit and 11 do not. A failed exchange reloads now, so
        // the test runs again on the fresh value.
        if (now > room || bytes > room - now) {
            return false;
        }
    } while (!held.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return true;
}

void SessionMemoryBudget::forceCharge(Kind kind, std::uint64_t bytes) {
    counter(kind).fetch_add(bytes, std::memory_order_relaxed);
}

// Nothing checks the amount: releasing more than was charged would wrap the unsigned counter and
// make later charges look far past the limit.
void SessionMemoryBudget::release(Kind kind, std::uint64_t bytes) {
    counter(kind).fetch_sub(bytes, std::memory_order_relaxed);
}

bool SessionMemoryBudget::tryChargeSpare(std::uint64_t bytes) {
    const std::uint64_t limit = limit_.load(std::memory_order_relaxed);
    const std::uint64_t room = limit - limit / 8;
    // Read once, outside the loop: a retry sees a new spare count, but not transient or stream
    // data that changed meanwhile. Pinned pieces are taken off because they cannot give way.
    const std::uint64_t others = transient() + streamHeld() - pinned();
    std::uint64_t now = spare_.load(std::memory_order_relaxed);
    do {
        const std::uint64_t taken = others + now;
        if (taken > room || bytes > room - taken) {
            return false;
        }
    } while (!spare_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return true;
}

bool SessionMemoryBudget::tryChargeStock(std::uint64_t bytes) {
    const std::uint64_t limit = limit_.load(std::memory_order_relaxed);
    const std::uint64_t held = transient();
    // With a limit of 256 MiB, transient data of 200 leaves 56. At 254 or at 300 the room is 4
    // MiB, since kStreamKept is the least it falls to, unless the limit itself is smaller.
    const std::uint64_t room =
        std::max(held < limit ? limit - held : 0, std::min(kStreamKept, limit));
    const std::uint64_t others = streamHeld() - pinned();
    std::uint64_t now = spare_.load(std::memory_order_relaxed);
    do {
        const std::uint64_t taken = others + now;
        if (taken > room || bytes > room - taken) {
            return false;
        }
    } while (!spare_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return true;
}

// Only looks and reserves nothing, so a later tryCharge may still be refused.
bool SessionMemoryBudget::hasRoomFor(std::uint64_t bytes) const {
    const std::uint64_t held = transient();
    const std::uint64_t limit = this->limit();
    return held <= limit && bytes <= limit - held;
}

bool SessionMemoryBudget::admits(std::uint64_t bytes) const {
    const std::uint64_t held = fixed();
    const std::uint64_t limit = this->limit();
    return held <= limit && bytes <= limit - held;
}

std::uint64_t SessionMemoryBudget::overLimit() const {
    // With a limit of 256 MiB, 200 transient, 70 stream of which 10 pinned, and 6 spare, the flow
    // is 266 and the result 10.
    const std::uint64_t flow = transient() + givable();
    const std::uint64_t limit = this->limit();
    return flow > limit ? flow - limit : 0;
}

std::uint64_t SessionMemoryBudget::transientOverLimit(std::uint64_t more) const {
    const std::uint64_t held = transient() + more;
    const std::uint64_t limit = this->limit();
    return held > limit ? held - limit : 0;
}

std::uint64_t SessionMemoryBudget::pinned() const {
    // A piece let go by one reader before another's pin was counted leaves the sum below 0 for
    // a moment; never more than is held.
    const std::int64_t pins = pinned_.load(std::memory_order_relaxed);
    return pins > 0 ? std::min(static_cast<std::uint64_t>(pins), streamHeld()) : 0;
}

std::uint64_t SessionMemoryBudget::givable() const {
    return streamHeld() - pinned() + spare();
}

std::uint64_t SessionMemoryBudget::used() const {
    // Pinned pieces are already part of streamHeld(), so they are not added again.
    return transient() + fixed() + receiving() + streamHeld() + spare();
}

// The source is left holding 0, so its destructor gives nothing back and the bytes are released
// once.
SessionMemoryCharge::SessionMemoryCharge(SessionMemoryCharge&& other) noexcept
    : budget_(other.budget_), kind_(other.kind_), held_(std::exchange(other.held_, 0)) {}

SessionMemoryCharge& SessionMemoryCharge::operator=(SessionMemoryCharge&& other) noexcept {
    if (this != &other) {
        // Must come before budget_ and kind_ change, since the release goes to the counter they
        // name. The check above keeps a self-move from dropping its own charge.
        lowerTo(0);
        budget_ = other.budget_;
        kind_ = other.kind_;
        held_ = std::exchange(other.held_, 0);
    }
    return *this;
}

// Charges only the difference: from 64 KiB to 192 KiB it asks for 128 KiB. held_ moves only after
// success, so a refusal leaves both sides agreeing.
bool SessionMemoryCharge::raiseTo(std::uint64_t bytes, std::uint64_t keepFree) {
    if (bytes <= held_) {
        return true;
    }
    if (!budget_->tryCharge(kind_, bytes - held_, keepFree)) {
        return false;
    }
    held_ = bytes;
    return true;
}

bool SessionMemoryCharge::raiseWithin(std::uint64_t bytes, std::uint64_t room) {
    if (bytes <= held_) {
        return true;
    }
    if (!budget_->tryChargeWithin(kind_, bytes - held_, room)) {
        return false;
    }
    held_ = bytes;
    return true;
}

// Never lowers: a smaller amount leaves the charge as it is.
void SessionMemoryCharge::forceTo(std::uint64_t bytes) {
    if (bytes > held_) {
        budget_->forceCharge(kind_, bytes - held_);
        held_ = bytes;
    }
}

void SessionMemoryCharge::lowerTo(std::uint64_t bytes) {
    if (bytes < held_) {
        budget_->release(kind_, held_ - bytes);
        held_ = bytes;
    }
}

std::uint64_t SessionMemoryDefaultLimit(std::uint64_t physicalBytes) {
    // 8 GiB of memory gives 2 GiB; 512 MiB would give 128 MiB and is raised to 256 MiB; 32 GiB is
    // cut to 4 GiB.
    return std::clamp(physicalBytes / 4, kDefaultFloor, kDefaultCeiling);
}

std::optional<std::uint64_t> SessionMemoryLimitFromText(std::string_view text) {
    const auto mib = WholeNumberIn(text, kSmallestLimitMiB, kLargestLimitMiB);
    // The largest accepted value, 1048576 MiB, is 2^40 bytes, well within 64 bits.
    return mib ? std::optional<std::uint64_t>(*mib * kMiB) : std::nullopt;
}

SessionMemoryBudget& SessionMemory() {
    // Never destroyed: session threads may still give memory back while the process exits.
    static auto* budget = new SessionMemoryBudget(SessionMemoryDefaultLimit(physicalMemory()));
    return *budget;
}

void ConfigureSessionMemory() {
    const std::uint64_t physical = physicalMemory();
    std::uint64_t limit = SessionMemoryDefaultLimit(physical);
    if (const auto given = EnvironmentText(kVariable)) {
        if (const auto own = SessionMemoryLimitFromText(*given)) {
            limit = *own;
        } else {
            QX_LOG(logging::warning)
                << "Ignoring " << kVariable << " '" << *given << "' (not a whole number of MiB "
                << kSmallestLimitMiB << ".." << kLargestLimitMiB << ").";
        }
    }
    // Replaces the default that SessionMemory() was created with; charges already held would stay
    // counted.
    SessionMemory().setLimit(limit);
    QX_LOG(logging::status) << "Client sessions may hold " << toMiB(limit)
                            << " MiB of buffers together (physical memory " << toMiB(physical)
                            << " MiB).";
}

void LogSessionMemoryRefusal(SessionMemoryRefusal kind, const std::string& what,
                             const SessionMemoryBudget& budget) {
    // Quotes the fixed charges, since connections and incoming requests are measured by those;
    // both figures are rounded down to whole MiB.
    const std::string text = what + ": the memory for client sessions is used up (" +
                             std::to_string(toMiB(budget.fixed())) + " of " +
                             std::to_string(toMiB(budget.limit())) + " MiB).";
    switch (kind) {
        case SessionMemoryRefusal::Request:
            ProcessLogSummary().note(LogSummaryKind::RequestRefusedForMemory,
                                     LogSummary::kNoSession, 1, text);
            break;
        case SessionMemoryRefusal::Connection:
            ProcessLogSummary().note(LogSummaryKind::ConnectionRefusedForMemory,
                                     LogSummary::kNoSession, 1, text);
            break;
    }
}

}  // namespace trlab
