// How a session's lost stream data is logged: as a count, at most once every kInterval, so
// that a day of slow readers leaves the log's other lines in place. The first loss is logged
// at once; the losses after it are counted and logged with the first loss after the interval.
//
// Ownership: a plain value, owned by its session's write queue.
// Lifetime: as long as its queue.
// Thread-safety: none of its own; its queue's lock guards it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace trlab {

class SessionDropLog {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kInterval{5};

    // What one line reports: the stream blocks lost since the last line, those of them lost
    // for want of memory (the rest found the client's FIFO too full), and over how long.
    struct Line {
        std::uint64_t blocks;
        std::uint64_t forMemory;
        Clock::duration over;
    };

    // Notes `blocks` lost at `now`; returns the line to log now, if one is due.
    std::optional<Line> lost(std::uint64_t blocks, bool forMemory, Clock::time_point now) {
        total_ += blocks;
        blocks_ += blocks;
        forMemory_ += forMemory ? blocks : 0;
        if (lastLine_ && now - *lastLine_ < kInterval) {
            return std::nullopt;
        }
        const Line line{blocks_, forMemory_, lastLine_ ? now - *lastLine_ : Clock::duration{}};
        blocks_ = 0;
        forMemory_ = 0;
        lastLine_ = now;
        return line;
    }
    // Stream blocks lost since the session began.
    std::uint64_t total() const { return total_; }

  private:
    std::optional<Clock::time_point> lastLine_;
    std::uint64_t blocks_ = 0;
    std::uint64_t forMemory_ = 0;
    std::uint64_t total_ = 0;
};

}  // namespace trlab
