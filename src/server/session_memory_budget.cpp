/*
 * Counts the bytes all sessions hold and tests new charges against one limit. Holders go through a
 * SessionMemoryCharge, which passes on just the difference between its old and new amount, so that
 * its destructor returns exactly what it took; a fixed charge is entered in a second counter too.
 * tryCharge serves holders that can be refused, forceCharge those that cannot, so the count may
 * stand above the limit. The limit comes from physical memory or an environment variable.
 */
#include "server/session_memory_budget.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <utility>

#include "foundations/log_summary.h"
#include "foundations/logging.h"

namespace trlab {

namespace {

constexpr std::uint64_t kMiB = 1u << 20;
constexpr std::uint64_t kDefaultFloor = 256 * kMiB;
constexpr std::uint64_t kDefaultCeiling = 4096 * kMiB;
constexpr std::uint64_t kSmallestLimitMiB = 16;
constexpr std::uint64_t kLargestLimitMiB = 1u << 20;
constexpr const char* kVariable = "VERODOVE_SESSION_MEMORY";

// sysconf gives -1 for a value it cannot tell; the result is then 0, which
// SessionMemoryDefaultLimit raises to its floor.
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

// A failed exchange reloads used, so the limit is tested again with what other threads charged
// meanwhile, and two callers cannot both take the last room.
bool SessionMemoryBudget::tryCharge(std::uint64_t bytes) {
    std::uint64_t used = used_.load(std::memory_order_relaxed);
    const std::uint64_t limit = limit_.load(std::memory_order_relaxed);
    do {
        // forceCharge may have put used above the limit, where limit - used would wrap to a huge
        // number and let almost anything in.
        if (used > limit || bytes > limit - used) {
            return false;
        }
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
}

void SessionMemoryBudget::forceCharge(std::uint64_t bytes) {
    used_.fetch_add(bytes, std::memory_order_relaxed);
}

void SessionMemoryBudget::release(std::uint64_t bytes) {
    used_.fetch_sub(bytes, std::memory_order_relaxed);
}

bool SessionMemoryBudget::hasRoomFor(std::uint64_t bytes, std::uint64_t beyond) const {
    const std::uint64_t used = used_.load(std::memory_order_relaxed);
    const std::uint64_t limit = limit_.load(std::memory_order_relaxed) + beyond;
    return used <= limit && bytes <= limit - used;
}

bool SessionMemoryBudget::hasRoomBesideStream(std::uint64_t bytes, std::uint64_t beyond) const {
    const std::uint64_t used = used_.load(std::memory_order_relaxed);
    const std::uint64_t stream = streamHeld_.load(std::memory_order_relaxed);
    const std::uint64_t limit = limit_.load(std::memory_order_relaxed) + beyond;
    // The counters are read one after the other, so stream may briefly exceed used. With a limit
    // of 256 MiB, 260 used and 30 of that stream, rest is 230 and 26 MiB still fit.
    const std::uint64_t rest = used > stream ? used - stream : 0;
    return rest <= limit && bytes <= limit - rest;
}

// At a limit of 256 MiB the window is 32 and the slack 16, so fixed charges may reach 240 MiB.
bool SessionMemoryBudget::fitsFixed(std::uint64_t fixedBytes) const {
    return fixed() + fixedBytes + streamWindow() <= limit() + kSlack;
}

bool SessionMemoryBudget::admits(std::uint64_t fixedBytes) const {
    // Stream data has its window in the first sum; the rest must leave room beside it.
    return fitsFixed(fixedBytes) && hasRoomBesideStream(fixedBytes, kSlack);
}

SessionMemoryCharge::SessionMemoryCharge(SessionMemoryCharge&& other) noexcept
    : budget_(other.budget_), fixed_(other.fixed_), held_(std::exchange(other.held_, 0)) {}

SessionMemoryCharge& SessionMemoryCharge::operator=(SessionMemoryCharge&& other) noexcept {
    if (this != &other) {
        // Done while budget_ and fixed_ still describe the old charge, so that it goes back to the
        // budget it came from.
        lowerTo(0);
        budget_ = other.budget_;
        fixed_ = other.fixed_;
        held_ = std::exchange(other.held_, 0);
    }
    return *this;
}

bool SessionMemoryCharge::raiseTo(std::uint64_t bytes) {
    if (bytes <= held_) {
        return true;
    }
    if (!budget_->tryCharge(bytes - held_)) {
        return false;
    }
    if (fixed_) {
        budget_->noteFixed(bytes - held_, 0);
    }
    // Set last, since both counters take the difference from the old value: from 64 to 192 KiB,
    // 128 KiB are charged.
    held_ = bytes;
    return true;
}

void SessionMemoryCharge::forceTo(std::uint64_t bytes) {
    if (bytes > held_) {
        budget_->forceCharge(bytes - held_);
        if (fixed_) {
            budget_->noteFixed(bytes - held_, 0);
        }
        held_ = bytes;
    }
}

void SessionMemoryCharge::lowerTo(std::uint64_t bytes) {
    if (bytes < held_) {
        budget_->release(held_ - bytes);
        if (fixed_) {
            // noteFixed adds 0 minus this amount, which wraps in unsigned arithmetic and so lowers
            // the counter by it.
            budget_->noteFixed(0, held_ - bytes);
        }
        held_ = bytes;
    }
}

// 8 GiB give 2 GiB; 512 MiB would give 128 MiB and are raised to 256; 64 GiB would give 16 GiB and
// are cut to 4.
std::uint64_t SessionMemoryDefaultLimit(std::uint64_t physicalBytes) {
    return std::clamp(physicalBytes / 4, kDefaultFloor, kDefaultCeiling);
}

std::optional<std::uint64_t> SessionMemoryLimitFromText(std::string_view text) {
    std::uint64_t mib = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), mib);
    // from_chars stops at the first character that is no digit, so "512MB" fails the test of end;
    // a sign, a leading space or a number beyond 64 bits fails too. The upper bound keeps the
    // product below within 2^40.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
        mib < kSmallestLimitMiB || mib > kLargestLimitMiB) {
        return std::nullopt;
    }
    return mib * kMiB;
}

SessionMemoryBudget& SessionMemory() {
    // Never destroyed: session threads may still give memory back while the process exits.
    static auto* budget = new SessionMemoryBudget(SessionMemoryDefaultLimit(physicalMemory()));
    return *budget;
}

void ConfigureSessionMemory() {
    const std::uint64_t physical = physicalMemory();
    std::uint64_t limit = SessionMemoryDefaultLimit(physical);
    const char* given = std::getenv(kVariable);
    if (given != nullptr && *given != '\0') {
        if (const auto own = SessionMemoryLimitFromText(given)) {
            limit = *own;
        } else {
            QX_LOG(logging::warning)
                << "Ignoring " << kVariable << " '" << given << "' (not a whole number of MiB "
                << kSmallestLimitMiB << ".." << kLargestLimitMiB << ").";
        }
    }
    SessionMemory().setLimit(limit);
    QX_LOG(logging::status) << "Client sessions may hold " << toMiB(limit)
                            << " MiB of buffers together (physical memory " << toMiB(physical)
                            << " MiB).";
}

void LogSessionMemoryRefusal(SessionMemoryRefusal kind, const std::string& what,
                             const SessionMemoryBudget& budget) {
    // The figures are read after the refusal, so they may already show room again; both are
    // rounded down to whole MiB.
    const std::string text = what + ": the memory for client sessions is used up (" +
                             std::to_string(toMiB(budget.used())) + " of " +
                             std::to_string(toMiB(budget.limit())) + " MiB).";
    switch (kind) {
        case SessionMemoryRefusal::StreamData:
            ProcessLogSummary().note(LogSummaryKind::StreamDataLost, LogSummary::kNoSession, 1,
                                     text);
            break;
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
