// One memory budget for the buffers of all client sessions together. It bounds what the
// sessions hold for their clients: the chunks of their write FIFOs (each held from the first
// byte queued in it until the client has read its last), the replies waiting in their
// overflows, the stream pieces the sessions share (each charged once, however many sessions
// queue it), the binary requests on their way in (as far as they have arrived) and each
// session's receive side. It does not bound what does not grow with clients: the streaming
// nodes' buffers, the dispatcher's and the devices' buffers, the node trees, the threads'
// stacks, nor the kernel's socket buffers. Besides the budget, the sessions' chunk pool keeps
// up to 16 MiB of chunks given back, for the next taker, and more charged to the budget
// while it has room outside its reserve (SessionChunkPool).
//
// Users charge what they are about to hold and release it as they give the memory back (the
// pages themselves, not only the count). What can be refused is refused at the limit (a
// scope wave is dropped, a large request is answered with an error, a new connection is
// turned away); what may not be lost (answers a client asked for, value messages, a session's
// base, stream pieces, which every subscriber shares) is charged even past it. Past the limit
// the sessions share one slack (kSlack) for the whole server, never an allowance per session,
// while the sessions whose clients have taken nothing for the longest are ended
// (SessionWriteQueue states the rules).
//
// What a session holds that nobody can give up while it lives (its base, the stream piece
// its client may have begun, a request on its way in) is charged as fixed: a new client is
// taken in only while the fixed charges, its own and a stream window fit the limit and its
// slack (admits), so the sessions admitted can never fill the budget and its slack by merely
// existing, and a stream's subscribers together always find their window.
//
// Charges are taken in steps (a 64 KiB chunk of a write FIFO, 64 KiB of a request), never
// per message.
//
// Ownership: the process-wide budget (SessionMemory()) lives for the whole run; a
//   SessionMemoryCharge refers to its budget, which must outlive it, and gives back what it
//   holds when destroyed.
// Thread-safety: SessionMemoryBudget may be used from any thread (atomic counters);
//   a SessionMemoryCharge belongs to one user at a time (its owner's lock or thread).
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
    explicit SessionMemoryBudget(std::uint64_t limitBytes) : limit_(limitBytes) {}
    SessionMemoryBudget(const SessionMemoryBudget&) = delete;
    SessionMemoryBudget& operator=(const SessionMemoryBudget&) = delete;

    // Takes `bytes` when they fit under the limit; false (and nothing taken) otherwise.
    bool tryCharge(std::uint64_t bytes);
    // Takes `bytes` whatever the limit says.
    void forceCharge(std::uint64_t bytes);
    void release(std::uint64_t bytes);
    // Whether `bytes` would fit now, `beyond` past the limit at the most (a look, not a
    // promise: others charge meanwhile).
    bool hasRoomFor(std::uint64_t bytes, std::uint64_t beyond = 0) const;

    // What the sessions may hold past the limit, all together: room for important data while
    // the sessions whose clients take nothing are ended. With the chunk pool's 16 MiB of
    // chunks kept beyond the budget (SessionChunkPool), the sessions hold at most 32 MiB more
    // than the limit.
    static constexpr std::uint64_t kSlack = 16u << 20;
    // The largest stream window.
    static constexpr std::uint64_t kLargestStreamWindow = 32u << 20;

    // The last eighth of the limit: chunks kept in the pool and large requests stay out of it.
    std::uint64_t reserve() const { return limit() / 8; }
    // Whether `bytes` would fit now and leave the reserve free (a look, as hasRoomFor).
    bool hasRoomOutsideReserve(std::uint64_t bytes) const { return hasRoomFor(bytes + reserve()); }

    // The most stream data one session keeps for its client: the limit, at most
    // kLargestStreamWindow. In bytes, not time, since it is memory that it bounds (a second of
    // a full-rate stream is over 100 MB); the pieces are shared, so the sessions that fall
    // behind on a stream hold about one window of it together, and the slack leaves room for
    // what cannot be given up beside it (admits). At 32 MiB a client may fall a quarter of a
    // second behind a full-rate stream, besides what its socket holds, before it loses any; at
    // the smallest budget, 16 MiB, 0.14 s.
    std::uint64_t streamWindow() const { return std::min(limit(), kLargestStreamWindow); }

    // Stream pieces held: shared by the sessions that queue them and gone once the last has
    // sent or dropped them.
    void noteStreamHeld(std::uint64_t added, std::uint64_t removed) {
        streamHeld_.fetch_add(added - removed, std::memory_order_relaxed);
    }
    // Whether `bytes` would fit now once the stream data held had gone, `beyond` past the
    // limit at the most (a look, as hasRoomFor).
    bool hasRoomBesideStream(std::uint64_t bytes, std::uint64_t beyond = 0) const;

    // Fixed charges (see above), held besides the counts of what is used.
    void noteFixed(std::uint64_t added, std::uint64_t removed) {
        fixed_.fetch_add(added - removed, std::memory_order_relaxed);
    }
    std::uint64_t fixed() const { return fixed_.load(std::memory_order_relaxed); }
    // Whether a new session of `fixedBytes` may be taken in: the fixed charges with it and a
    // stream window fit the limit and its slack, and so does what is used beside stream data
    // with it.
    bool admits(std::uint64_t fixedBytes) const;
    // The first half of that: whether the fixed charges with `fixedBytes` more and a stream
    // window fit the limit and its slack.
    bool fitsFixed(std::uint64_t fixedBytes) const;

    std::uint64_t used() const { return used_.load(std::memory_order_relaxed); }
    std::uint64_t limit() const { return limit_.load(std::memory_order_relaxed); }
    // Set at start, before sessions run.
    void setLimit(std::uint64_t limitBytes) { limit_.store(limitBytes); }

  private:
    std::atomic<std::uint64_t> used_{0};
    std::atomic<std::uint64_t> limit_;
    std::atomic<std::uint64_t> streamHeld_{0};
    std::atomic<std::uint64_t> fixed_{0};
};

// A user's share of a budget: what it holds now, moved up and down in whole amounts.
class SessionMemoryCharge {
  public:
    enum class Kind { Transient, Fixed };
    explicit SessionMemoryCharge(SessionMemoryBudget& budget, Kind kind = Kind::Transient)
        : budget_(&budget), fixed_(kind == Kind::Fixed) {}
    SessionMemoryCharge(SessionMemoryCharge&& other) noexcept;
    SessionMemoryCharge& operator=(SessionMemoryCharge&& other) noexcept;
    SessionMemoryCharge(const SessionMemoryCharge&) = delete;
    SessionMemoryCharge& operator=(const SessionMemoryCharge&) = delete;
    ~SessionMemoryCharge() { lowerTo(0); }

    // Holds at least `bytes` afterwards, or returns false and holds what it held.
    bool raiseTo(std::uint64_t bytes);
    // Holds at least `bytes` afterwards, past the limit if need be.
    void forceTo(std::uint64_t bytes);
    // Holds at most `bytes` afterwards; gives back the rest.
    void lowerTo(std::uint64_t bytes);

    std::uint64_t held() const { return held_; }
    SessionMemoryBudget& budget() const { return *budget_; }

  private:
    SessionMemoryBudget* budget_;
    bool fixed_;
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
enum class SessionMemoryRefusal { StreamData, Request, Connection };
// Logs that `what` was refused for want of room in `budget`, through the process-wide log
// summary (one kind of line each for requests and connections; stream data counts as lost
// stream data). Any thread.
void LogSessionMemoryRefusal(SessionMemoryRefusal kind, const std::string& what,
                             const SessionMemoryBudget& budget);

}  // namespace trlab
