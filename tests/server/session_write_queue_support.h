// Stand-ins for the write queue's tests: a session with a manual clock, a client that takes
// what its socket would, and stream pieces made as the dispatcher makes them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "server/session/session_write_queue.h"
#include "tree/stream_piece.h"

namespace trlab {

class FakeSession final : public SessionWriteEnvironment {
  public:
    bool queuesForClient() override { return running; }
    void requestStop() override {
        running = false;
        ++stopRequests;
    }
    Clock::time_point now() override { return clock != nullptr ? *clock : ownClock; }
    int socketValue() override { return 7; }
    std::optional<std::uint64_t> unacknowledgedBytes() override { return unacknowledged; }
    // A wait for room, as an answer or a request makes: what the test lets happen meanwhile;
    // without it, the session ends (nothing would ever change).
    void awaitRoom() override {
        ++waits;
        if (meanwhile) {
            meanwhile();
        } else {
            requestStop();
        }
    }

    std::atomic<bool> running{true};
    int stopRequests = 0;
    int waits = 0;
    std::function<void()> meanwhile;
    // What the socket holds that the client has not acknowledged; unset, the socket cannot
    // tell (a send's progress counts).
    std::optional<std::uint64_t> unacknowledged;
    Clock::time_point ownClock{};
    // Sessions of one test may share a clock, as the server's do.
    Clock::time_point* clock = nullptr;
};

// What the session's thread does with a socket that takes `most` bytes: one gathered send
// after another, each consumed; returns the bytes the client got. With `unread`, the session
// whose client acknowledges none of them (they stay in its socket).
inline std::vector<std::uint8_t> clientTakes(SessionWriteQueue& queue,
                                             std::uint64_t most = UINT64_MAX,
                                             FakeSession* unread = nullptr) {
    std::vector<std::uint8_t> out;
    for (;;) {
        RingPiece pieces[17];
        const auto limit = static_cast<std::uint32_t>(std::min<std::uint64_t>(most, 1u << 20));
        const unsigned count = queue.sendablePieces(pieces, 17, limit);
        if (count == 0 || most == 0) {
            break;
        }
        std::uint64_t sent = 0;
        for (unsigned i = 0; i < count && sent < most; ++i) {
            const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(pieces[i].length, most - sent));
            out.insert(out.end(), pieces[i].data, pieces[i].data + n);
            sent += n;
        }
        if (unread != nullptr) {
            *unread->unacknowledged += sent;
        }
        queue.consume(sent);
        most -= sent;
    }
    return out;
}

// A stream piece of `length` bytes of `fill`, made as the dispatcher makes one.
inline StreamPieceRef makePiece(std::uint32_t length, std::uint8_t fill) {
    StreamPieceRef piece = StreamPiece::make(length);
    EXPECT_TRUE(piece);
    std::fill(piece->fill(), piece->fill() + length, fill);
    piece->setLength(length);
    return piece;
}

inline void writeBlock(SessionWriteQueue& queue, std::uint32_t length, std::uint8_t fill,
                       int priority) {
    const std::vector<std::uint8_t> block(length, fill);
    queue.write(block.data(), length, priority);
}

}  // namespace trlab
