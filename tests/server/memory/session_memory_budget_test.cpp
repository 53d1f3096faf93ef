// The sessions' memory budget: charges up to the limit and not beyond, forced charges past it,
// everything given back, and the counter consistent under many threads at once. Then the
// binary reader's use of it (a large request charged as it arrives, refused and answered when
// the budget has no room, the next one served). The write queue's rules have their own tests.
#include "server/memory/session_memory_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/binary/binary_message_reader.h"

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

TEST(BinaryMessageReaderBudget, ALargeRequestIsChargedAsItsBytesArrive) {
    constexpr std::uint32_t kLarge = 3 << 20;
    SessionMemoryBudget budget(4 * kMiB);
    BinaryMessageReader holder(budget);
    BinaryMessageReader reader(budget);
    RecordingHandler holderHandler;
    RecordingHandler handler;
    const auto feed = [](BinaryMessageReader& r, const std::string& bytes, std::size_t from,
                         std::size_t length, RecordingHandler& h) {
        return r.feed(reinterpret_cast<const std::uint8_t*>(bytes.data()) + from, length, h);
    };

    // A header that declares 8 MiB holds nothing of the budget; what arrives is charged.
    const std::string declared = request(9, 1, BinaryMessageReader::kMaxMessageSize - 12);
    feed(holder, declared, 0, kBinaryHeaderSize, holderHandler);
    EXPECT_EQ(budget.used(), 0u);
    EXPECT_TRUE(holder.holdsUnfinished());
    feed(holder, declared, kBinaryHeaderSize, 1000, holderHandler);
    EXPECT_EQ(budget.used(), BinaryMessageReader::kChargeStep);
    feed(holder, declared, kBinaryHeaderSize + 1000, (2 << 20) - 1000, holderHandler);
    EXPECT_EQ(budget.used(), 2 * kMiB);

    // Another client's large request is refused once its bytes find no room: answered at
    // once, its bytes dropped as they come, its memory back; its small requests are served.
    const std::string refused = request(9, 2, kLarge);
    const std::string small = request(4, 3, BinaryMessageReader::kUnchargedMessageSize - 100);
    feed(reader, refused, 0, 1 << 20, handler);
    EXPECT_TRUE(handler.refusedReferences.empty()) << "1 MiB still fits";
    feed(reader, refused, 1 << 20, 2 << 20, handler);
    EXPECT_EQ(handler.refusedReferences, std::vector<std::uint16_t>{2});
    EXPECT_EQ(budget.used(), 2 * kMiB);
    const std::string rest = refused.substr(3 << 20) + small;
    EXPECT_EQ(feed(reader, rest, 0, rest.size(), handler), 0);
    EXPECT_EQ(handler.handled, (std::vector<std::pair<std::uint16_t, std::uint32_t>>{
                                   {3, BinaryMessageReader::kUnchargedMessageSize - 100}}));

    // Dropping the unfinished one (its bytes stopped arriving) gives its memory back; the
    // other's large request then fits and is carried out whole.
    holder.reset();
    EXPECT_FALSE(holder.holdsUnfinished());
    EXPECT_EQ(budget.used(), 0u);
    const std::string later = request(9, 4, kLarge);
    for (std::size_t at = 0; at < later.size(); at += 7777) {
        feed(reader, later, at, std::min<std::size_t>(7777, later.size() - at), handler);
    }
    ASSERT_EQ(handler.handled.size(), 2u);
    EXPECT_EQ(handler.handled.back(), (std::pair<std::uint16_t, std::uint32_t>{4, kLarge}));
    EXPECT_EQ(budget.used(), 0u);

    // A reader dropped in the middle of a large request gives its charge back.
    {
        BinaryMessageReader leaving(budget);
        feed(leaving, later, 0, 1 << 20, holderHandler);
        EXPECT_EQ(budget.used(), 1 * kMiB);
    }
    EXPECT_EQ(budget.used(), 0u);
}

}  // namespace
}  // namespace trlab
