#include "foundations/buffer_fifo.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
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

// --- A stream buffer's lap follows its stream's rate ---------------------------------------

// An endpoint's stream buffer, written with 64-byte records (a demodulator's samples), each
// holding its number, and drained as the dispatcher drains it (merged, then whole blocks)
// every 4 ms of a stepped clock that the writer reports to the FIFO.
using StreamFifo = BufferFifo<524288, 33554432>;
constexpr unsigned kRecord = 64;
constexpr std::uint64_t kDrainUs = 4000;
// Records per drain: 4 ms at 28.8 kSa/s, 460 kSa/s and the full 1.84 MSa/s.
constexpr std::uint64_t kSlow = 115;
constexpr std::uint64_t kHalfFast = 1843;
constexpr std::uint64_t kFull = 7373;

// Writes `count` records numbered from `next` on; false (and `next` where it stopped) when
// the FIFO refused one.
bool writeRecords(BufferFifoBase& fifo, std::uint64_t& next, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i, ++next) {
        unsigned char* data = nullptr;
        if (!fifo.beginWrite(&data, kRecord)) {
            return false;
        }
        std::memcpy(data, &next, sizeof next);
        std::memcpy(data + kRecord - sizeof next, &next, sizeof next);
        fifo.endWrite();
    }
    return true;
}

// Reads everything queued, checking that the records come whole and in order from `next`
// on; false at the first that does not.
bool drainRecords(BufferFifoBase& fifo, std::uint64_t& next) {
    fifo.coalesce(0x200000);
    unsigned char* data = nullptr;
    unsigned length = 0;
    while (fifo.beginRead(&data, &length)) {
        if (length % kRecord != 0) {
            return false;
        }
        for (unsigned at = 0; at < length; at += kRecord, ++next) {
            std::uint64_t first = 0;
            std::uint64_t last = 0;
            std::memcpy(&first, data + at, sizeof first);
            std::memcpy(&last, data + at + kRecord - sizeof last, sizeof last);
            if (first != next || last != next) {
                return false;
            }
        }
        fifo.endRead();
        fifo.coalesce(0x200000);
        length = 0;
    }
    return true;
}

// Whether the page holding `address` is resident.
bool pageResident(const unsigned char* address) {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const auto at = reinterpret_cast<std::uintptr_t>(address) / page * page;
    unsigned char flag = 0;
    return ::mincore(reinterpret_cast<void*>(at), page, &flag) == 0 && (flag & 1) != 0;
}

// A stream, its dispatcher and the device loop's clock.
struct Stream {
    std::unique_ptr<StreamFifo> fifo = std::make_unique<StreamFifo>();
    unsigned char* ring = ringStart(*fifo);
    std::uint64_t nowUs = 1000000;
    std::uint64_t written = 0;
    std::uint64_t read = 0;

    // `ms` of the stream at `perDrain` records every 4 ms, drained each time unless the
    // dispatcher is held up.
    void run(std::uint64_t perDrain, std::uint64_t ms, bool heldUp = false) {
        for (std::uint64_t t = 0; t < ms * 1000; t += kDrainUs) {
            ASSERT_TRUE(writeRecords(*fifo, written, perDrain));
            ASSERT_TRUE(heldUp || drainRecords(*fifo, read));
            nowUs += kDrainUs;
            fifo->followRate(nowUs);
        }
    }
    // The bytes of 280 ms at `perDrain` records every 4 ms, within the lap's bounds.
    static std::uint64_t lapOf(std::uint64_t perDrain) {
        return std::clamp<std::uint64_t>(perDrain * kRecord * 70, StreamFifo::kLapFloorBytes,
                                         33554432);
    }
    // The same rounded up to a whole large page beyond the small pages, as the lap is.
    static std::uint64_t roundedLapOf(std::uint64_t perDrain) {
        const std::uint64_t bytes = lapOf(perDrain);
        return bytes <= (2u << 20) ? bytes : (bytes + (2u << 20) - 1) / (2u << 20) * (2u << 20);
    }
};

// Drained as the dispatcher drains it, the writer goes round a lap of 280 ms of its stream,
// however long it runs (longer than the ring, which a writer going round the whole ring
// would make resident): at the full rate the whole ring, as without a lap.
TEST(BufferFifoTest, ADrainedStreamGoesRoundALapOfItsOwnRate) {
    for (const std::uint64_t perDrain : {kSlow, kHalfFast, kFull}) {
        SCOPED_TRACE(perDrain);
        Stream s;
        const std::uint64_t ms = std::max<std::uint64_t>(20000, 33554432 / kRecord / perDrain * 5);
        ASSERT_NO_FATAL_FAILURE(s.run(perDrain, ms));
        EXPECT_EQ(s.read, s.written);
        const StreamFifo::Lap lap = s.fifo->lap();
        EXPECT_GE(lap.bytes, Stream::lapOf(perDrain) * 9 / 10);
        EXPECT_LE(lap.bytes, Stream::roundedLapOf(perDrain));
        EXPECT_LE(lap.residentBytes, lap.bytes + perDrain * kRecord);
        EXPECT_LE(lap.residentSlots, std::max<std::uint64_t>(lap.slots + perDrain, 16384 + kSlow));
        if (lap.bytes + (2u << 20) < 33554432) {
            EXPECT_FALSE(pageResident(s.ring + lap.bytes + (1u << 20))) << "beyond the lap";
        } else {
            EXPECT_EQ(lap.bytes, 33554432u) << "the whole ring";
        }
    }
}

// The lap grows with the rate at the end of the first whole window at the new rate; the
// writer meanwhile goes on past the short lap's end while its reader has not read all.
TEST(BufferFifoTest, TheLapGrowsAtOnceWithTheRate) {
    Stream s;
    ASSERT_NO_FATAL_FAILURE(s.run(kSlow, 2000));
    EXPECT_EQ(s.fifo->lap().bytes, StreamFifo::kLapFloorBytes);
    ASSERT_NO_FATAL_FAILURE(s.run(kFull, 2 * StreamFifo::kRateWindowUs / 1000 + 4));
    EXPECT_EQ(s.fifo->lap().bytes, 33554432u);
    EXPECT_EQ(s.read, s.written);
}

// Whatever the lap, a reader held up from any moment leaves the writer as much room as a
// FIFO that goes round its whole ring: the same records fit, and all arrive in order.
// Cases: the reader keeps up until it stops, or lags a little or half a lap behind.
TEST(BufferFifoTest, ALapNeverMakesTheRingHoldLess) {
    for (const std::uint64_t lag : {0u, 2000u, 8192u}) {
        SCOPED_TRACE(lag);
        Stream withLap;
        Stream whole;  // never told the time: its lap is the whole ring
        std::uint64_t heldUp[2] = {0, 0};
        Stream* both[2] = {&withLap, &whole};
        for (int i = 0; i < 2; ++i) {
            Stream& s = *both[i];
            for (int step = 0; step < 3000; ++step) {  // 12 s at 28.8 kSa/s
                ASSERT_TRUE(writeRecords(*s.fifo, s.written, kSlow));
                if (s.written > lag) {  // reads up to `lag` records behind
                    for (unsigned char* data = nullptr; s.read + lag < s.written; ++s.read) {
                        unsigned length = kRecord;
                        ASSERT_TRUE(s.fifo->beginRead(&data, &length));
                        s.fifo->endRead(kRecord);
                    }
                }
                s.nowUs += kDrainUs;
                if (&s == &withLap) {
                    s.fifo->followRate(s.nowUs);
                }
            }
            const std::uint64_t before = s.written;
            while (writeRecords(*s.fifo, s.written, 1)) {
            }
            heldUp[i] = s.written - before;
            ASSERT_TRUE(drainRecords(*s.fifo, s.read));
            EXPECT_EQ(s.read, s.written);
        }
        EXPECT_EQ(withLap.fifo->lap().bytes, StreamFifo::kLapFloorBytes);
        EXPECT_GE(heldUp[0] + 1, heldUp[1]) << "records that fitted with a lap / without";
    }
}

// Once the stream has been slower for the length of the windows, the pages beyond its new
// lap go back, once: pages a backlog reached while the rate held stay, and a stream that
// stopped keeps its smallest lap.
TEST(BufferFifoTest, TheLapShrinksAndGivesPagesBackOnceAfterTheStreamSlows) {
    Stream s;
    ASSERT_NO_FATAL_FAILURE(s.run(kHalfFast, 2000));
    // The dispatcher held up for 600 ms: a backlog beyond the lap, then the same rate on.
    ASSERT_NO_FATAL_FAILURE(s.run(kHalfFast, 600, true));
    ASSERT_NO_FATAL_FAILURE(s.run(kHalfFast, 6000));
    const std::size_t backlog = s.fifo->lap().bytes + (4u << 20);
    EXPECT_TRUE(pageResident(s.ring + backlog)) << "a backlog's pages stay while the rate holds";
    EXPECT_TRUE(pageResident(s.ring + (6u << 20)));

    // Slower: the lap holds for the windows' length, then the pages beyond it go back.
    ASSERT_NO_FATAL_FAILURE(s.run(kSlow, 3000));
    EXPECT_TRUE(pageResident(s.ring + (6u << 20)));
    ASSERT_NO_FATAL_FAILURE(s.run(kSlow, 1500));
    StreamFifo::Lap lap = s.fifo->lap();
    EXPECT_EQ(lap.bytes, StreamFifo::kLapFloorBytes);
    // The window that spans the change of rate may set a lap a little longer first: pages
    // are given back once the lap is down by a quarter, so up to a third more stays.
    EXPECT_LE(lap.residentBytes, lap.bytes * 4 / 3 + kSlow * kRecord);
    EXPECT_FALSE(pageResident(s.ring + (6u << 20)));
    EXPECT_FALSE(pageResident(s.ring + backlog));
    EXPECT_FALSE(pageResident(s.ring + (2u << 20)));
    EXPECT_TRUE(pageResident(s.ring));

    // Going on, and stopped: what the lap holds stays resident.
    ASSERT_NO_FATAL_FAILURE(s.run(kSlow, 5000));
    ASSERT_NO_FATAL_FAILURE(s.run(0, 5000));
    EXPECT_TRUE(pageResident(s.ring));
    EXPECT_TRUE(pageResident(s.ring + StreamFifo::kLapFloorBytes / 2));
    EXPECT_EQ(s.read, s.written);
}

// Pages are given back only while no unread message wraps round the rings' end: a lap that
// shrinks while the reader is behind, with unread blocks at the end of the ring and the writer
// back within the lap at its start, keeps those blocks. Blocks of 64 KiB (a device loop's
// pass of a fast stream, merged), so that few messages fill the ring.
TEST(BufferFifoTest, UnreadDataThatWrapsRoundTheRingEndIsNeverGivenBack) {
    constexpr std::uint64_t kPerBlock = (64u << 10) / kRecord;
    const auto writeBlocks = [](StreamFifo& fifo, std::uint64_t& next, int blocks) {
        for (int b = 0; b < blocks; ++b) {
            unsigned char* data = nullptr;
            ASSERT_TRUE(fifo.beginWrite(&data, kPerBlock * kRecord)) << "block " << b;
            for (std::uint64_t r = 0; r < kPerBlock; ++r, ++next) {
                std::memcpy(data + r * kRecord, &next, sizeof next);
                std::memcpy(data + (r + 1) * kRecord - sizeof next, &next, sizeof next);
            }
            fifo.endWrite();
        }
    };
    Stream s;
    s.fifo->followRate(s.nowUs);
    // 28 MiB in a window, drained: a lap of the whole ring, the writer 4 MiB before its end.
    ASSERT_NO_FATAL_FAILURE(writeBlocks(*s.fifo, s.written, 448));
    ASSERT_TRUE(drainRecords(*s.fifo, s.read));
    s.nowUs += StreamFifo::kRateWindowUs;
    s.fifo->followRate(s.nowUs);
    ASSERT_EQ(s.fifo->lap().bytes, 33554432u);
    // The reader held up: the end of the ring fills and the writer goes on at its start.
    ASSERT_NO_FATAL_FAILURE(writeBlocks(*s.fifo, s.written, 64 + 8));
    // The stream stops: once the windows have passed, the lap is the smallest, and the writer
    // lies within it.
    for (std::size_t w = 0; w <= StreamFifo::kRateWindows; ++w) {
        s.nowUs += StreamFifo::kRateWindowUs;
        s.fifo->followRate(s.nowUs);
    }
    ASSERT_EQ(s.fifo->lap().bytes, StreamFifo::kLapFloorBytes);
    EXPECT_TRUE(pageResident(s.ring + (30u << 20))) << "unread";
    EXPECT_TRUE(drainRecords(*s.fifo, s.read)) << "at record " << s.read;
    EXPECT_EQ(s.read, s.written);
}

// A stream that stops (or slows to a trickle) with its writer beyond the new lap, as a fast
// stream mostly does, gives the pages beyond the lap back all the same once its reader has
// read all, and goes on writing in order from the ring start.
TEST(BufferFifoTest, AStreamThatStopsBeyondItsNewLapGivesThePagesBack) {
    for (const std::uint64_t after : {std::uint64_t{0}, std::uint64_t{1}}) {
        SCOPED_TRACE(after);
        Stream s;
        // 2.4 s at the full rate leave the writer some 14 MiB into the ring, which it went
        // round whole; then the stream stops, or writes a record every 4 ms.
        ASSERT_NO_FATAL_FAILURE(s.run(kFull, 2400));
        ASSERT_NO_FATAL_FAILURE(
            s.run(after, StreamFifo::kRateWindows * StreamFifo::kRateWindowUs / 1000 + 500));
        const StreamFifo::Lap lap = s.fifo->lap();
        EXPECT_EQ(lap.bytes, StreamFifo::kLapFloorBytes);
        EXPECT_LE(lap.residentBytes, std::size_t{StreamFifo::kLapFloorBytes});
        for (const std::size_t mib : {4u, 12u, 20u, 28u}) {
            EXPECT_FALSE(pageResident(s.ring + (mib << 20))) << mib << " MiB in";
        }
        ASSERT_NO_FATAL_FAILURE(s.run(kSlow, 100));
        EXPECT_EQ(s.read, s.written);
    }
}

// A dispatcher held up takes the writer of a slow stream beyond its lap, which stays short:
// once the stream has stopped for the length of the windows, those pages go back all the same.
TEST(BufferFifoTest, PagesABacklogTookBeyondAShortLapGoBackOnceTheStreamStops) {
    Stream s;
    // 1 s held up leaves the writer some 1.8 MiB into the ring; the lap is the 1 MiB floor.
    const unsigned char* beyond = s.ring + (3u << 19);
    ASSERT_NO_FATAL_FAILURE(s.run(kSlow, 1000));
    ASSERT_NO_FATAL_FAILURE(s.run(kSlow, 1000, true));
    ASSERT_EQ(s.fifo->lap().bytes, StreamFifo::kLapFloorBytes);
    ASSERT_TRUE(pageResident(beyond));
    ASSERT_NO_FATAL_FAILURE(
        s.run(0, StreamFifo::kRateWindows * StreamFifo::kRateWindowUs / 1000 + 500));
    EXPECT_EQ(s.read, s.written);
    EXPECT_LE(s.fifo->lap().residentBytes, std::size_t{StreamFifo::kLapFloorBytes});
    EXPECT_FALSE(pageResident(beyond));
    ASSERT_NO_FATAL_FAILURE(s.run(kSlow, 100));
    EXPECT_EQ(s.read, s.written);
}

// The writer starts again at the ring start, on a lap its clock sets, while the reader works
// on its own thread and drains in bursts: every message arrives once, whole and in order.
TEST(BufferFifoTest, StartingAgainOnALapLosesNothingBesideAReaderThread) {
    auto fifo = std::make_shared<StreamFifo>();
    constexpr unsigned kMessages = 400000;
    std::atomic<bool> readerGaveUp{false};
    std::thread producer([&] {
        for (unsigned i = 0; i < kMessages && !readerGaveUp.load();) {
            const unsigned length = 8 + i % 120;
            Writer writer(fifo, length);
            if (!writer) {
                std::this_thread::yield();
                continue;
            }
            std::memcpy(writer.data(), &i, sizeof i);
            std::memset(writer.data() + sizeof i, static_cast<int>(i & 0xFF), length - sizeof i);
            writer.commit();
            ++i;
            fifo->followRate(std::uint64_t{i} * 100);  // 10,000 messages a second
        }
    });
    unsigned received = 0;
    bool intact = true;
    while (intact && received < kMessages) {
        fifo->coalesce(0);
        Reader reader(fifo, 0);
        if (!reader) {
            std::this_thread::yield();
            continue;
        }
        // A merged block holds several messages back to back.
        for (unsigned at = 0; intact && at < reader.length(); ++received) {
            const unsigned length = 8 + received % 120;
            unsigned number = 0;
            std::memcpy(&number, reader.data() + at, sizeof number);
            intact = number == received && at + length <= reader.length() &&
                     reader.data()[at + length - 1] == (received & 0xFF);
            at += length;
        }
        intact = intact && reader.length() > 0;
        reader.commit();
    }
    readerGaveUp = true;
    producer.join();
    EXPECT_TRUE(intact) << "at message " << received;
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
