// The sessions' memory budget: charges up to the limit and not beyond, forced charges past it,
// everything given back, and the counter consistent under many threads at once. Then the two
// users that refuse what does not fit: a session's write side (stream data dropped, replies
// kept) and the binary reader (a large request refused and answered, the next one served).
#include "server/session_memory_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/binary_message_reader.h"
#include "server/session_write_queue.h"

namespace trlab {
namespace {

constexpr std::uint64_t kMiB = 1u << 20;

TEST(SessionMemoryBudget, ChargesUpToTheLimitAndGivesBack) {
    SessionMemoryBudget budget(10 * kMiB);
    SessionMemoryCharge a(budget);
    SessionMemoryCharge b(budget);
    EXPECT_TRUE(a.raiseTo(6 * kMiB));
    EXPECT_TRUE(a.raiseTo(4 * kMiB)) << "holds more already";
    EXPECT_EQ(a.held(), 6 * kMiB);
    EXPECT_FALSE(b.raiseTo(5 * kMiB)) << "6 + 5 > 10";
    EXPECT_EQ(b.held(), 0u);
    EXPECT_EQ(budget.used(), 6 * kMiB);
    EXPECT_TRUE(b.raiseTo(4 * kMiB)) << "exactly to the limit";
    EXPECT_FALSE(budget.hasRoomFor(1));
    EXPECT_TRUE(budget.hasRoomFor(0));

    // Forced charges go past the limit; then nothing refusable fits until enough is back.
    b.forceTo(7 * kMiB);
    EXPECT_EQ(budget.used(), 13 * kMiB);
    EXPECT_FALSE(a.raiseTo(6 * kMiB + 1));
    a.lowerTo(2 * kMiB);
    EXPECT_EQ(budget.used(), 9 * kMiB);
    EXPECT_TRUE(a.raiseTo(3 * kMiB));

    // A moved charge is given back once, by its new holder.
    {
        SessionMemoryCharge moved(std::move(b));
        EXPECT_EQ(budget.used(), 10 * kMiB);
    }
    EXPECT_EQ(budget.used(), 3 * kMiB);
    a = SessionMemoryCharge(budget);
    EXPECT_EQ(budget.used(), 0u);
}

TEST(SessionMemoryBudget, ManyThreadsNeverExceedTheLimitAndEndAtZero) {
    constexpr std::uint64_t kLimit = 64 * kMiB;
    SessionMemoryBudget budget(kLimit);
    std::atomic<bool> exceeded{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t]() {
            SessionMemoryCharge charge(budget);
            for (int i = 0; i < 20000; ++i) {
                const std::uint64_t want = (static_cast<std::uint64_t>(i * 7 + t) % 17 + 1) * kMiB;
                if (charge.raiseTo(want) && budget.used() > kLimit) {
                    exceeded = true;
                }
                charge.lowerTo(want / 2);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(exceeded);
    EXPECT_EQ(budget.used(), 0u);
}

TEST(SessionMemoryBudget, LimitFromTheMachineAndFromTheEnvironment) {
    EXPECT_EQ(SessionMemoryDefaultLimit(64ull << 30), 4096 * kMiB) << "at most 4 GiB";
    EXPECT_EQ(SessionMemoryDefaultLimit(8ull << 30), 2048 * kMiB) << "a quarter";
    EXPECT_EQ(SessionMemoryDefaultLimit(512 * kMiB), 256 * kMiB) << "at least 256 MiB";
    EXPECT_EQ(SessionMemoryDefaultLimit(0), 256 * kMiB) << "memory unknown";
    struct Case {
        const char* text;
        std::optional<std::uint64_t> limit;
    };
    for (const Case& c :
         {Case{"300", 300 * kMiB}, Case{"16", 16 * kMiB}, Case{"1048576", 1048576 * kMiB},
          Case{"15", std::nullopt}, Case{"1048577", std::nullopt}, Case{"", std::nullopt},
          Case{"2G", std::nullopt}, Case{"-5", std::nullopt}, Case{" 300", std::nullopt},
          Case{"99999999999999999999", std::nullopt}}) {
        EXPECT_EQ(SessionMemoryLimitFromText(c.text), c.limit) << "'" << c.text << "'";
    }
}

class FakeSession : public SessionWriteEnvironment {
  public:
    bool isRunning() override { return running; }
    void requestStop() override { running = false; }
    Clock::time_point now() override { return clock; }
    int socketValue() override { return 7; }

    bool running = true;
    Clock::time_point clock{};
};

void drain(SessionWriteQueue& queue) {
    QXFifo::DataAccessor<QXFifo::ReaderPolicy> block(queue.fifo().get(), 0);
    if (block) {
        block.commit();
    }
}

TEST(SessionWriteQueueBudget, StreamDataStaysWithinTheBudgetWhileRepliesGoOn) {
    // Room for three steps of the write FIFO.
    SessionMemoryBudget budget(3 * SessionWriteQueue::kMemoryStep);
    FakeSession session;
    std::uint64_t streamed = 0;
    {
        SessionWriteQueue queue(session, budget);
        const std::vector<std::uint8_t> block(64 * 1024, 0x55);
        // The client reads everything, but the FIFO's first lap reaches new memory all the
        // time: stream data gets as far as the budget allows and is dropped from there.
        for (int i = 0; i < 200; ++i) {
            queue.write(block.data(), static_cast<std::uint32_t>(block.size()), kWriteStream);
            streamed += queue.fifo()->size();
            drain(queue);
        }
        EXPECT_EQ(streamed, 3 * SessionWriteQueue::kMemoryStep);
        EXPECT_EQ(budget.used(), 3 * SessionWriteQueue::kMemoryStep);
        EXPECT_GT(queue.warningCounter(), 0u);
        EXPECT_FALSE(queue.chargeWholeFifo());

        // A reply is never refused: it is charged past the limit.
        queue.write(block.data(), static_cast<std::uint32_t>(block.size()), kWriteReply);
        EXPECT_EQ(queue.fifo()->size(), block.size());
        EXPECT_EQ(budget.used(), 4 * SessionWriteQueue::kMemoryStep);
        EXPECT_EQ(queue.chargedBytes(), budget.used());
        drain(queue);
    }
    EXPECT_EQ(budget.used(), 0u) << "a session's end gives everything back";
    EXPECT_TRUE(session.running);
}

TEST(SessionWriteQueueBudget, WholeFifoChargedOnceCoversAStreamWithoutFurtherCharges) {
    SessionMemoryBudget budget(SessionWriteQueue::kWholeFifoCharge);
    FakeSession session;
    SessionWriteQueue queue(session, budget);
    ASSERT_TRUE(queue.chargeWholeFifo());
    const std::vector<std::uint8_t> block(1 << 20, 0x55);
    // Three laps round the ring, blocks wrapping its end included.
    for (int i = 0; i < 3 * 16 + 1; ++i) {
        queue.write(block.data(), static_cast<std::uint32_t>(block.size() - 1000), kWriteStream);
        ASSERT_EQ(queue.fifo()->size(), block.size() - 1000) << "block " << i;
        drain(queue);
    }
    EXPECT_EQ(queue.warningCounter(), 0u);
    EXPECT_EQ(budget.used(), SessionWriteQueue::kWholeFifoCharge);
}

TEST(SessionWriteQueueBudget, OverflowGivesBackWhatItNoLongerHoldsAndEndsTheSessionPastTheBudget) {
    SessionMemoryBudget budget(SessionWriteQueue::kWholeFifoCharge + 2 * kMiB);
    FakeSession session;
    SessionWriteQueue queue(session, budget);
    ASSERT_TRUE(queue.chargeWholeFifo());
    const std::uint64_t fifoHeld = budget.used();
    std::vector<std::uint8_t> fillBlock(kSessionWriteFifoSize, 1);
    queue.write(fillBlock.data(), kSessionWriteFifoSize, kWriteText);

    // Replies that wait in the overflow are charged in steps and given back once sent.
    const std::vector<std::uint8_t> reply(SessionWriteQueue::kMemoryStep * 4 / 5, 2);
    queue.write(reply.data(), static_cast<std::uint32_t>(reply.size()), kWriteReply);
    EXPECT_EQ(queue.overflowBytes(), reply.size());
    EXPECT_EQ(budget.used(), fifoHeld + SessionWriteQueue::kMemoryStep);
    drain(queue);
    EXPECT_FALSE(queue.moveOverflow().has_value());
    EXPECT_EQ(budget.used(), fifoHeld);

    // A client that does not read: its waiting replies get what the budget has, and then the
    // session ends as when its overflow is full, giving back what waited.
    queue.write(fillBlock.data(), kSessionWriteFifoSize - static_cast<std::uint32_t>(reply.size()),
                kWriteText);
    ASSERT_EQ(queue.fifo()->freeSpace(), 0u);
    SessionMemoryCharge other(budget);
    ASSERT_TRUE(other.raiseTo(budget.limit() - budget.used() - SessionWriteQueue::kMemoryStep));
    for (int i = 0; i < 3 && session.running; ++i) {
        queue.write(reply.data(), static_cast<std::uint32_t>(reply.size()), kWriteReply);
    }
    EXPECT_FALSE(session.running);
    EXPECT_EQ(queue.overflowBytes(), 0u);
    EXPECT_EQ(budget.used(), queue.chargedBytes() + other.held());
}

std::string request(std::uint16_t type, std::uint16_t reference, std::uint32_t bodyLength) {
    std::string m(kBinaryHeaderSize + bodyLength, 'b');
    const auto total = static_cast<std::uint32_t>(m.size());
    std::memcpy(m.data(), &type, 2);
    std::memcpy(m.data() + 2, "\0\0", 2);
    std::memcpy(m.data() + 4, &total, 4);
    std::memcpy(m.data() + 8, &reference, 2);
    std::memcpy(m.data() + 10, "\0\0", 2);
    return m;
}

struct RecordingHandler : BinaryRequestHandler {
    std::vector<std::pair<std::uint16_t, std::uint32_t>> handled;  // reference, body length
    std::vector<std::uint16_t> refusedReferences;

    int handleRequest(std::uint16_t, std::uint16_t reference, const std::uint8_t*,
                      std::uint32_t bodyLength) override {
        handled.emplace_back(reference, bodyLength);
        return 0;
    }
    void refused(std::uint16_t, std::uint16_t reference) override {
        refusedReferences.push_back(reference);
    }
};

TEST(BinaryMessageReaderBudget, LargeRequestRefusedAtOnceWhenTheBudgetIsFullOthersServed) {
    constexpr std::uint32_t kLarge = 3 << 20;
    SessionMemoryBudget budget(4 * kMiB);
    BinaryMessageReader holder(budget);
    BinaryMessageReader reader(budget);
    RecordingHandler holderHandler;
    RecordingHandler handler;

    // One client holds an unfinished large request: charged whole as its body starts.
    const std::string held = request(9, 1, kLarge);
    holder.feed(reinterpret_cast<const std::uint8_t*>(held.data()), 1000, holderHandler);
    EXPECT_EQ(budget.used(), kLarge + kBinaryHeaderSize);

    // Another client's large request is refused as soon as its header is in, its bytes
    // dropped as they come; its small requests and a later large one are carried out.
    const std::string refused = request(9, 2, kLarge);
    const std::string small = request(4, 3, BinaryMessageReader::kUnchargedMessageSize - 100);
    reader.feed(reinterpret_cast<const std::uint8_t*>(refused.data()), 20, handler);
    EXPECT_EQ(handler.refusedReferences, std::vector<std::uint16_t>{2});
    const std::string rest = refused.substr(20) + small;
    EXPECT_EQ(reader.feed(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size(), handler),
              0);
    EXPECT_EQ(handler.handled, (std::vector<std::pair<std::uint16_t, std::uint32_t>>{
                                   {3, BinaryMessageReader::kUnchargedMessageSize - 100}}));
    EXPECT_EQ(budget.used(), kLarge + kBinaryHeaderSize);

    // The holder finishes: its charge goes back and the other's large request fits.
    holder.feed(reinterpret_cast<const std::uint8_t*>(held.data()) + 1000, held.size() - 1000,
                holderHandler);
    EXPECT_EQ(holderHandler.handled.size(), 1u);
    EXPECT_EQ(budget.used(), 0u);
    const std::string later = request(9, 4, kLarge);
    reader.feed(reinterpret_cast<const std::uint8_t*>(later.data()), later.size(), handler);
    ASSERT_EQ(handler.handled.size(), 2u);
    EXPECT_EQ(handler.handled.back(), (std::pair<std::uint16_t, std::uint32_t>{4, kLarge}));
    EXPECT_EQ(handler.refusedReferences.size(), 1u);
    EXPECT_EQ(budget.used(), 0u);

    // A reader dropped in the middle of a large request gives its charge back.
    {
        BinaryMessageReader leaving(budget);
        leaving.feed(reinterpret_cast<const std::uint8_t*>(held.data()), 1000, holderHandler);
        EXPECT_EQ(budget.used(), kLarge + kBinaryHeaderSize);
    }
    EXPECT_EQ(budget.used(), 0u);
}

}  // namespace
}  // namespace trlab
