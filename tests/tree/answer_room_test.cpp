/*
 * Checks when a FIFO of answers counts as having room, when a refused request is worth asking
 * again, and when a waiting owner is told to go on. The fixture plays both sides: put() queues
 * records as the writer, take() removes them as the reader and calls the bell after each one. A
 * test that counts rings has to fetch the bell from its AnswerRoom before it takes records, since
 * take() skips an empty bell.
 */
#include "tree/answer_room.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundations/qx_fifo.h"

namespace trlab {
namespace {

using Fifo = BufferFifo<8, 1024>;

// Room for 4 records of answers, one more of 100 bytes kept beside them; a waiting owner is
// woken once 2 records are left.
constexpr AnswerRoomRule kRule{
    .backlogRecords = 4, .keptBytes = 100, .keptRecords = 2, .bellRecords = 2};

class AnswerRoomTest : public ::testing::Test {
  protected:
    void put(unsigned records, unsigned bytes = 8) {
        const std::vector<std::uint8_t> data(bytes, 0x5A);
        for (unsigned i = 0; i < records; ++i) {
            QXFifo::DataAccessor<QXFifo::WriterPolicy> writer(fifo.get(), bytes);
            ASSERT_TRUE(writer.isValid());
            writer.commit(data.data(), bytes);
        }
    }
    // What the dispatcher does: takes a record, then calls the bell.
    void take(unsigned records) {
        for (unsigned i = 0; i < records; ++i) {
            QXFifo::DataAccessor<QXFifo::ReaderPolicy> reader(fifo.get(), 0);
            ASSERT_TRUE(reader.isValid());
            reader.commit();
            if (bell) {
                bell();
            }
        }
    }

    std::shared_ptr<Fifo> fifo = std::make_shared<Fifo>();
    int rings = 0;
    std::function<void()> bell;
};

TEST_F(AnswerRoomTest, RoomIsTheBacklogAndTheKeptRoomTogether) {
    struct Case {
        const char* what;
        AnswerRoomRule rule;
        unsigned records;
        unsigned bytes;
        bool room;
    };
    // The FIFO holds 8 records and 1024 bytes. One record of 960 bytes leaves at most 64, under
    // the 100 kept; 7 records leave one slot where 2 are kept, although the backlog limit of 8 is
    // not reached.
    const Case cases[] = {
        {"empty", kRule, 0, 8, true},
        {"below the backlog", kRule, 3, 8, true},
        {"at the backlog", kRule, 4, 8, false},
        {"bytes kept for one answer taken", kRule, 1, 960, false},
        {"records kept for answers taken", {8, 8, 2, 2}, 7, 8, false},
        {"no room kept: the backlog alone", {4, 0, 0, 3}, 1, 1000, true},
        {"no room kept, at the backlog", {4, 0, 0, 3}, 4, 8, false},
    };
    for (const Case& c : cases) {
        fifo = std::make_shared<Fifo>();
        put(c.records, c.bytes);
        const AnswerRoom room(fifo, c.rule);
        EXPECT_EQ(room.hasRoom(), c.room) << c.what;
    }
}

TEST_F(AnswerRoomTest, OnlyAGetThatMayFitLaterIsAskedAgain) {
    struct Case {
        const char* what;
        QXResult_enum handled;
        bool isGet;
        unsigned queued;
        bool again;
    };
    // Asking again helps only if taking queued records can free space; with an empty FIFO nothing
    // more can be freed, and the same get would fail for ever.
    const Case cases[] = {
        {"get without room behind earlier answers", QX_WARNING_OVERFLOW, true, 1, true},
        {"get without room in an empty FIFO: never fits", QX_WARNING_OVERFLOW, true, 0, false},
        {"set without room", QX_WARNING_OVERFLOW, false, 1, false},
        {"get answered", QX_SUCCESS, true, 1, false},
        {"get failed otherwise", QX_ERROR_GENERAL, true, 1, false},
    };
    for (const Case& c : cases) {
        fifo = std::make_shared<Fifo>();
        put(c.queued);
        const AnswerRoom room(fifo, kRule);
        EXPECT_EQ(room.asksAgain(c.handled, c.isGet), c.again) << c.what;
    }
}

TEST_F(AnswerRoomTest, AWaitingOwnerIsRungOnceWhenTheBacklogIsDownToTheBell) {
    AnswerRoom room(fifo, kRule);
    bell = room.dispatcherBell([this] { ++rings; });
    put(5);
    take(1);
    EXPECT_EQ(rings, 0) << "nobody waits";

    // 4 records are left, exactly the backlog limit, so the wait begins without a ring.
    room.waitForRoom();
    EXPECT_EQ(rings, 0) << "no room yet";
    take(1);  // 3 left: room, but above the bell
    EXPECT_EQ(rings, 0);
    take(1);
    EXPECT_EQ(rings, 1);
    take(2);
    EXPECT_EQ(rings, 1) << "one ring per wait";
}

TEST_F(AnswerRoomTest, RoomMadeBeforeTheWaitRingsAtOnce) {
    AnswerRoom room(fifo, kRule);
    bell = room.dispatcherBell([this] { ++rings; });
    put(1);
    // The single record is already below the bell's 2, and no later take may come to ring it, so
    // the wait itself has to.
    room.waitForRoom();
    EXPECT_EQ(rings, 1);
}

// A device's tree ends after the device object: its bell must not need the owner.
TEST_F(AnswerRoomTest, TheBellOutlivesItsOwnerAndTheFifo) {
    {
        AnswerRoom room(fifo, kRule);
        bell = room.dispatcherBell([this] { ++rings; });
        put(5);
        room.waitForRoom();
    }
    // 5 records were still queued, above the bell's 2, so the ring expected next does not come
    // from a drained backlog.
    fifo.reset();
    bell();
    EXPECT_EQ(rings, 1);

    AnswerRoom silent(std::make_shared<Fifo>(), kRule);
    EXPECT_FALSE(silent.dispatcherBell({})) << "no doorbell, no bell";
    silent.waitForRoom();
}

}  // namespace
}  // namespace trlab
