// A subscriber for benchmarks of the dispatcher's output: its write function copies each
// block into a 4 MiB sink, as a session copies it into its write FIFO, and counts the bytes;
// its piece function does the same with each stream piece (a subscriber without one gets no
// stream data), so both its functions go into the subscriber.
//
// Ownership: owns its sink; the subscriber's context must point at the session itself.
// Lifetime: outlives the dispatcher tree it is subscribed in.
// Thread-safety: written by the dispatcher's one thread; read after the run.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tree/stream_piece.h"
#include "tree/subscriptions.h"

namespace trlab {

struct CopyingSession {
    Subscriber subscriber;
    std::vector<std::uint8_t> sink = std::vector<std::uint8_t>(4u << 20);
    std::uint64_t bytes = 0;
};

// The subscriber's write function; `context` is the CopyingSession.
inline int copyWrite(const std::uint8_t* data, std::uint32_t length, void* context,
                     std::int32_t) {
    auto* session = static_cast<CopyingSession*>(context);
    const std::uint32_t n =
        std::min<std::uint32_t>(length, static_cast<std::uint32_t>(session->sink.size()));
    std::memcpy(session->sink.data(), data, n);
    session->bytes += length;
    return 0;
}

// The subscriber's piece function; `context` is the CopyingSession.
inline void copyPiece(const StreamPieceRef& piece, void* context) {
    copyWrite(piece->data(), piece->length(), context, 0);
}

}  // namespace trlab
