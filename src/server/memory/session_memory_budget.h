// One memory budget for the buffers of all client sessions together, in bytes held. The
// process-wide one (SessionMemory()) has a quarter of the physical memory as its limit, within
// 256 MiB and 4 GiB, or $VERODOVE_SESSION_MEMORY MiB. It counts by kind:
//   - fixed, beside the limit: each session's base (kSessionBaseCharge, its own state, whether
//     it does anything or not; the listener charges it and hands it over with the client's slot,
//     SessionAdmission), and a binary request on its way in, as far as it has arrived
//     (BinaryMessageReader);
//   - receiving: the chunk a session receives into while it holds requests not yet carried out
//     (so an idle session holds its base alone);
//   - transient: answers, texts, value messages and scope waves in the rings and overflows;
//   - stream: the pieces, once however many sessions queue them; of those, pinned: the pieces a
//     client has begun (the rest must follow);
//   - spare: the pool's chunks beyond its allowance, in room nothing else uses, and its stock.
//
// The limit bounds the two that move with the data: transient data, and stream data with the
// spare chunks. Stream data may fill whatever transient data leaves and gives way beyond it, so
// what a client needs besides stream data (answers, scope waves, a chunk) finds room whenever
// transient data leaves it. Past the limit transient data has one slack (kSlack), of which
// stream data keeps its newest kStreamKept; answerCeiling() is the limit and the slack less
// that. What the dispatcher writes is bounded by what each session has asked and not yet been
// answered, since its requests are held back.
//
// A new client is admitted while the fixed charges with its base fit within the limit
// (admits), a large request is taken while they leave the limit's last eighth (reserve());
// bases are charged whatever the limit says. Begun pieces and receive chunks count for
// neither: each is one chunk a session at most, and counting them made clients that read a
// stream steadily, or subscribe all at once, lock new ones out. So the sessions hold at most the
// limit and the slack for what moves with the data, their fixed charges beside it, and a begun
// piece and a receive chunk each; only what the dispatcher writes can go past the slack, each
// idle session holding at most its ring and overflow until it is ended. What a client that
// does not keep up loses, waits for or is ended for, and why stream data gives way to
// everything else: docs/design.md ("The rules").
//
// Guarantees: what refuses a charge takes nothing; charges are taken in steps (a 64 KiB chunk of
//   a ring, 64 KiB of a request), never per message.
// Ownership: the process-wide budget (SessionMemory()) lives for the whole run; a
//   SessionMemoryCharge refers to its budget, which must outlive it, and gives back what it
//   holds when destroyed.
// Thread-safety: SessionMemoryBudget may be used from any thread (atomic counters; a look at
//   several counters is a look, not a promise); a SessionMemoryCharge belongs to one user at a
//   time (its owner's lock or thread).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trlab {

class SessionMemoryBudget {
  public:
    enum class Kind { Transient, Fixed, Receiving };

    explicit SessionMemoryBudget(std::uint64_t limitBytes) : limit_(limitBytes) {}
    SessionMemoryBudget(const SessionMemoryBudget&) = delete;
    SessionMemoryBudget& operator=(const SessionMemoryBudget&) = delete;

    // Takes `bytes` of `kind` when they fit, `keepFree` short of the limit; false (and nothing
    // taken) otherwise. Transient data fits while transient data leaves room for it; fixed
    // charges while the fixed charges do (begun pieces do not count).
    bool tryCharge(Kind kind, std::uint64_t bytes, std::uint64_t keepFree = 0);
    // The same, up to `room` (which may lie past the limit) instead of the limit.
    bool tryChargeWithin(Kind kind, std::uint64_t bytes, std::uint64_t room);
    // Takes `bytes` whatever the limit says.
    void forceCharge(Kind kind, std::uint64_t bytes);
    void release(Kind kind, std::uint64_t bytes);

    // Stream pieces held (each once, however many sessions queue it), and the part of them a
    // client has begun to receive.
    void noteStream(std::uint64_t added, std::uint64_t removed) {
        stream_.fetch_add(added - removed, std::memory_order_relaxed);
    }
    void notePinned(std::uint64_t bytes, bool on) {
        pinned_.fetch_add(on ? static_cast<std::int64_t>(bytes) : -static_cast<std::int64_t>(bytes),
                          std::memory_order_relaxed);
    }
    // The pool's spare chunks: taken only while transient, stream and spare memory together
    // leave the limit's reserve free (a spare chunk is what nothing else needs: it never
    // pushes stream data out); false (and nothing taken) otherwise.
    bool tryChargeSpare(std::uint64_t bytes);
    // The pool's stock of chunks for new stream pieces, charged as spare: it may take what
    // stream data may hold, the room transient data leaves or the newest kStreamKept when
    // transient data is past the limit; false (and nothing taken) otherwise.
    bool tryChargeStock(std::uint64_t bytes);
    // The stock a stream block waits for when stream data has given way as far as it may:
    // charged whatever the limit says, as a new piece took its room before.
    void forceChargeStock(std::uint64_t bytes) {
        spare_.fetch_add(bytes, std::memory_order_relaxed);
    }
    void releaseSpare(std::uint64_t bytes) { spare_.fetch_sub(bytes, std::memory_order_relaxed); }

    // Whether transient data of `bytes` more would fit now: what a client needs besides
    // stream data. Stream data and spare chunks give way to it.
    bool hasRoomFor(std::uint64_t bytes) const;
    // Whether a new session with a base of `bytes` may be taken in: the fixed charges fit
    // within the limit with it (begun pieces do not count).
    bool admits(std::uint64_t bytes) const;
    // How far transient, stream and spare memory together are past the limit (0: within it).
    std::uint64_t overLimit() const;
    // How far transient data alone is past the limit, `more` bytes of it added (0: within it).
    std::uint64_t transientOverLimit(std::uint64_t more = 0) const;

    // What the sessions may hold past the limit, all together: room for answers and value
    // messages while the sessions whose clients take nothing are ended.
    static constexpr std::uint64_t kSlack = 16u << 20;
    // What stream data keeps of the slack, the newest of it, while answers and value messages
    // take the sessions past the limit: the clients that keep up with their streams do not pay
    // for answers that others leave unread (their sessions are ended instead). At the full
    // rate of one stream, 35 ms of binary samples.
    static constexpr std::uint64_t kStreamKept = kSlack / 4;
    // The last eighth of the limit: large requests and the pool's spare chunks stay out of it.
    std::uint64_t reserve() const { return limit() / 8; }
    // How far answers a session's own thread writes may take transient data before they wait:
    // the limit and the slack, less the newest stream data the slack keeps.
    std::uint64_t answerCeiling() const { return limit() + kSlack - kStreamKept; }

    // Everything held, and its parts.
    std::uint64_t used() const;
    std::uint64_t transient() const { return transient_.load(std::memory_order_relaxed); }
    std::uint64_t fixed() const { return fixed_.load(std::memory_order_relaxed); }
    std::uint64_t receiving() const { return receiving_.load(std::memory_order_relaxed); }
    std::uint64_t streamHeld() const { return stream_.load(std::memory_order_relaxed); }
    // The stream pieces clients have begun (part of streamHeld()).
    std::uint64_t pinned() const;
    std::uint64_t spare() const { return spare_.load(std::memory_order_relaxed); }
    // Stream data and spare chunks that may give way.
    std::uint64_t givable() const;

    std::uint64_t limit() const { return limit_.load(std::memory_order_relaxed); }
    // Set at start, before sessions run.
    void setLimit(std::uint64_t limitBytes) { limit_.store(limitBytes); }

  private:
    std::atomic<std::uint64_t>& counter(Kind kind) {
        return kind == Kind::Fixed ? fixed_ : kind == Kind::Receiving ? receiving_ : transient_;
    }

    std::atomic<std::uint64_t> limit_;
    std::atomic<std::uint64_t> transient_{0};
    std::atomic<std::uint64_t> fixed_{0};
    std::atomic<std::uint64_t> receiving_{0};
    std::atomic<std::uint64_t> stream_{0};
    // Pinned pieces may be let go by one session before another's pin is counted.
    std::atomic<std::int64_t> pinned_{0};
    std::atomic<std::uint64_t> spare_{0};
};

// A user's share of a budget: what it holds now, of one kind, moved up and down in whole
// amounts.
class SessionMemoryCharge {
  public:
    using Kind = SessionMemoryBudget::Kind;
    explicit SessionMemoryCharge(SessionMemoryBudget& budget, Kind kind = Kind::Transient)
        : budget_(&budget), kind_(kind) {}
    SessionMemoryCharge(SessionMemoryCharge&& other) noexcept;
    SessionMemoryCharge& operator=(SessionMemoryCharge&& other) noexcept;
    SessionMemoryCharge(const SessionMemoryCharge&) = delete;
    SessionMemoryCharge& operator=(const SessionMemoryCharge&) = delete;
    ~SessionMemoryCharge() { lowerTo(0); }

    // Holds at least `bytes` afterwards, or returns false and holds what it held
    // (SessionMemoryBudget::tryCharge, `keepFree` short of the limit).
    bool raiseTo(std::uint64_t bytes, std::uint64_t keepFree = 0);
    // The same, up to `room` of the budget (SessionMemoryBudget::tryChargeWithin).
    bool raiseWithin(std::uint64_t bytes, std::uint64_t room);
    // Holds at least `bytes` afterwards, past the limit if need be.
    void forceTo(std::uint64_t bytes);
    // Holds at most `bytes` afterwards; gives back the rest.
    void lowerTo(std::uint64_t bytes);

    std::uint64_t held() const { return held_; }
    SessionMemoryBudget& budget() const { return *budget_; }

  private:
    SessionMemoryBudget* budget_;
    Kind kind_;
    std::uint64_t held_ = 0;
};

// The budget that follows the machine: a quarter of its physical memory, within 256 MiB and
// 4 GiB.
std::uint64_t SessionMemoryDefaultLimit(std::uint64_t physicalBytes);
// The limit that $VERODOVE_SESSION_MEMORY gives (a whole number of MiB, 16..1048576), or
// nothing when `text` is not one.
std::optional<std::uint64_t> SessionMemoryLimitFromText(std::string_view text);

// The process-wide budget of the server's sessions; starts at the machine's default.
SessionMemoryBudget& SessionMemory();
// Sets the process-wide budget from $VERODOVE_SESSION_MEMORY, or the machine's default when
// it is unset; a value that is not a whole number 16..1048576 is ignored with a warning.
// Logs the budget. Called once at start.
void ConfigureSessionMemory();

// What was refused, each logged on its own.
enum class SessionMemoryRefusal { Request, Connection };
// Logs that `what` was refused for want of room in `budget`, through the process-wide log
// summary (one kind of line each). Any thread.
void LogSessionMemoryRefusal(SessionMemoryRefusal kind, const std::string& what,
                             const SessionMemoryBudget& budget);

}  // namespace trlab
