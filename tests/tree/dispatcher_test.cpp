#include "tree/dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "foundations/exception_carrier.h"
#include "tree/commands_handled.h"
#include "tree/dispatch_state.h"
#include "tree/path_resolution.h"
#include "tree/value_record.h"
#include "tree_fixture.h"

namespace trlab::test {
namespace {

using Writer = QXFifo::DataAccessor<QXFifo::WriterPolicy>;
using namespace std::chrono_literals;

// The kind recorded for what came as a shared stream piece.
constexpr std::int32_t kStreamPiece = -1;

// A client session as the dispatcher sees it: records every write and every stream piece.
struct FakeSession {
    struct Write {
        std::string bytes;
        std::int32_t kind;
        const std::uint8_t* data;
    };

    FakeSession(std::uint16_t id, QXInterfaceType_enum type) {
        subscriber.id = id;
        subscriber.interfaceType = type;
        subscriber.context = this;
        subscriber.writeFunc = [](const std::uint8_t* data, std::uint32_t length, void* context,
                                  std::int32_t kind) {
            auto* self = static_cast<FakeSession*>(context);
            std::lock_guard guard(self->mutex);
            self->writes.push_back({std::string(data, data + length), kind, data});
            self->changed.notify_all();
            return 0;
        };
        subscriber.writePiece = [](const StreamPieceRef& piece, void* context) {
            auto* self = static_cast<FakeSession*>(context);
            std::lock_guard guard(self->mutex);
            self->writes.push_back({std::string(piece->data(), piece->data() + piece->length()),
                                    kStreamPiece, piece->data()});
            if (self->keepPieces) {
                self->held.push_back(piece);
            }
            self->changed.notify_all();
        };
    }

    std::size_t count() {
        std::lock_guard guard(mutex);
        return writes.size();
    }

    // Waits until n writes have arrived (or a generous safety limit passed).
    bool waitFor(std::size_t n) {
        std::unique_lock guard(mutex);
        return changed.wait_for(guard, 10s, [&] { return writes.size() >= n; });
    }

    // The payload of binary stream messages [from, to): each a whole message of whole
    // 64-byte samples no longer than a stream piece, headed by `header` bytes.
    std::string payload(std::size_t from, std::size_t to, std::size_t header) {
        std::lock_guard guard(mutex);
        std::string all;
        for (std::size_t i = from; i < to; ++i) {
            const std::string& bytes = writes[i].bytes;
            EXPECT_EQ(writes[i].kind, kStreamPiece);
            EXPECT_LE(bytes.size(), StreamPiece::kMostBytes);
            EXPECT_EQ(
                readLE<std::uint32_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()) + 4),
                bytes.size());
            EXPECT_EQ((bytes.size() - header) % 64, 0u) << "a sample cut between pieces";
            all += bytes.substr(header);
        }
        return all;
    }

    Subscriber subscriber;
    int handledReports = 0;   // calls of subscriber.commandsHandled, where a test sets it
    bool keepPieces = false;  // holds every piece it gets, never letting go
    std::vector<StreamPieceRef> held;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Write> writes;
};

class DispatcherTest : public TreeFixture {
  protected:
    void SetUp() override {
        DispatcherTiming timing;
        timing.now = [this] { return now_; };
        timing.sleep = [this](std::chrono::microseconds d) { sleeps_.push_back(d); };
        // Made first: creating the dispatcher empties the subscriber list.
        dispatcher_ = std::make_shared<impl::DispatcherImpl>("Dispatcher", carrier_, timing);
        device_ = &makeDevice(1234, 2);
    }

    void subscribe(FakeSession& session, const std::string& path, std::int32_t flag = 1) {
        ASSERT_EQ(DispatcherSubscribe(&session.subscriber, DispatcherFindNodes("", path), flag),
                  QX_SUCCESS);
    }

    void join(FakeSession& session) { addSubscriber(&session.subscriber); }

    void pushValue(const std::string& path, std::uint16_t tagA, std::uint16_t tagB,
                   std::uint16_t type, std::uint16_t flag, const std::vector<std::uint8_t>& value) {
        pushValueForEPId(static_cast<std::uint32_t>(device_->epId(path)), tagA, tagB, type, flag,
                         value);
    }

    void pushValueForEPId(std::uint32_t epId, std::uint16_t tagA, std::uint16_t tagB,
                          std::uint16_t type, std::uint16_t flag,
                          const std::vector<std::uint8_t>& value) {
        const auto length = static_cast<std::uint32_t>(kParamValueHeaderSize + value.size());
        Writer writer(device_->output.get(), length);
        ASSERT_TRUE(writer.isValid());
        writeParamValueHeader(writer.data(), {tagA, tagB, epId, type, flag});
        if (!value.empty()) {
            std::memcpy(writer.data() + kParamValueHeaderSize, value.data(), value.size());
        }
        writer.commit();
        DispatcherWake();  // as every writer of an output FIFO does
    }

    // Writes count 64-byte samples numbered from first (the number in the timestamp field)
    // into an endpoint's stream buffer, one message each.
    void pushSamples(const std::string& path, std::uint64_t first, std::uint32_t count) {
        auto stream = device_->node(path)->endpoint()->stream;
        for (std::uint32_t i = 0; i < count; ++i) {
            Writer writer(stream.get(), 64);
            ASSERT_TRUE(writer.isValid());
            std::memset(writer.data(), 0, 64);
            writeLE<std::uint64_t>(writer.data(), first + i);
            writer.commit();
        }
        DispatcherWakeForStream();
    }

    void pushStreamBytes(const std::string& path, std::uint32_t length, std::uint8_t fill) {
        auto stream = device_->node(path)->endpoint()->stream;
        Writer writer(stream.get(), length);
        ASSERT_TRUE(writer.isValid());
        std::memset(writer.data(), fill, length);
        writer.commit();
        DispatcherWakeForStream();
    }

    // `count` stream messages of 1 MiB each.
    void pushMebibytes(const std::string& path, int count) {
        for (int i = 0; i < count; ++i) {
            pushStreamBytes(path, 1u << 20, static_cast<std::uint8_t>(i));
        }
    }

    void pass(std::chrono::microseconds advance = 0us) {
        now_ += advance;
        dispatcher_->run();
    }

    static std::vector<std::uint8_t> doubleValue(double v) {
        std::vector<std::uint8_t> bytes(8);
        writeLE<double>(bytes.data(), v);
        return bytes;
    }

    exception::ExceptionCarrier carrier_;
    DispatcherTiming::Clock::time_point now_{std::chrono::hours(1000)};
    std::vector<std::chrono::microseconds> sleeps_;
    std::shared_ptr<impl::DispatcherImpl> dispatcher_;
    TestDevice* device_ = nullptr;
};

constexpr std::uint16_t kFlagSubscribers = QX_REPLY_TO_SUBSCRIBERS;
constexpr std::uint16_t kFlagRequester = QX_REPLY_TO_REQUESTER;

TEST_F(DispatcherTest, AGetAnswerReachesOnlyTheRequester) {
    FakeSession asker(7, QX_INTERFACE_BINARY);
    FakeSession other(8, QX_INTERFACE_ASCII);
    join(asker);
    join(other);
    subscribe(asker, "dev1234/demods/0/rate");
    subscribe(other, "dev1234/demods/0/rate");
    pushValue("DEMODS/0/RATE", 0x55, 7, QX_VALUE_TYPE_DOUBLE, kFlagRequester, doubleValue(1674.0));
    pass();
    ASSERT_EQ(asker.count(), 1u);
    EXPECT_EQ(asker.writes[0].kind, QX_WRITE_REQUESTER);
    EXPECT_EQ(readLE<std::uint16_t>(
                  reinterpret_cast<const std::uint8_t*>(asker.writes[0].bytes.data()) + 8),
              0x55);
    EXPECT_EQ(other.count(), 0u);
}

// An owner's report that it handled command copies (after their answers, in the same FIFO)
// goes to no client: it lowers the requester's count of copies unhandled and tells its session,
// once the answers before it have been handed over.
TEST_F(DispatcherTest, AReportOfCommandsHandledLowersTheRequestersCountAfterItsAnswers) {
    FakeSession asker(7, QX_INTERFACE_ASCII);
    FakeSession other(8, QX_INTERFACE_ASCII);
    join(asker);
    join(other);
    subscribe(other, "dev1234");
    asker.subscriber.commandsHandled = [](void* context) {
        ++static_cast<FakeSession*>(context)->handledReports;
    };
    asker.subscriber.commandsUnhandled = 3;
    pushValue("DEMODS/0/RATE", 0x55, 7, QX_VALUE_TYPE_DOUBLE, kFlagRequester, doubleValue(1.0));
    CommandsHandledTally tally;
    ASSERT_TRUE(tally.note(7));
    ASSERT_TRUE(tally.note(kNoRequester));  // told to nobody
    ASSERT_TRUE(tally.note(7));
    ASSERT_TRUE(tally.write(*device_->output));
    EXPECT_TRUE(tally.empty());
    pass();
    ASSERT_EQ(asker.count(), 1u);  // the answer
    EXPECT_EQ(asker.subscriber.commandsUnhandled.load(), 3);
    EXPECT_EQ(asker.handledReports, 0);
    pass();
    EXPECT_EQ(asker.subscriber.commandsUnhandled.load(), 1);
    EXPECT_EQ(asker.handledReports, 1);
    EXPECT_EQ(asker.count(), 1u);
    EXPECT_EQ(other.count(), 0u);
    EXPECT_EQ(device_->output->size(), 0u);
}

TEST_F(DispatcherTest, AWriteEchoReachesTheWriterAndEverySubscriber) {
    struct Case {
        const char* name;
        QXInterfaceType_enum type;
        bool subscribed;
        std::vector<std::int32_t> kinds;
    };
    const Case cases[] = {
        {"binary subscribed", QX_INTERFACE_BINARY, true, {QX_WRITE_REQUESTER, QX_WRITE_SUBSCRIBER}},
        {"ascii subscribed", QX_INTERFACE_ASCII, true, {QX_WRITE_REQUESTER}},
        {"ascii unsubscribed", QX_INTERFACE_ASCII, false, {QX_WRITE_REQUESTER}},
        {"binary unsubscribed", QX_INTERFACE_BINARY, false, {QX_WRITE_REQUESTER}},
    };
    for (const auto& c : cases) {
        FakeSession writer(7, c.type);
        FakeSession watcher(8, QX_INTERFACE_ASCII);
        join(writer);
        join(watcher);
        if (c.subscribed) {
            subscribe(writer, "dev1234/demods/0/rate");
        }
        subscribe(watcher, "dev1234/demods/0/rate");
        pushValue("DEMODS/0/RATE", 3, 7, QX_VALUE_TYPE_DOUBLE, kFlagSubscribers,
                  doubleValue(1674.0));
        pass();
        std::vector<std::int32_t> kinds;
        for (const auto& w : writer.writes) {
            kinds.push_back(w.kind);
        }
        EXPECT_EQ(kinds, c.kinds) << c.name;
        ASSERT_EQ(watcher.count(), 1u) << c.name;
        EXPECT_EQ(watcher.writes[0].kind, QX_WRITE_SUBSCRIBER);
        EXPECT_EQ(watcher.writes[0].bytes, "/DEV1234/DEMODS/0/RATE: 1674.00\r\n");
        DispatcherRemoveSubscriber(&writer.subscriber);
        DispatcherRemoveSubscriber(&watcher.subscriber);
        subscribers_.clear();
    }
}

TEST_F(DispatcherTest, DroppableRecordsAndScopeWavesGoOutAsDroppable) {
    FakeSession watcher(8, QX_INTERFACE_BINARY);
    join(watcher);
    subscribe(watcher, "dev1234/demods/0/rate");
    pushValue("DEMODS/0/RATE", 0, kNoRequester, QX_VALUE_TYPE_DOUBLE,
              QX_REPLY_TO_SUBSCRIBERS_DROPPABLE, doubleValue(1.0));
    pass();
    pushValue("DEMODS/0/RATE", 0, kNoRequester, QX_VALUE_TYPE_SCOPE_WAVE, kFlagSubscribers,
              std::vector<std::uint8_t>(40));
    pass();
    pushValue("DEMODS/0/RATE", 0, kNoRequester, QX_VALUE_TYPE_DOUBLE, kFlagSubscribers,
              doubleValue(2.0));
    pass();
    ASSERT_EQ(watcher.count(), 3u);
    EXPECT_EQ(watcher.writes[0].kind, QX_WRITE_DROPPABLE);
    EXPECT_EQ(watcher.writes[1].kind, QX_WRITE_DROPPABLE);
    EXPECT_EQ(watcher.writes[2].kind, QX_WRITE_SUBSCRIBER);
}

TEST_F(DispatcherTest, RecordsForUnknownEndpointsAreConsumedAsWork) {
    FakeSession watcher(8, QX_INTERFACE_ASCII);
    join(watcher);
    subscribe(watcher, "dev1234");
    pushValueForEPId(static_cast<std::uint32_t>(device_->tree->nextEPId), 0, kNoRequester,
                     QX_VALUE_TYPE_DOUBLE, 0, doubleValue(1.0));
    {  // a record too short for its header
        Writer writer(device_->output.get(), 5);
        writer.commit();
    }
    pass();
    EXPECT_TRUE(sleeps_.empty());  // the pass found work
    pass(1ms);
    EXPECT_EQ(device_->output->size(), 0u);
    EXPECT_TRUE(sleeps_.empty());
    pass(1ms);
    EXPECT_EQ(watcher.count(), 0u);
    EXPECT_EQ(sleeps_.size(), 1u);  // idle again
}

TEST_F(DispatcherTest, EachTreeGivesOneRecordPerPassAndBusyPassesStillSleep) {
    for (int i = 0; i < 60; ++i) {
        pushValue("DEMODS/0/RATE", 0, kNoRequester, QX_VALUE_TYPE_DOUBLE, 0, doubleValue(i));
    }
    for (int i = 0; i < 52; ++i) {
        pass(1us);
    }
    EXPECT_EQ(device_->output->size(), 8u);
    EXPECT_EQ(sleeps_, std::vector<std::chrono::microseconds>{1ms});  // after more than 50 passes
}

TEST_F(DispatcherTest, StreamsAreForwardedEvery4msAndConvertedOncePerInterfaceType) {
    FakeSession text(1, QX_INTERFACE_ASCII);
    FakeSession binaryA(2, QX_INTERFACE_BINARY);
    FakeSession binaryB(3, QX_INTERFACE_BINARY);
    for (FakeSession* s : {&text, &binaryA, &binaryB}) {
        join(*s);
        subscribe(*s, "dev1234/demods/0/sample");
    }
    pushSamples("DEMODS/0/SAMPLE", 0, 3);
    pass();  // the first pass forwards at once
    ASSERT_EQ(text.count(), 1u);
    ASSERT_EQ(binaryA.count(), 1u);
    ASSERT_EQ(binaryB.count(), 1u);
    EXPECT_EQ(text.writes[0].kind, kStreamPiece);
    EXPECT_EQ(text.writes[0].bytes.substr(0, 27), "/DEV1234/DEMODS/0/SAMPLE:\r\n");
    // The binary copies are one conversion handed to both.
    EXPECT_EQ(binaryA.writes[0].data, binaryB.writes[0].data);
    EXPECT_EQ(binaryA.writes[0].bytes, binaryB.writes[0].bytes);
    EXPECT_EQ(binaryA.writes[0].bytes.size(), 20 + 24 + 3 * 64u);

    pushSamples("DEMODS/0/SAMPLE", 3, 1);
    pass(3ms);  // too early
    EXPECT_EQ(text.count(), 1u);
    pass(1ms);
    EXPECT_EQ(text.count(), 2u);
    EXPECT_EQ(sleeps_.size(), 3u);  // no value records: every pass idles 1 ms

    // The clock is the wall clock: set back, it does not stop the streams until it has
    // caught up again.
    pushSamples("DEMODS/0/SAMPLE", 4, 1);
    now_ -= std::chrono::hours(1);
    pass();
    EXPECT_EQ(text.count(), 3u);
}

// A stream never waits for a subscriber: each block is converted once per interface type
// into shared pieces, handed to every subscriber of that type by reference (the same bytes,
// no copy each), whatever any of them does with them.
TEST_F(DispatcherTest, StreamPiecesAreSharedBySubscribersAndWaitForNone) {
    FakeSession holder(1, QX_INTERFACE_BINARY);
    holder.keepPieces = true;
    FakeSession other(2, QX_INTERFACE_BINARY);
    for (FakeSession* s : {&holder, &other}) {
        join(*s);
        subscribe(*s, "dev1234/demods/0/sample");
    }
    const std::size_t header = 20 + std::string("/DEV1234/DEMODS/0/SAMPLE").size();
    std::uint64_t next = 0;
    for (int i = 0; i < 50; ++i) {
        pushSamples("DEMODS/0/SAMPLE", next, 3000);
        next += 3000;
        pass(4ms);
    }
    ASSERT_EQ(holder.count(), other.count());
    for (std::size_t i = 0; i < holder.count(); ++i) {
        ASSERT_EQ(holder.writes[i].data, other.writes[i].data) << "one piece, shared";
    }
    const std::string samples = other.payload(0, other.count(), header);
    ASSERT_EQ(samples.size(), next * 64);
    for (std::uint64_t n = 0; n < next; n += 991) {
        EXPECT_EQ(
            readLE<std::uint64_t>(reinterpret_cast<const std::uint8_t*>(samples.data()) + n * 64),
            n);
    }
    EXPECT_EQ(holder.held.size(), holder.count());
}

TEST_F(DispatcherTest, WrappedAndMaximalStreamDataGoOutInWholePieces) {
    FakeSession binary(2, QX_INTERFACE_BINARY);
    FakeSession text(3, QX_INTERFACE_ASCII);
    join(binary);
    join(text);
    subscribe(binary, "dev1234/demods/0/sample");
    subscribe(text, "dev1234/demods/0/sample");
    const std::size_t header = 20 + std::string("/DEV1234/DEMODS/0/SAMPLE").size();

    // More than 2 MiB queued: the first block is exactly the 2 MiB limit, delivered as whole
    // messages no longer than a piece, together every sample once, in order.
    pushSamples("DEMODS/0/SAMPLE", 0, 40000);
    pass();
    ASSERT_GE(binary.count(), 2u);
    const std::size_t firstPass = binary.count();
    EXPECT_EQ(binary.payload(0, firstPass, header).size(), kDispatcherStreamBlockLimit);
    // Its text goes out in pieces of whole lines, each with its path line, and together they
    // carry every sample once, in order.
    ASSERT_GE(text.count(), 2u);
    std::uint32_t lines = 0;
    for (const auto& piece : text.writes) {
        EXPECT_EQ(piece.kind, kStreamPiece);
        EXPECT_LE(piece.bytes.size(), StreamPiece::kMostBytes);
        EXPECT_EQ(piece.bytes.substr(0, 27), "/DEV1234/DEMODS/0/SAMPLE:\r\n");
        EXPECT_EQ(piece.bytes.substr(piece.bytes.size() - 2), "\r\n");
        for (std::size_t at = piece.bytes.find("TS="); at != std::string::npos;
             at = piece.bytes.find("TS=", at + 3)) {
            // Sample n carries n clock ticks: n / 210e6 s, distinct at 9 decimals.
            const auto stamp = static_cast<std::uint64_t>(
                std::llround(std::stod(piece.bytes.substr(at + 3, 11)) * 210e6));
            ASSERT_EQ(stamp, lines) << "piece text cut or out of order";
            ++lines;
        }
    }
    EXPECT_EQ(lines, kDispatcherStreamBlockLimit / 64);
    pass(4ms);
    EXPECT_EQ(binary.payload(firstPass, binary.count(), header).size(), (40000 - 32768) * 64u);

    // Forward blocks until the ring's write position nears its end; then 30000 samples that
    // wrap around it arrive in one pass, in order.
    const std::uint64_t ringRecords = kStreamBufferBytes / 64;
    std::uint64_t next = 40000;
    while (next < ringRecords - 10000) {
        const auto count =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(32768, ringRecords - 10000 - next));
        pushSamples("DEMODS/0/SAMPLE", next, count);
        next += count;
        pass(4ms);
    }
    pushSamples("DEMODS/0/SAMPLE", next, 30000);
    const std::size_t before = binary.count();
    pass(4ms);
    const std::string block = binary.payload(before, binary.count(), header);
    ASSERT_EQ(block.size(), 30000 * 64u);
    const auto* samples = reinterpret_cast<const std::uint8_t*>(block.data());
    for (std::uint32_t i = 0; i < 30000; i += 997) {
        EXPECT_EQ(readLE<std::uint64_t>(samples + i * 64u), next + i);
    }
    EXPECT_EQ(readLE<std::uint64_t>(samples + 29999 * 64u), next + 29999);
}

TEST_F(DispatcherTest, AQueuedMessageThatDoesNotFitBehindTheFirstWaitsForTheNextPass) {
    FakeSession binary(2, QX_INTERFACE_BINARY);
    join(binary);
    subscribe(binary, "dev1234/demods/0/sample");
    const std::size_t header = 20 + std::string("/DEV1234/DEMODS/0/SAMPLE").size();
    pushStreamBytes("DEMODS/0/SAMPLE", 1536 * 1024, 0xA1);
    pushStreamBytes("DEMODS/0/SAMPLE", 1024 * 1024, 0xA2);
    pass();
    const std::size_t firstPass = binary.count();
    EXPECT_EQ(binary.payload(0, firstPass, header), std::string(1536 * 1024, '\xA1'));
    pass(4ms);
    EXPECT_EQ(binary.payload(firstPass, binary.count(), header), std::string(1024 * 1024, '\xA2'));
}

// Piece storage as the sessions' pool lends it: whole chunks set aside only from what it holds
// ready (`ready`), anything else from take(). Counts what went where and what still lives.
struct StockedMemory final : StreamPieceMemory {
    unsigned char* take(std::size_t bytes) override {
        takenWhole += StreamPiece::footprintOf(bytes) == StreamPiece::kStorage ? 1 : 0;
        ++live;
        return new unsigned char[bytes];
    }
    void give(unsigned char* storage, std::size_t) override {
        --live;
        delete[] storage;
    }
    bool reserve(std::size_t count, std::vector<unsigned char*>& storage) override {
        if (count > ready) {
            ++refused;
            return false;
        }
        ready -= count;
        for (std::size_t i = 0; i < count; ++i) {
            storage.push_back(new unsigned char[StreamPiece::kStorage]);
            ++live;
        }
        return true;
    }
    void unreserve(std::vector<unsigned char*>& storage) override {
        ready += storage.size();
        for (unsigned char* chunk : storage) {
            --live;
            delete[] chunk;
        }
        storage.clear();
    }

    std::size_t ready = 0;
    int refused = 0;
    int takenWhole = 0;  // whole chunks taken outside a reservation
    int live = 0;        // storages not given back
};

// A stream block is taken from its buffer only once the storage of all its pieces is set aside
// from what is ready: until then it waits there, whole, while value records go on; then it goes
// out whole and in order, every piece of a whole chunk from the reservation. The dispatcher keeps
// none of a pass's pieces: once the sessions let go of them, all the storage is back.
TEST_F(DispatcherTest, AStreamBlockWaitsInItsBufferUntilItsPiecesStorageIsReady) {
    StockedMemory memory;
    SetStreamPieceMemory(&memory);
    {
        FakeSession binary(2, QX_INTERFACE_BINARY);
        FakeSession text(3, QX_INTERFACE_ASCII);
        join(binary);
        join(text);
        subscribe(binary, "dev1234/demods/0/sample");
        subscribe(text, "dev1234/demods/0/sample");
        subscribe(binary, "dev1234/demods/0/rate");
        const std::size_t header = 20 + std::string("/DEV1234/DEMODS/0/SAMPLE").size();
        pushSamples("DEMODS/0/SAMPLE", 0, 5000);
        pushValue("DEMODS/0/RATE", 0, kNoRequester, QX_VALUE_TYPE_DOUBLE, kFlagSubscribers,
                  doubleValue(1674.0));
        pass();
        ASSERT_EQ(binary.count(), 1u) << "the value record went on";
        EXPECT_EQ(binary.writes[0].kind, QX_WRITE_SUBSCRIBER);
        EXPECT_EQ(text.count(), 0u);
        EXPECT_GT(memory.refused, 0);

        memory.ready = 1000;
        pass(4ms);
        const std::string samples = binary.payload(1, binary.count(), header);
        ASSERT_EQ(samples.size(), 5000 * 64u);
        for (std::uint64_t n = 0; n < 5000; n += 499) {
            EXPECT_EQ(readLE<std::uint64_t>(reinterpret_cast<const std::uint8_t*>(samples.data()) +
                                            n * 64),
                      n);
        }
        std::size_t lines = 0;
        for (const auto& write : text.writes) {
            lines +=
                static_cast<std::size_t>(std::count(write.bytes.begin(), write.bytes.end(), '\n')) -
                1;
        }
        EXPECT_EQ(lines, 5000u);
        EXPECT_EQ(memory.takenWhole, 0) << "no whole chunk beside the reservation";
        EXPECT_EQ(memory.live, 0) << "no piece kept past its pass";
    }
    SetStreamPieceMemory(nullptr);
}

TEST_F(DispatcherTest, ThrottledSessionsGetEverythingCollectedAtTheSlowTick) {
    FakeSession throttled(3, QX_INTERFACE_BINARY_THROTTLED);
    join(throttled);
    subscribe(throttled, "dev1234/demods/0/sample");
    pushSamples("DEMODS/0/SAMPLE", 0, 1);
    pass();  // first pass: slow tick, flushed at once
    ASSERT_EQ(throttled.count(), 1u);
    for (int i = 1; i < 10; ++i) {
        pushSamples("DEMODS/0/SAMPLE", static_cast<std::uint64_t>(i), 1);
        pass(4ms);
    }
    EXPECT_EQ(throttled.count(), 1u);
    pushSamples("DEMODS/0/SAMPLE", 10, 1);
    pass(4ms);  // 40 ms after the first tick
    ASSERT_EQ(throttled.count(), 2u);
    const std::size_t header = 20 + std::string("/DEV1234/DEMODS/0/SAMPLE").size();
    const std::string& block = throttled.writes[1].bytes;
    ASSERT_EQ(block.size(), header + 10 * 64u);  // samples 1 to 10
    EXPECT_EQ(readLE<std::uint64_t>(reinterpret_cast<const std::uint8_t*>(block.data()) + header),
              1u);
}

TEST_F(DispatcherTest, TwoThrottledSessionsKeepTheBlockThatForcedAFlush) {
    FakeSession first(3, QX_INTERFACE_BINARY_THROTTLED);
    FakeSession second(4, QX_INTERFACE_BINARY_THROTTLED);
    for (FakeSession* s : {&first, &second}) {
        join(*s);
        subscribe(*s, "dev1234/demods/0/sample");
    }
    const std::size_t header = 20 + std::string("/DEV1234/DEMODS/0/SAMPLE").size();
    pushSamples("DEMODS/0/SAMPLE", 0, 1);
    pass();
    ASSERT_EQ(first.count(), 1u);
    pushStreamBytes("DEMODS/0/SAMPLE", 1 << 20, 0xB2);
    pass(4ms);
    pushStreamBytes("DEMODS/0/SAMPLE", 1 << 20, 0xB3);  // would reach 2 MiB: forces a flush
    pass(4ms);
    const std::size_t flushed = first.count();
    ASSERT_EQ(second.count(), flushed);
    EXPECT_EQ(first.payload(1, flushed, header), std::string(1 << 20, '\xB2'));
    EXPECT_EQ(second.payload(1, flushed, header), std::string(1 << 20, '\xB2'));
    pushSamples("DEMODS/0/SAMPLE", 1, 1);
    pass(40ms);
    for (FakeSession* s : {&first, &second}) {
        const std::string block = s->payload(flushed, s->count(), header);
        ASSERT_EQ(block.size(), (1u << 20) + 64u);
        EXPECT_EQ(static_cast<std::uint8_t>(block[0]), 0xB3);
    }
}

TEST_F(DispatcherTest, ASessionWithoutWriteFunctionDoesNotStopTheOthers) {
    FakeSession broken(1, QX_INTERFACE_ASCII);
    broken.subscriber.writeFunc = nullptr;
    FakeSession fine(2, QX_INTERFACE_ASCII);
    join(broken);
    join(fine);
    subscribe(broken, "dev1234/demods/0/rate");
    subscribe(fine, "dev1234/demods/0/rate");
    pushValue("DEMODS/0/RATE", 0, kNoRequester, QX_VALUE_TYPE_DOUBLE, 0, doubleValue(1.0));
    pass();
    EXPECT_EQ(fine.count(), 1u);
}

// The dispatcher on its own thread, with a session whose write blocks like a session waiting
// for room in a full write FIFO.
TEST_F(DispatcherTest, ASlowSessionDelaysButDoesNotStarveTheOthers) {
    FakeSession fast(1, QX_INTERFACE_BINARY);
    FakeSession slow(2, QX_INTERFACE_BINARY);
    FakeSession dropping(3, QX_INTERFACE_BINARY);
    std::mutex gateMutex;
    std::condition_variable gateCv;
    bool gateOpen = false;
    slow.subscriber.writeFunc = [&](const std::uint8_t* data, std::uint32_t length, void*,
                                    std::int32_t kind) {
        std::unique_lock gate(gateMutex);
        gateCv.wait(gate, [&] { return gateOpen; });
        gate.unlock();
        std::lock_guard guard(slow.mutex);
        slow.writes.push_back({std::string(data, data + length), kind, data});
        return 0;
    };
    // A session that drops everything (a full FIFO for droppable data) returns at once.
    dropping.subscriber.writeFunc = [](const std::uint8_t*, std::uint32_t, void*, std::int32_t) {
        return 0;
    };
    for (FakeSession* s : {&fast, &slow, &dropping}) {
        join(*s);
        subscribe(*s, "dev1234/demods/0/rate");
    }

    std::atomic<bool> stop{false};
    std::thread thread([&] {
        while (!stop) {
            pass();
        }
    });
    for (int i = 0; i < 3; ++i) {
        pushValue("DEMODS/0/RATE", 0, kNoRequester, QX_VALUE_TYPE_DOUBLE, 0, doubleValue(i));
    }
    ASSERT_TRUE(fast.waitFor(1));  // served before the slow session blocks the pass

    // While the pass waits on the slow session, a subscription gives up after its deadline.
    dispatchState().subscriptionTimeout = 10ms;
    FakeSession late(4, QX_INTERFACE_ASCII);
    join(late);
    EXPECT_EQ(DispatcherSubscribe(&late.subscriber, DispatcherFindNodes("", "dev1234/demods/1"), 1),
              QX_ERROR_TIMEOUT);

    {
        std::lock_guard gate(gateMutex);
        gateOpen = true;
    }
    gateCv.notify_all();
    ASSERT_TRUE(fast.waitFor(3));
    stop = true;
    thread.join();
    ASSERT_EQ(slow.writes.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(fast.writes[static_cast<std::size_t>(i)].bytes,
                  slow.writes[static_cast<std::size_t>(i)].bytes);
    }
}

// While its thread runs, the dispatcher applies the changes sessions post at the start of a
// pass, and the same pass routes what waits: the record of that pass reaches a session whose
// subscription it applied, and nothing reaches a session once its leaving has returned.
TEST_F(DispatcherTest, APassAppliesPostedChangesFirstAndRoutesTheRest) {
    FakeSession watcher(8, QX_INTERFACE_ASCII);
    FakeSession joining(9, QX_INTERFACE_BINARY);
    join(watcher);
    join(joining);
    subscribe(watcher, "dev1234/demods/0/rate");
    takeChanges();
    pushValue("DEMODS/0/RATE", 0, kNoRequester, QX_VALUE_TYPE_DOUBLE, 0, doubleValue(1.0));
    std::thread subscribing([&] { subscribe(joining, "dev1234"); });
    ASSERT_TRUE(untilPosted(1));
    pass();
    subscribing.join();
    EXPECT_EQ(watcher.count(), 1u);
    EXPECT_EQ(joining.count(), 1u);

    pushSamples("DEMODS/0/SAMPLE", 1, 10);
    pushValue("DEMODS/0/RATE", 0, kNoRequester, QX_VALUE_TYPE_DOUBLE, 0, doubleValue(2.0));
    std::thread leaving([&] { DispatcherRemoveSubscriber(&joining.subscriber); });
    ASSERT_TRUE(untilPosted(1));
    pass(4ms);
    leaving.join();
    EXPECT_EQ(watcher.count(), 2u);
    EXPECT_EQ(joining.count(), 1u) << "written into after it left";
}

// Subscription changes take at most a quarter of the passes' time: a change posted right
// after a pass that applied changes for 1 ms waits (the pass sleeps briefly instead of
// spinning), and a pass once three times that has gone by applies it.
TEST_F(DispatcherTest, SubscriptionChangesTakeAtMostAQuarterOfThePassesTime) {
    DispatcherTiming timing;
    // Each look at the clock finds it `step` on: applying the first change took 1 ms.
    const auto step = std::make_shared<DispatcherTiming::Clock::duration>(1ms);
    timing.now = [this, step] { return now_ += *step; };
    timing.sleep = [this](std::chrono::microseconds d) { sleeps_.push_back(d); };
    dispatcher_ = std::make_shared<impl::DispatcherImpl>("Dispatcher", carrier_, timing);
    FakeSession first(8, QX_INTERFACE_BINARY);
    FakeSession second(9, QX_INTERFACE_BINARY);
    join(first);
    join(second);
    takeChanges();
    std::thread subscribing([&] { subscribe(first, "dev1234"); });
    ASSERT_TRUE(untilPosted(1));
    pass();
    subscribing.join();

    std::thread following([&] { subscribe(second, "dev1234"); });
    ASSERT_TRUE(untilPosted(1));
    sleeps_.clear();
    pass();
    EXPECT_EQ(postedChanges(), 1u) << "applied within the first change's share";
    ASSERT_EQ(sleeps_.size(), 1u);
    EXPECT_LE(sleeps_[0], 2ms);
    pass(10ms);
    following.join();
    EXPECT_EQ(postedChanges(), 0u);

    // A wall clock that steps an hour on while changes are applied holds the next ones off
    // no longer than a long application would: the next pass applies them.
    *step = 1h;
    std::thread leaving([&] { subscribe(first, "dev1234", 0); });
    ASSERT_TRUE(untilPosted(1));
    pass();
    leaving.join();
    std::thread alsoLeaving([&] { subscribe(second, "dev1234", 0); });
    ASSERT_TRUE(untilPosted(1));
    pass();
    EXPECT_EQ(postedChanges(), 0u) << "held off by the clock's step";
    pass(10ms);  // lets the waiting thread go, also when the above failed
    alsoLeaving.join();
}

TEST_F(DispatcherTest, TheFacadeRunsThePassesOnItsOwnThread) {
    FakeSession watcher(8, QX_INTERFACE_ASCII);
    Dispatcher dispatcher(carrier_);  // real clock and sleep
    join(watcher);
    subscribe(watcher, "dev1234/demods/0/rate");
    dispatcher.start();
    pushValue("DEMODS/0/RATE", 0, kNoRequester, QX_VALUE_TYPE_DOUBLE, 0, doubleValue(2.0));
    EXPECT_TRUE(watcher.waitFor(1));
    dispatcher.stop();
    while (!dispatcher.isFinished()) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(dispatcher.hasError());
    EXPECT_EQ(watcher.writes[0].bytes, "/DEV1234/DEMODS/0/RATE: 2.00\r\n");
}

// Idle, the dispatcher's thread blocks: only a committed record or stream data (the writer
// rings its doorbell) or a stop wakes it, so each of these must get through.
TEST_F(DispatcherTest, AnIdleDispatcherWakesForRecordsStreamDataAndAStop) {
    FakeSession watcher(8, QX_INTERFACE_ASCII);
    Dispatcher dispatcher(carrier_);  // real clock, no test sleep
    join(watcher);
    subscribe(watcher, "dev1234/demods/0/rate");
    subscribe(watcher, "dev1234/demods/0/sample");
    dispatcher.start();
    for (int i = 0; i < 3; ++i) {
        pushValue("DEMODS/0/RATE", 0, kNoRequester, QX_VALUE_TYPE_DOUBLE, 0, doubleValue(i));
        ASSERT_TRUE(watcher.waitFor(static_cast<std::size_t>(i) + 1));
        std::this_thread::sleep_for(20ms);  // long enough for the thread to block again
    }
    pushSamples("DEMODS/0/SAMPLE", 1, 3);
    ASSERT_TRUE(watcher.waitFor(4));
    EXPECT_EQ(watcher.writes[3].bytes.substr(0, 27), "/DEV1234/DEMODS/0/SAMPLE:\r\n");
    dispatcher.stop();
    while (!dispatcher.isFinished()) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(dispatcher.hasError());
}

// Stream data waiting for its forwarding time while the wall clock is set back: the wait
// still ends after the forwarding interval, not once the clock has caught up again.
TEST_F(DispatcherTest, AWallClockSetBackDoesNotProlongTheWaitOfStreamData) {
    std::atomic<int> hoursBack{0};
    DispatcherTiming timing;  // no test sleep: idle passes really wait
    timing.now = [&] {
        return DispatcherTiming::Clock::now() - std::chrono::hours(hoursBack.load());
    };
    auto dispatcher = std::make_shared<impl::DispatcherImpl>("Dispatcher", carrier_, timing);
    FakeSession reader(8, QX_INTERFACE_BINARY);
    join(reader);
    subscribe(reader, "dev1234/demods/0/sample");
    std::atomic<bool> stop{false};
    std::thread thread([&] {
        while (!stop) {
            dispatcher->run();
        }
    });
    pushSamples("DEMODS/0/SAMPLE", 0, 3);
    ASSERT_TRUE(reader.waitFor(1));
    // Set back right after a forwarding pass: the next data still goes out within the
    // interval, not an hour later.
    hoursBack = 1;
    pushSamples("DEMODS/0/SAMPLE", 3, 3);
    EXPECT_TRUE(reader.waitFor(2));
    stop = true;
    DispatcherWake();
    thread.join();
}

}  // namespace
}  // namespace trlab::test
