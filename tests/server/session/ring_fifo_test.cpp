#include "server/session/ring_fifo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <numeric>
#include <vector>

namespace trlab {
namespace {

using Ring = RingFifo<4194304>;
constexpr unsigned kSize = 4194304;
constexpr unsigned kChunk = ChunkPool::kChunkSize;

std::vector<unsigned char> pattern(unsigned length, unsigned seed) {
    std::vector<unsigned char> bytes(length);
    for (unsigned i = 0; i < length; ++i) {
        bytes[i] = static_cast<unsigned char>((i * 7 + seed) & 0xFF);
    }
    return bytes;
}

bool put(Ring& ring, const std::vector<unsigned char>& bytes) {
    QXFifo::DataAccessor<QXFifo::WriterPolicy> block(&ring, bytes.size());
    if (!block) {
        return false;
    }
    block.commit(bytes.data(), bytes.size());
    return true;
}

std::vector<unsigned char> take(Ring& ring, unsigned length) {
    QXFifo::DataAccessor<QXFifo::ReaderPolicy> block(&ring, length);
    if (!block) {
        return {};
    }
    std::vector<unsigned char> bytes(block.data(), block.end());
    block.commit();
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
    auto ring = std::make_shared<Ring>();
    EXPECT_EQ(ring->capacity(), kSize);
    ASSERT_TRUE(put(*ring, pattern(kSize, 1)));
    EXPECT_EQ(ring->size(), kSize);
    EXPECT_EQ(ring->freeSpace(), 0u);
    EXPECT_FALSE(put(*ring, pattern(1, 0)));
    EXPECT_EQ(ring->size(), kSize);
    EXPECT_EQ(take(*ring, 0), pattern(kSize, 1));
    EXPECT_EQ(ring->size(), 0u);
    EXPECT_FALSE(put(*ring, pattern(kSize + 1, 0)));
}

TEST(RingFifo, BlockEndingAtAChunksEndIsWrittenAndReadInPlace) {
    for (unsigned start : {kChunk - 100, kSize - 100}) {
        SCOPED_TRACE(testing::Message() << "start " << start);
        auto ring = std::make_shared<Ring>();
        advanceTo(*ring, start);
        unsigned char* tail = nullptr;
        ASSERT_TRUE(ring->beginWrite(&tail, 100));
        ring->endWrite();
        unsigned char* readWhere = nullptr;
        unsigned length = 0;
        ASSERT_TRUE(ring->beginRead(&readWhere, &length));
        EXPECT_EQ(readWhere, tail) << "no bounce buffer for a block that fits";
        EXPECT_EQ(length, 100u);
        ring->endRead();
        EXPECT_EQ(ring->heldChunks(), 0u) << "the chunk passed went back";
    }
}

TEST(RingFifo, WrappedBlocksComeBackInOnePieceInOrder) {
    struct Case {
        unsigned start;   // ring offset where the block begins
        unsigned length;  // block length
    };
    for (const Case& c : {Case{kSize - 1, 2}, Case{kSize - 1000, 5000}, Case{100, kSize - 50},
                          Case{kSize / 2, kSize}}) {
        SCOPED_TRACE(testing::Message() << "start " << c.start << " length " << c.length);
        auto ring = std::make_shared<Ring>();
        advanceTo(*ring, c.start);
        const auto bytes = pattern(c.length, c.start);
        ASSERT_TRUE(put(*ring, bytes));
        EXPECT_EQ(take(*ring, 0), bytes);
        EXPECT_EQ(ring->size(), 0u);
    }
}

TEST(RingFifo, WhatLiesBeforeAChunksEndIsReadInPlaceAndTheRestNext) {
    auto ring = std::make_shared<Ring>();
    EXPECT_EQ(ring->readableInPlace(), 0u);
    advanceTo(*ring, kSize - 1000);
    const auto bytes = pattern(5000, 3);
    ASSERT_TRUE(put(*ring, bytes));
    ASSERT_EQ(ring->readableInPlace(), 1000u);
    {
        QXFifo::DataAccessor<QXFifo::ReaderPolicy> block(ring.get(), ring->readableInPlace());
        ASSERT_TRUE(block);
        ASSERT_EQ(block.length(), 1000u);
        EXPECT_TRUE(std::equal(block.data(), block.end(), bytes.begin()));
        block.commit();
    }
    ASSERT_EQ(ring->readableInPlace(), 4000u);
    EXPECT_EQ(take(*ring, ring->readableInPlace()),
              std::vector<unsigned char>(bytes.begin() + 1000, bytes.end()));
    EXPECT_EQ(ring->readableInPlace(), 0u);
}

TEST(RingFifo, PartialConsumeHandsTheRestOutAgain) {
    auto ring = std::make_shared<Ring>();
    advanceTo(*ring, kSize - 10);
    const auto bytes = pattern(30, 3);
    ASSERT_TRUE(put(*ring, bytes));
    {
        QXFifo::DataAccessor<QXFifo::ReaderPolicy> block(ring.get(), 0);
        ASSERT_TRUE(block);
        ASSERT_EQ(block.length(), 30u);
        block.commit(12u);  // as a send that took only 12 bytes
    }
    EXPECT_EQ(ring->size(), 18u);
    EXPECT_EQ(take(*ring, 0), std::vector<unsigned char>(bytes.begin() + 12, bytes.end()));
    {
        ASSERT_TRUE(put(*ring, bytes));
        QXFifo::DataAccessor<QXFifo::ReaderPolicy> block(ring.get(), 0);
        EXPECT_THROW(block.commit(31u), QXException);
    }
    // An accessor released without commit consumes nothing.
    {
        QXFifo::DataAccessor<QXFifo::ReaderPolicy> block(ring.get(), 0);
        ASSERT_TRUE(block);
    }
    EXPECT_EQ(ring->size(), 30u);
}

TEST(RingFifo, ShortenedEndsAndOverrunsAreChecked) {
    auto ring = std::make_shared<Ring>();
    advanceTo(*ring, kSize - 8);
    unsigned char* where = nullptr;
    // A wrapped reservation published shorter than it was asked for, both still wrapping
    // and no longer wrapping.
    ASSERT_TRUE(ring->beginWrite(&where, 20));
    for (unsigned i = 0; i < 20; ++i) {
        where[i] = static_cast<unsigned char>(i);
    }
    EXPECT_THROW(ring->endWrite(21), QXOverflowException);
    ring->endWrite(5);
    ASSERT_TRUE(ring->beginWrite(&where, 20));
    for (unsigned i = 0; i < 20; ++i) {
        where[i] = static_cast<unsigned char>(100 + i);
    }
    ring->endWrite(6);
    std::vector<unsigned char> expected = {0, 1, 2, 3, 4, 100, 101, 102, 103, 104, 105};
    EXPECT_EQ(take(*ring, 0), expected);

    unsigned length = 0;
    ASSERT_TRUE(put(*ring, pattern(4, 0)));
    ASSERT_TRUE(ring->beginRead(&where, &length));
    EXPECT_FALSE(ring->beginRead(&where, &length)) << "one read block at a time";
    EXPECT_THROW(ring->endRead(5), QXUnderrunException);
    ring->cancelRead();
    EXPECT_EQ(ring->size(), 4u);
    ring->clear();
    EXPECT_EQ(ring->size(), 0u);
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
