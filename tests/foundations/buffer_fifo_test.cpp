#include "foundations/buffer_fifo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace trlab {
namespace {

using Writer = QXFifo::DataAccessor<QXFifo::WriterPolicy>;
using Reader = QXFifo::DataAccessor<QXFifo::ReaderPolicy>;

// A small FIFO: 4 descriptors over a 100-byte ring, so that wrap and exhaustion are easy
// to reach.
using SmallFifo = BufferFifo<4, 100>;

// Reserves and publishes `length` bytes filled with `tag`; returns the offset into the ring
// (relative to `base`) or -1 when the FIFO refused.
long put(QXFifo& fifo, unsigned length, unsigned char tag = 0xAB,
         const unsigned char* base = nullptr) {
    unsigned char* data = nullptr;
    if (!fifo.beginWrite(&data, length)) {
        return -1;
    }
    std::fill(data, data + length, tag);
    fifo.endWrite();
    return base == nullptr ? 0 : data - base;
}

// Reads and removes the oldest message; returns its length or -1 when empty.
long take(QXFifo& fifo) {
    unsigned char* data = nullptr;
    unsigned length = 0;
    if (!fifo.beginRead(&data, &length)) {
        return -1;
    }
    fifo.endRead();
    return length;
}

unsigned char* ringStart(QXFifo& fifo) {
    // The first block on an empty, cleared FIFO lies at the ring start.
    fifo.clear();
    unsigned char* data = nullptr;
    EXPECT_TRUE(fifo.beginWrite(&data, 0));
    fifo.cancelWrite();
    return data;
}

// One scenario: messages written and read in turn, then one reservation that must land at
// an expected offset or fail.
struct PlacementCase {
    const char* name;
    std::vector<int> ops;  // > 0 write that many bytes, < 0 read one message, 0 write 0 bytes
    unsigned reserve;
    long expectedOffset;  // -1: the reservation fails
};

TEST(BufferFifoTest, PlacementOfReservations) {
    const PlacementCase cases[] = {
        {"whole ring on empty FIFO", {}, 100, 0},
        {"one byte more than the ring", {}, 101, -1},
        {"block behind the last one", {30}, 20, 30},
        {"block that would end exactly at the ring end goes to the start", {50, -1, 10}, 40, 0},
        {"... and fails there when the oldest message starts inside it", {20, -1, 30}, 50, -1},
        {"block fitting between ring start and oldest message", {40, 40, -1}, 40, 0},
        {"block one byte too long for the gap before the oldest", {40, 40, -1}, 41, -1},
        {"wrapped unread bytes, oldest near the end: gap up to it", {60, 30, -1, 20}, 40, 20},
        {"wrapped unread bytes: block reaching into the oldest fails", {60, 30, -1, 20}, 41, -1},
        {"wrapped unread bytes: fits neither before the end nor at the start",
         {60, 30, -1, 20},
         80,
         -1},
        {"all descriptors in use although bytes are free", {1, 1, 1, 1}, 1, -1},
        {"zero-length message on a ring that is full of bytes", {100}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmallFifo fifo;
        unsigned char* base = ringStart(fifo);
        for (int op : c.ops) {
            if (op >= 0) {
                ASSERT_GE(put(fifo, static_cast<unsigned>(op)), 0);
            } else {
                ASSERT_GE(take(fifo), 0);
            }
        }
        const unsigned sizeBefore = fifo.size();
        unsigned char* data = nullptr;
        const bool reserved = fifo.beginWrite(&data, c.reserve);
        if (c.expectedOffset < 0) {
            EXPECT_FALSE(reserved);
        } else {
            ASSERT_TRUE(reserved);
            EXPECT_EQ(data - base, c.expectedOffset);
        }
        EXPECT_EQ(fifo.size(), sizeBefore);  // a reservation publishes nothing
    }
}

TEST(BufferFifoTest, SizeEqualsCapacityWhenAllDescriptorsAreUsed) {
    SmallFifo fifo;
    for (int i = 0; i < 4; ++i) {
        ASSERT_GE(put(fifo, 1), 0);
    }
    EXPECT_EQ(fifo.size(), 4u);
    EXPECT_EQ(fifo.capacity(), 4u);
    EXPECT_EQ(put(fifo, 1), -1);
    EXPECT_EQ(take(fifo), 1);
    EXPECT_GE(put(fifo, 1), 0);  // a descriptor came free
}

TEST(BufferFifoTest, PartialReadLeavesTheRestAsOldestMessage) {
    SmallFifo fifo;
    unsigned char* data = nullptr;
    ASSERT_TRUE(fifo.beginWrite(&data, 40));
    std::iota(data, data + 40, 0);
    fifo.endWrite();

    unsigned char* read = nullptr;
    unsigned length = 10;
    ASSERT_TRUE(fifo.beginRead(&read, &length));
    EXPECT_EQ(length, 10u);
    fifo.endRead();
    EXPECT_EQ(fifo.size(), 1u);

    length = 0;
    ASSERT_TRUE(fifo.beginRead(&read, &length));
    EXPECT_EQ(length, 30u);
    EXPECT_EQ(read[0], 10);  // the rest starts 10 bytes later

    length = 1000;  // more than the message holds: the message
    ASSERT_TRUE(fifo.beginRead(&read, &length));
    EXPECT_EQ(length, 30u);
    fifo.endRead();
    EXPECT_EQ(fifo.size(), 0u);
}

TEST(BufferFifoTest, ZeroLengthMessageIsPublishedAndRemoved) {
    SmallFifo fifo;
    ASSERT_GE(put(fifo, 0), 0);
    EXPECT_EQ(fifo.size(), 1u);
    EXPECT_EQ(take(fifo), 0);
    EXPECT_EQ(fifo.size(), 0u);
}

TEST(BufferFifoTest, ShortenedPublicationGivesBackTheRestOfTheReservation) {
    SmallFifo fifo;
    unsigned char* base = ringStart(fifo);
    unsigned char* data = nullptr;
    ASSERT_TRUE(fifo.beginWrite(&data, 50));
    EXPECT_THROW(fifo.endWrite(51), QXOverflowException);
    EXPECT_EQ(fifo.size(), 0u);
    fifo.endWrite(20);
    EXPECT_EQ(put(fifo, 10, 0, base), 20);
    EXPECT_EQ(take(fifo), 20);
}

TEST(BufferFifoTest, ConsumingMoreThanTheOldestMessageThrowsAndChangesNothing) {
    SmallFifo fifo;
    ASSERT_GE(put(fifo, 8), 0);
    unsigned char* data = nullptr;
    unsigned length = 0;
    ASSERT_TRUE(fifo.beginRead(&data, &length));
    EXPECT_THROW(fifo.endRead(9), QXUnderrunException);
    EXPECT_EQ(fifo.size(), 1u);
    fifo.endRead(8);
    EXPECT_EQ(fifo.size(), 0u);
    EXPECT_THROW(fifo.endRead(1), QXUnderrunException);  // empty FIFO
    fifo.endRead();                                      // nothing handed out: no effect
    EXPECT_EQ(fifo.size(), 0u);
}

TEST(BufferFifoTest, CoalesceMergesBackToBackMessages) {
    struct Case {
        const char* name;
        unsigned maxLength;
        std::vector<unsigned> expected;
    };
    const Case cases[] = {
        {"no limit", 0, {60}},
        {"limit 50", 50, {30, 30}},
        {"limit below every sum", 25, {10, 20, 30}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BufferFifo<8, 1000> fifo;
        for (unsigned length : {10u, 20u, 30u}) {
            ASSERT_GE(put(fifo, length), 0);
        }
        fifo.coalesce(c.maxLength);
        std::vector<unsigned> lengths;
        for (long length; lengths.size() < 8 && (length = take(fifo)) >= 0;) {
            lengths.push_back(static_cast<unsigned>(length));
        }
        EXPECT_EQ(lengths, c.expected);
    }
}

TEST(BufferFifoTest, CoalesceKeepsAWrappedMessageSeparateAndDataInOrder) {
    SmallFifo fifo;
    ASSERT_GE(put(fifo, 60, 1), 0);
    ASSERT_EQ(take(fifo), 60);
    ASSERT_GE(put(fifo, 20, 2), 0);  // 60..80
    ASSERT_GE(put(fifo, 15, 3), 0);  // 80..95
    ASSERT_GE(put(fifo, 10, 4), 0);  // wraps to 0..10
    fifo.coalesce(0);
    EXPECT_EQ(fifo.size(), 2u);
    unsigned char* data = nullptr;
    unsigned length = 0;
    ASSERT_TRUE(fifo.beginRead(&data, &length));
    ASSERT_EQ(length, 35u);
    EXPECT_EQ(data[0], 2);
    EXPECT_EQ(data[34], 3);
    fifo.endRead();
    EXPECT_EQ(take(fifo), 10);
}

TEST(BufferFifoTest, UsedFractionIsTheLargerOfTheBytesAndTheDescriptorsInUse) {
    struct Case {
        const char* name;
        std::vector<int> ops;  // > 0 write that many bytes, < 0 read one message
        double expected;
    };
    const std::vector<Case> cases = {
        {"empty", {}, 0.0},
        {"one message", {30}, 0.30},
        {"oldest read", {30, 30, -1}, 0.30},
        {"newest wrapped to the ring start", {60, -1, 20, 15, 10}, 0.50},
        {"all read", {60, -1}, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BufferFifo<16, 100> fifo;  // bytes run out long before descriptors
        for (int op : c.ops) {
            if (op > 0) {
                ASSERT_GE(put(fifo, static_cast<unsigned>(op)), 0);
            } else {
                ASSERT_GE(take(fifo), 0);
            }
        }
        EXPECT_DOUBLE_EQ(fifo.usedFraction(), c.expected);
    }
    BufferFifo<4, 1000> fewDescriptors;
    ASSERT_GE(put(fewDescriptors, 1), 0);
    ASSERT_GE(put(fewDescriptors, 1), 0);
    ASSERT_GE(put(fewDescriptors, 1), 0);
    EXPECT_DOUBLE_EQ(fewDescriptors.usedFraction(), 0.75);
}

TEST(BufferFifoTest, HasRoomForAnswersWhatTheNextWritesWouldFind) {
    struct Case {
        const char* name;
        std::vector<int> ops;  // > 0 write that many bytes, < 0 read one message
        unsigned length;
        unsigned count;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"empty", {}, 99, 1, true},
        {"longer than the ring", {}, 101, 1, false},
        {"behind the newest", {30}, 60, 1, true},
        {"reaching the unread bytes", {30, 30}, 40, 1, false},
        {"at the ring start once the oldest is read", {30, 30, 30, -1, -1}, 30, 1, true},
        {"reaching the oldest unread byte", {30, 30, 30, -1}, 31, 1, false},
        {"descriptors left", {1, 1}, 1, 2, true},
        {"too few descriptors left", {1, 1, 1}, 1, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BufferFifo<4, 100> fifo;
        for (int op : c.ops) {
            if (op > 0) {
                ASSERT_GE(put(fifo, static_cast<unsigned>(op)), 0);
            } else {
                ASSERT_GE(take(fifo), 0);
            }
        }
        EXPECT_EQ(fifo.hasRoomFor(c.length, c.count), c.expected);
        // The answer writes nothing, and a write of that length then meets the same room.
        const long queued =
            std::count_if(c.ops.begin(), c.ops.end(), [](int op) { return op > 0; }) -
            std::count_if(c.ops.begin(), c.ops.end(), [](int op) { return op < 0; });
        EXPECT_EQ(fifo.size(), static_cast<unsigned>(queued));
        if (c.count == 1) {
            EXPECT_EQ(put(fifo, c.length) >= 0, c.expected);
        }
    }
}

TEST(BufferFifoTest, ClearEmptiesAndRestartsAtTheRingStart) {
    SmallFifo fifo;
    unsigned char* base = ringStart(fifo);
    ASSERT_GE(put(fifo, 30), 0);
    ASSERT_GE(put(fifo, 30), 0);
    fifo.clear();
    EXPECT_EQ(fifo.size(), 0u);
    EXPECT_EQ(put(fifo, 10, 0, base), 0);
}

TEST(BufferFifoTest, CountsKeepWorkingPastManyWraps) {
    BufferFifo<4, 64> fifo;
    for (unsigned i = 0; i < 10000; ++i) {
        unsigned char* data = nullptr;
        const unsigned length = 1 + i % 23;
        ASSERT_TRUE(fifo.beginWrite(&data, length)) << i;
        data[0] = static_cast<unsigned char>(i);
        fifo.endWrite();
        unsigned got = 0;
        ASSERT_TRUE(fifo.beginRead(&data, &got));
        ASSERT_EQ(got, length);
        ASSERT_EQ(data[0], static_cast<unsigned char>(i));
        fifo.endRead();
    }
}

// One producer and one consumer thread: every message arrives once, whole and in order.
TEST(BufferFifoTest, ProducerAndConsumerThreadsShareTheFifoWithoutLoss) {
    auto fifo = std::make_shared<BufferFifo<64, 4096>>();
    constexpr unsigned kMessages = 20000;
    std::thread producer([&] {
        for (unsigned i = 0; i < kMessages;) {
            const unsigned length = 4 + i % 200;
            Writer writer(fifo, length);
            if (!writer) {
                std::this_thread::yield();
                continue;
            }
            for (unsigned b = 0; b < length; ++b) {
                writer[b] = static_cast<unsigned char>(i + b);
            }
            writer.commit();
            ++i;
        }
    });
    unsigned received = 0;
    bool intact = true;
    while (received < kMessages) {
        Reader reader(fifo, 0);
        if (!reader) {
            std::this_thread::yield();
            continue;
        }
        const unsigned expectedLength = 4 + received % 200;
        intact = intact && reader.length() == expectedLength;
        for (unsigned b = 0; intact && b < reader.length(); ++b) {
            intact = reader[b] == static_cast<unsigned char>(received + b);
        }
        reader.commit();
        ++received;
    }
    producer.join();
    EXPECT_TRUE(intact);
    EXPECT_EQ(fifo->size(), 0u);
}

long residentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// A device's input and output FIFOs and a stream buffer reserve about 30 MiB; only what is
// used may become resident.
TEST(BufferFifoTest, LargeFifosCostNoResidentMemoryUntilUsed) {
    const long before = residentKiB();
    ASSERT_GT(before, 0);
    auto input = std::make_unique<BufferFifo<524288, 8388608>>();
    auto output = std::make_unique<BufferFifo<65536, 1048576>>();
    auto stream = std::make_unique<BufferFifo<524288, 4194304>>();
    for (int i = 0; i < 100; ++i) {
        ASSERT_GE(put(*input, 64), 0);
        ASSERT_GE(put(*stream, 64), 0);
    }
    const long after = residentKiB();
    EXPECT_LT(after - before, 4 * 1024) << "KiB made resident";
}

}  // namespace
}  // namespace trlab
