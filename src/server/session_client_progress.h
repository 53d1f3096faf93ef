// What a session's client has taken of what the server queued for it, and when: how long the
// oldest byte it has not taken has waited, and whether it takes its data at the rate it is
// offered. Both are told by what the server holds and sent, never by what the client's system
// reports (its receive buffer, its acknowledgements): a byte counts as taken once the socket
// took it, and a byte given up for others counts as not taken until the client takes one after
// it.
//
// Ownership: a plain value, owned by its session's write queue.
// Lifetime: as long as its queue.
// Thread-safety: none of its own; its queue's lock guards it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace trlab {

class SessionClientProgress {
  public:
    using Clock = std::chrono::steady_clock;

    explicit SessionClientProgress(Clock::time_point now);

    // `length` bytes were queued at stream position `at` (every byte queued before lies below).
    void wrote(std::uint64_t at, std::uint64_t length, Clock::time_point now);
    // The client has taken everything below stream position `position`, `sent` bytes of it
    // sent to it since the last call (given-up stretches it passed are not sent).
    void took(std::uint64_t position, std::uint64_t sent);
    // Everything queued is gone (the client left): nothing waits any more.
    void forgetAll();

    // When the oldest byte the client has not taken was queued; nothing when it has taken all.
    std::optional<Clock::time_point> oldestWaitingSince() const;
    // How long that byte has waited at `now` (zero when nothing waits).
    Clock::duration waited(Clock::time_point now) const;

    // Whether the client was sent at least kPaceShare of what was offered to it (`offered`: all
    // bytes ever offered, queued or dropped) over about the last kPaceWindow. Dropped and
    // given-up bytes count as offered and not sent, so a client that reads slower than its
    // stream never keeps pace, and one that lost a block once keeps pace again within the
    // window.
    bool keepsPace(Clock::time_point now, std::uint64_t offered);

    // Long enough that a client held up for a moment (a busy computer, a burst of answers) has
    // been sent most of it, short enough that a client that reads slower than its stream shows
    // within a few seconds.
    static constexpr std::chrono::seconds kPaceWindow{5};
    // A client that takes 60 % of its stream is below; one held up for up to 1.5 s in a
    // window (a busy computer; its FIFO half full of a full-rate stream takes 0.6 s) is above.
    static constexpr double kPaceShare = 0.7;
    // The write times are kept this fine, and at most kMostMarks of them (what is queued while
    // the record is full takes the last one's time): a byte's time may be reported older than
    // it is, never younger.
    static constexpr std::chrono::milliseconds kMarkStep{10};
    static constexpr std::size_t kMostMarks = 256;

  private:
    struct WriteMark {
        std::uint64_t position;  // the first byte queued at `at`
        Clock::time_point at;
    };
    struct PaceMark {
        Clock::time_point at;
        std::uint64_t offered;
        std::uint64_t sent;
    };

    // Oldest first; never empty; the first lies at or below taken_ while anything waits.
    std::deque<WriteMark> marks_;
    std::uint64_t written_ = 0;
    std::uint64_t taken_ = 0;
    std::uint64_t sent_ = 0;
    // A quarter of kPaceWindow apart, the oldest about kPaceWindow back; never empty.
    std::deque<PaceMark> pace_;
};

}  // namespace trlab
