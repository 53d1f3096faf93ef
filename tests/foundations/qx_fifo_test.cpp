/*
 * Exercises the reader and writer accessors of a FIFO, using one with four places of 128 bytes. A
 * writer claims a place and makes its bytes readable by committing; a reader sees the oldest
 * committed bytes and removes them by committing in turn. An accessor that gets no block is
 * constructed all the same and tests false, while misuse throws. Many accessors live in inner
 * scopes because ending one uncommitted gives its end of the FIFO back. No FIFO is shared between
 * tests.
 */
#include "foundations/qx_fifo.h"

#include <gtest/gtest.h>

#include <functional>

#include "foundations/buffer_fifo.h"

namespace trlab {
namespace {

using Writer = QXFifo::DataAccessor<QXFifo::WriterPolicy>;
using Reader = QXFifo::DataAccessor<QXFifo::ReaderPolicy>;
using Fifo = BufferFifo<4, 128>;

// Only a QXException is caught here; one of another type leaves the helper and fails the test
// through the framework. Each refusal must carry the same status as well as the exact text.
void expectThrowsWithText(const std::function<void()>& action, const char* text) {
    try {
        action();
        ADD_FAILURE() << "expected QXException \"" << text << "\"";
    } catch (const QXException& e) {
        EXPECT_STREQ(e.what(), text);
        EXPECT_EQ(e.status(), 0x8000);
    }
}

// Byte i holds the value i, so a reader can tell from a value how far into the block it stands. A
// failed ASSERT returns from this helper only, and the calling test goes on.
void publish(const std::shared_ptr<Fifo>& fifo, unsigned length) {
    Writer writer(fifo, length);
    ASSERT_TRUE(writer.isValid());
    for (unsigned i = 0; i < length; ++i) {
        writer[i] = static_cast<unsigned char>(i);
    }
    writer.commit();
}

TEST(DataAccessorTest, NullFifoIsRefused) {
    expectThrowsWithText([] { Writer(std::shared_ptr<QXFifo>(), 4); },
                         "Invalid FIFO (NULL pointer).");
    expectThrowsWithText([] { Reader(std::shared_ptr<QXFifo>(), 0); },
                         "Invalid FIFO (NULL pointer).");
}

// Every use of an accessor that holds no block is refused the same way, whether it never
// got one or has already committed.
TEST(DataAccessorTest, InvalidAccessorRefusesEveryUse) {
    auto fifo = std::make_shared<Fifo>();
    // One byte more than a place holds: the constructor does not throw, it leaves the accessor
    // without a block.
    Writer tooLong(fifo, 129);
    EXPECT_FALSE(tooLong);
    Reader onEmpty(fifo, 0);
    EXPECT_FALSE(onEmpty);

    Writer committed(fifo, 2);
    ASSERT_TRUE(committed);
    committed.commit();

    const std::function<void()> uses[] = {
        [&] { (void)tooLong[0]; },       [&] { tooLong.commit(); }, [&] { (void)onEmpty.length(); },
        [&] { onEmpty.commit(1); },      [&] { committed[0] = 1; }, [&] { committed.commit(); },
        [&] { committed.checkValid(); },
    };
    for (const auto& use : uses) {
        expectThrowsWithText(use, "Data not valid anymore.");
    }
    // The one block is the one committed above; none of the refused commits added or removed
    // anything.
    EXPECT_EQ(fifo->size(), 1u);
}

TEST(DataAccessorTest, IndexAtOrPastTheLengthIsOutOfRange) {
    auto fifo = std::make_shared<Fifo>();
    Writer writer(fifo, 8);
    ASSERT_TRUE(writer);
    writer[7] = 1;
    expectThrowsWithText([&] { writer[8] = 1; }, "Index out of range.");
    writer.commit();
    // A requested length of 0 asks for all that is there, here the 8 bytes committed, so 7 is the
    // last index.
    Reader reader(fifo, 0);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader[7], 1);
    expectThrowsWithText([&] { (void)reader[8]; }, "Index out of range.");
}

TEST(DataAccessorTest, FullFifoGivesAnInvalidWriterThatChangesNothing) {
    auto fifo = std::make_shared<Fifo>();
    // Four one-byte blocks take all four places: places run out, not bytes.
    for (int i = 0; i < 4; ++i) {
        publish(fifo, 1);
    }
    {
        Writer writer(fifo, 1);
        EXPECT_FALSE(writer);
        expectThrowsWithText([&] { (void)writer[0]; }, "Data not valid anymore.");
    }
    EXPECT_EQ(fifo->size(), 4u);
    Reader reader(fifo, 0);
    EXPECT_TRUE(reader);  // the reader end is free
}

TEST(DataAccessorTest, UncommittedWriterPublishesNothingAndFreesItsPlace) {
    auto fifo = std::make_shared<Fifo>();
    unsigned char* firstPlace = nullptr;
    {
        Writer writer(fifo, 16);
        ASSERT_TRUE(writer);
        firstPlace = writer.data();
    }
    EXPECT_EQ(fifo->size(), 0u);
    Writer again(fifo, 16);
    ASSERT_TRUE(again);
    // The same address shows that the abandoned claim did not move the write position on.
    EXPECT_EQ(again.data(), firstPlace);
}

TEST(DataAccessorTest, OneHolderPerEndButReaderAndWriterSideBySide) {
    auto fifo = std::make_shared<Fifo>();
    publish(fifo, 4);
    Writer writer(fifo, 8);
    ASSERT_TRUE(writer);
    {
        Writer second(fifo, 8);
        EXPECT_FALSE(second);  // writer end held
    }
    Reader reader(fifo, 0);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader.length(), 4u);
    {
        Reader second(fifo, 0);
        EXPECT_FALSE(second);  // reader end held
    }
    reader.commit();
    writer.commit();
    // The first reader is still in scope, so this one is valid only because commit gave up the
    // reader end.
    Reader next(fifo, 0);
    ASSERT_TRUE(next);
    EXPECT_EQ(next.length(), 8u);
}

TEST(DataAccessorTest, PartialReaderCommitLeavesTheRestQueued) {
    auto fifo = std::make_shared<Fifo>();
    publish(fifo, 40);
    {
        Reader reader(fifo, 0);
        ASSERT_TRUE(reader);
        EXPECT_EQ(reader.length(), 40u);
        reader.commit(16u);
    }
    Reader rest(fifo, 0);
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest.length(), 24u);
    // 16 of the 40 bytes are consumed, leaving 24, and the first of those was written as 16.
    EXPECT_EQ(rest[0], 16);
}

TEST(DataAccessorTest, UncommittedReaderLeavesTheDataForTheNextRead) {
    auto fifo = std::make_shared<Fifo>();
    publish(fifo, 10);
    {
        Reader peek(fifo, 3);
        ASSERT_TRUE(peek);
        EXPECT_EQ(peek.length(), 3u);
    }
    Reader reader(fifo, 0);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader.length(), 10u);
}

TEST(DataAccessorTest, CopyingCommits) {
    auto fifo = std::make_shared<Fifo>();
    const unsigned char source[6] = {1, 2, 3, 4, 5, 6};
    {
        Writer writer(fifo, 8);
        ASSERT_TRUE(writer);
        // The source has only 6 bytes, so the length must be refused before anything is copied.
        expectThrowsWithText([&] { writer.commit(source, 9); },
                             "Length parameter is longer than data.");
        EXPECT_TRUE(writer);       // still holds its block
        writer.commit(source, 6);  // publishes only what was copied
    }
    unsigned char destination[6] = {};
    {
        Reader reader(fifo, 0);
        ASSERT_TRUE(reader);
        ASSERT_EQ(reader.length(), 6u);
        expectThrowsWithText([&] { reader.commit(destination, 7); },
                             "Length parameter is longer than data.");
        // Takes the values 1 and 2 and consumes just these, so the next reader finds 4 bytes
        // starting with 3.
        reader.commit(destination, 2);
    }
    EXPECT_EQ(destination[1], 2);
    Reader rest(fifo, 0);
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest.length(), 4u);
    EXPECT_EQ(rest[0], 3);
}

TEST(DataAccessorTest, KeepAliveHoldsTheFifoUntilTheAccessorEnds) {
    auto fifo = std::make_shared<Fifo>();
    std::weak_ptr<Fifo> watch = fifo;
    auto writer = std::make_unique<Writer>(fifo, 4);
    // From here the writer's own reference is the only one that keeps the FIFO alive.
    fifo.reset();
    EXPECT_FALSE(watch.expired());
    writer.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(DataAccessorTest, PlainPointerFormWorksWithoutKeepAlive) {
    // Nothing but scope keeps this FIFO alive, so it is declared before its accessors and
    // destroyed after them.
    Fifo fifo;
    {
        Writer writer(&fifo, 3);
        ASSERT_TRUE(writer);
        writer.commit();
    }
    Reader reader(&fifo, 0);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader.length(), 3u);
}

}  // namespace
}  // namespace trlab
