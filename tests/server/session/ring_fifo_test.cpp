#include "server/session/ring_fifo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <vector>

namespace trlab {
namespace {

using Ring = RingFifo<4194304>;
constexpr unsigned kSize = 4194304;
constexpr unsigned kChunk = ChunkPool::kChunkSize;
constexpr unsigned kMostPieces = kSize / kChunk + 1;

std::vector<unsigned char> pattern(unsigned length, unsigned seed) {
    std::vector<unsigned char> bytes(length);
    for (unsigned i = 0; i < length; ++i) {
        bytes[i] = static_cast<unsigned char>((i * 7 + seed) & 0xFF);
    }
    return bytes;
}

bool put(Ring& ring, const std::vector<unsigned char>& bytes) {
    return ring.push(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

// The next `length` queued bytes (0: all), gathered from their pieces, and consumed.
std::vector<unsigned char> take(Ring& ring, unsigned length) {
    RingPiece pieces[kMostPieces];
    const unsigned count =
        ring.queuedPieces(length == 0 ? ring.size() : length, pieces, kMostPieces);
    std::vector<unsigned char> bytes;
    for (unsigned i = 0; i < count; ++i) {
        bytes.insert(bytes.end(), pieces[i].data, pieces[i].data + pieces[i].length);
    }
    EXPECT_TRUE(ring.skip(static_cast<std::uint32_t>(bytes.size())));
    return bytes;
}

// Moves both counters to `offset` without leaving data behind.
void advanceTo(Ring& ring, unsigned offset) {
    if (offset == 0) {
        return;
    }
    ASSERT_TRUE(put(ring, std::vector<unsigned char>(offset)));
    ASSERT_EQ(take(ring, 0).size(), offset);
}

TEST(RingFifo, FullRingRefusesEveryNonEmptyBlock) {
    Ring ring;
    EXPECT_EQ(ring.freeSpace(), kSize);
    ASSERT_TRUE(put(ring, pattern(kSize, 1)));
    EXPECT_EQ(ring.size(), kSize);
    EXPECT_EQ(ring.freeSpace(), 0u);
    EXPECT_FALSE(put(ring, pattern(1, 0)));
    EXPECT_EQ(ring.size(), kSize);
    EXPECT_EQ(take(ring, 0), pattern(kSize, 1));
    EXPECT_EQ(ring.size(), 0u);
    EXPECT_FALSE(put(ring, pattern(kSize + 1, 0)));
}

TEST(RingFifo, BlockEndingAtAChunksEndIsWrittenAndReadInPlace) {
    for (unsigned start : {kChunk - 100, kSize - 100}) {
        SCOPED_TRACE(testing::Message() << "start " << start);
        Ring ring;
        advanceTo(ring, start);
        const auto bytes = pattern(100, 5);
        ASSERT_TRUE(put(ring, bytes));
        RingPiece pieces[2];
        ASSERT_EQ(ring.queuedPieces(100, pieces, 2), 1u) << "one piece for a block that fits";
        EXPECT_TRUE(std::equal(pieces[0].data, pieces[0].data + pieces[0].length, bytes.begin(),
                               bytes.end()));
        ASSERT_TRUE(ring.skip(100));
        EXPECT_EQ(ring.heldChunks(), 0u) << "the chunk passed went back";
    }
}

// A block across the ring's end, or across several chunks, comes back in order, as one piece
// for each chunk it touches, each ending at its chunk's end but the last.
TEST(RingFifo, WrappedBlocksComeBackInOrderChunkByChunk) {
    struct Case {
        unsigned start;   // ring offset where the block begins
        unsigned length;  // block length
    };
    for (const Case& c : {Case{kSize - 1, 2}, Case{kSize - 1000, 5000}, Case{100, kSize - 50},
                          Case{kSize / 2, kSize}}) {
        SCOPED_TRACE(testing::Message() << "start " << c.start << " length " << c.length);
        Ring ring;
        advanceTo(ring, c.start);
        const auto bytes = pattern(c.length, c.start);
        ASSERT_TRUE(put(ring, bytes));
        RingPiece pieces[kMostPieces];
        const unsigned count = ring.queuedPieces(c.length, pieces, kMostPieces);
        const unsigned end = c.start % kChunk + c.length;
        EXPECT_EQ(count, (end + kChunk - 1) / kChunk);
        unsigned at = c.start;
        for (unsigned i = 0; i + 1 < count; ++i) {
            at += pieces[i].length;
            EXPECT_EQ(at % kChunk, 0u) << "piece " << i;
        }
        EXPECT_EQ(take(ring, 0), bytes);
        EXPECT_EQ(ring.size(), 0u);
    }
}

TEST(RingFifo, WhatLiesBeforeAChunksEndIsReadInPlaceAndTheRestNext) {
    Ring ring;
    RingPiece piece{};
    EXPECT_EQ(ring.queuedPieces(1000, &piece, 1), 0u);
    advanceTo(ring, kSize - 1000);
    const auto bytes = pattern(5000, 3);
    ASSERT_TRUE(put(ring, bytes));
    ASSERT_EQ(ring.queuedPieces(5000, &piece, 1), 1u);
    ASSERT_EQ(piece.length, 1000u);
    EXPECT_TRUE(std::equal(piece.data, piece.data + piece.length, bytes.begin()));
    ASSERT_TRUE(ring.skip(piece.length));
    ASSERT_EQ(ring.queuedPieces(5000, &piece, 1), 1u);
    ASSERT_EQ(piece.length, 4000u);
    EXPECT_TRUE(std::equal(piece.data, piece.data + piece.length, bytes.begin() + 1000));
    ASSERT_TRUE(ring.skip(piece.length));
    EXPECT_EQ(ring.queuedPieces(5000, &piece, 1), 0u);
}

TEST(RingFifo, PartialConsumeHandsTheRestOutAgain) {
    Ring ring;
    advanceTo(ring, kSize - 10);
    const auto bytes = pattern(30, 3);
    ASSERT_TRUE(put(ring, bytes));
    RingPiece pieces[4];
    ASSERT_EQ(ring.queuedPieces(30, pieces, 4), 2u);
    ASSERT_TRUE(ring.skip(12));  // as a send that took only 12 bytes
    EXPECT_EQ(ring.size(), 18u);
    EXPECT_EQ(take(ring, 0), std::vector<unsigned char>(bytes.begin() + 12, bytes.end()));
    ASSERT_TRUE(put(ring, bytes));
    EXPECT_FALSE(ring.skip(31)) << "more than is queued";
    // Pieces handed out and not consumed stay queued.
    ASSERT_EQ(ring.queuedPieces(30, pieces, 4), 1u);
    EXPECT_EQ(ring.size(), 30u);
    EXPECT_EQ(take(ring, 0), bytes);
}

// What a push would take of the pool is what the session charges before it: only chunks not
// held yet, across chunk ends and the ring's end.
TEST(RingFifo, ChunksForCountsTheChunksAPushWouldTake) {
    struct Case {
        unsigned start;   // ring offset where the push begins
        bool begun;       // whether the chunk at `start` is held (a byte lies queued in it)
        unsigned length;  // push length
        std::uint32_t chunks;
    };
    for (const Case& c :
         {Case{0, false, 1, 1}, Case{100, true, 1, 0}, Case{100, true, kChunk, 1},
          Case{kChunk - 1, true, 2, 1}, Case{kSize - 100, true, 200, 1},
          Case{kSize - 100, false, 2 * kChunk, 3}, Case{kChunk, false, kChunk, 1}}) {
        SCOPED_TRACE(testing::Message()
                     << "start " << c.start << " begun " << c.begun << " length " << c.length);
        Ring ring;
        advanceTo(ring, c.begun ? c.start - 1 : c.start);
        if (c.begun) {
            ASSERT_TRUE(put(ring, pattern(1, 0)));
        }
        ring.releaseIdle();
        const std::uint32_t held = ring.heldChunks();
        EXPECT_EQ(held, c.begun ? 1u : 0u);
        EXPECT_EQ(ring.chunksFor(c.length), c.chunks);
        ASSERT_TRUE(put(ring, pattern(c.length, 1)));
        EXPECT_EQ(ring.heldChunks(), held + c.chunks);
    }
}

// Blocks pushed round the ring three times, wrapping round its end, while the reader takes
// them in pieces: every byte comes back as it was written, the ring holds only the chunks its
// queued bytes touch, and the chunks go round through the pool instead of being mapped anew.
TEST(RingFifo, ChunksGoRoundThroughThePoolAndKeepTheData) {
    ChunkPool pool(8u << 20, 0);
    {
        Ring ring(pool);
        unsigned seed = 0;
        std::deque<std::vector<unsigned char>> queued;
        std::uint64_t written = 0;
        std::uint64_t read = 0;
        std::size_t mostMapped = 0;
        while (written < 3u * kSize) {
            const unsigned length = 100000 + (seed * 37117) % 900000;
            std::vector<unsigned char> block = pattern(length, seed++);
            if (!ring.push(block.data(), length)) {
                ASSERT_FALSE(queued.empty());
                const std::vector<unsigned char>& oldest = queued.front();
                const auto size = static_cast<unsigned>(oldest.size());
                EXPECT_EQ(take(ring, size / 3),
                          std::vector<unsigned char>(oldest.begin(), oldest.begin() + size / 3));
                EXPECT_EQ(take(ring, size - size / 3),
                          std::vector<unsigned char>(oldest.begin() + size / 3, oldest.end()));
                read += size;
                queued.pop_front();
                const std::uint64_t held = written - read;
                EXPECT_LE(ring.heldChunks(), held / kChunk + 2);
                mostMapped = std::max(mostMapped, pool.mappedChunks());
                continue;
            }
            written += length;
            queued.push_back(std::move(block));
        }
        for (const auto& block : queued) {
            EXPECT_EQ(take(ring, static_cast<unsigned>(block.size())), block);
        }
        EXPECT_EQ(ring.size(), 0u);
        ring.releaseIdle();
        EXPECT_EQ(ring.heldChunks(), 0u);
        EXPECT_LE(mostMapped, kSize / kChunk + 2) << "chunks were reused, not mapped anew";
    }
    EXPECT_EQ(pool.mappedChunks(), pool.keptChunks()) << "all came back";
}

TEST(RingFifo, PushRefusesWhatDoesNotFit) {
    Ring ring;
    std::vector<unsigned char> block(kSize / 2 + 1, 7);
    ASSERT_TRUE(ring.push(block.data(), static_cast<std::uint32_t>(block.size())));
    EXPECT_FALSE(ring.push(block.data(), static_cast<std::uint32_t>(block.size())));
    EXPECT_EQ(ring.size(), block.size());
}

}  // namespace
}  // namespace trlab
