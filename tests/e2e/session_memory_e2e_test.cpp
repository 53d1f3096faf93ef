// One memory budget for all sessions together, at the smallest budget there is: clients
// that pipeline requests and never read their answers, that start large requests and never
// finish them, and that subscribe to a fast stream and never read, side by side. The server
// stays within the budget (its requests wait in the socket of a client that does not read,
// a large request holds only what has arrived, the silent subscribers give up their stream
// data), new clients still get in, and a client that reads loses none of its stream and
// gets its answers. A client that reads its answers late gets all of them; a request whose
// bytes stop arriving is dropped after its time and the session reads on. Stream subscribers
// with the receive buffers and segment sizes client programs use, that never read, read once
// and stop, read in bursts or slower than the stream, or hold answers they never read, hold no
// more than the budget, and neither a reader there before them, nor one that subscribes after
// them, nor a client reading a large answer slowly beside them, nor a value reader loses
// anything or its session. However many clients pipeline requests with large answers, reading
// them slowly or never, the answers stay within the budget and its slack; and hundreds of
// subscribers that never read leave room for a new client and its large request.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "demod_stream_client.h"
#include "session_memory_fixture.h"

namespace trlab::e2e {
namespace {

constexpr const char* kSample = "/dev4410/demods/0/sample";
constexpr long kBudgetMiB = 16;  // the smallest the server takes
constexpr std::uint32_t kLargeRequest = 8u << 20;
// A stream that fills a silent subscriber's share within a second, yet leaves a sanitizer
// build on a busy machine time to spare for the reader.
constexpr std::uint64_t kPeriod = 114 * 64;
// Sets of all 64 user registers, pipelined: some megabytes of updates for each subscriber
// that never reads, more than its sockets' buffers take (at 1,000 sets they took them all)
// and, for twenty of them, more than the budget and its slack.
constexpr int kValueSets = 2500;

class SessionMemoryE2E : public SessionMemoryServerE2E {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(startWithBudget(kBudgetMiB, {"--serial", "4410"}, {"4410"}));
    }
    void TearDown() override {
        stopReading_ = true;
        if (readerThread_.joinable()) {
            readerThread_.join();
        }
        if (good_ >= 0) {
            ::close(good_);
        }
        SessionMemoryServerE2E::TearDown();
    }

    // Streams demodulator 0 at `rate` for a second (the streaming node's own buffers are not
    // the sessions' and are left out of the server's memory the tests count).
    void streamAt(double rate) {
        std::string echo;
        sendText(client_, "/dev4410/demods/0/rate " + std::to_string(rate) + "\n");
        ASSERT_TRUE(readUntil(client_, "\r\n", echo)) << server_->log();
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }

    // The size of an ASCII listing of the whole tree ("tr /"), from a client that reads; 0
    // when it did not come.
    std::size_t asciiListingSize() {
        const int measure = asciiClient();
        if (measure < 0) {
            return 0;
        }
        attackers_.push_back(measure);
        sendText(measure, "tr /\nsel ?\n");
        std::string one;  // the listing, then the empty working path
        return readUntil(measure, "\n\n", one) ? one.size() - 1 : 0;
    }
    // The server's resident memory grew by less than the budget and its slack (which covers
    // what the sanitizer keeps beside each block), and what `sessions` clients may hold that
    // nobody can give up: a session's base, a chunk to receive into and a begun stream piece.
    void expectPeakWithinBudget(long before, long peak, long sessions = 0) {
        RecordProperty("ResidentGrowthKiB", static_cast<int>(peak - before));
        EXPECT_LT(peak - before, (kBudgetMiB + 48) * 1024 + sessions * (32 + 64 + 64))
            << "resident " << before << " KiB before, " << peak << " KiB at the peak";
    }

    // The well-behaved client reads its stream all the time on a thread of its own; its
    // samples and answers are collected.
    void startGoodClient() {
        good_ = binaryClient();
        ASSERT_GE(good_, 0);
        sendText(good_, binaryRequest(8, 1,
                                      pathArgument("/dev4410/demods/0/rate") +
                                          bytes<double>(210e6 / kPeriod)));
        sendText(good_, binaryRequest(11, 2, pathArgument(kSample)));
        readerThread_ = std::thread([this]() {
            BinarySampleReader reader(good_);
            while (!stopReading_) {
                std::vector<QXDemodSample> samples;
                reader.read(samples, std::chrono::milliseconds(5));
                std::lock_guard<std::mutex> hold(othersLock_);
                samples_.insert(samples_.end(), samples.begin(), samples.end());
                count_ = samples_.size();
                others_.insert(others_.end(), reader.others.begin(), reader.others.end());
                reader.others.clear();
            }
        });
    }
    // Whether the good client got the message of `type` with `reference`.
    bool goodGot(std::uint16_t type, std::uint16_t reference) {
        std::lock_guard<std::mutex> hold(othersLock_);
        return std::any_of(others_.begin(), others_.end(), [&](const std::string& m) {
            return le<std::uint16_t>(m, 0) == type && le<std::uint16_t>(m, 8) == reference;
        });
    }
    bool streamGoesOn(std::size_t more = 1000) {
        const std::size_t before = count_;
        return waitFor([&]() { return count_ > before + more; }, std::chrono::seconds(30));
    }
    // Samples the good client lost since the `from`th (the first ones at the new rate on).
    std::uint64_t goodLostSince(std::size_t from) {
        std::lock_guard<std::mutex> hold(othersLock_);
        const std::vector<QXDemodSample> window(samples_.begin() + static_cast<long>(from),
                                                samples_.end());
        return lostSamples(window, kPeriod);
    }

    int good_ = -1;
    std::thread readerThread_;
    std::atomic<bool> stopReading_{false};
    std::atomic<std::size_t> count_{0};
    std::mutex othersLock_;
    std::vector<QXDemodSample> samples_;
    std::vector<std::string> others_;
};

TEST_F(SessionMemoryE2E, AReaderLosesNothingBesideClientsThatHoldMemoryAndNewOnesGetIn) {
    ASSERT_NO_FATAL_FAILURE(startGoodClient());
    ASSERT_TRUE(streamGoesOn()) << server_->log();
    const std::size_t from = count_;
    const pid_t pid = server_->pid();
    const long before = residentApartFromStreamBuffersKiB(pid);

    // A subscriber that never reads (its receive buffer is small).
    const int silent = binaryClient(4096);
    ASSERT_GE(silent, 0) << server_->log();
    attackers_.push_back(silent);
    sendText(silent, binaryRequest(11, 1, pathArgument(kSample)));
    // Scripts that pipeline thousands of listings and never read the answers.
    for (int i = 0; i < 8; ++i) {
        const int s = connectWhenListening(port_, *server_, 4096);
        ASSERT_GE(s, 0);
        attackers_.push_back(s);
        sendWhatFits(s, [] {
            std::string many;
            for (int n = 0; n < 3000; ++n) {
                many += "tr /\n";
            }
            return many;
        }());
    }
    // Clients that announce an 8 MiB request, send a little of it and stop.
    const std::string header = bytes<std::uint16_t>(9) + std::string(2, '\0') +
                               bytes<std::uint32_t>(kLargeRequest) + bytes<std::uint16_t>(0x5151) +
                               std::string(2, '\0');
    for (int i = 0; i < 4; ++i) {
        const int s = binaryClient();
        ASSERT_GE(s, 0) << "refused while the budget was free: " << server_->log();
        attackers_.push_back(s);
        sendText(s, header + std::string(100 * 1000, 'x'));
    }

    long peak = residentApartFromStreamBuffersKiB(pid);
    for (auto until = Clock::now() + std::chrono::seconds(3); Clock::now() < until;) {
        peak = std::max(peak, residentApartFromStreamBuffersKiB(pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // New clients still get in, and are served.
    EXPECT_TRUE(newClientIsServed()) << server_->log();

    // The reader keeps its stream, without a gap, and gets its answers.
    ASSERT_TRUE(streamGoesOn(3000)) << server_->log();
    sendText(good_, binaryRequest(4, 0x4444, pathArgument("/qx/about/revision")));
    sendText(
        good_,
        binaryRequest(7, 0x4545, pathArgument("/dev4410/demods/1/order") + bytes<std::int32_t>(2)));
    EXPECT_TRUE(waitFor([&]() { return goodGot(15, 0x4444) && goodGot(15, 0x4545); }))
        << server_->log();
    EXPECT_EQ(goodLostSince(from + 100), 0u) << server_->log();
    // Without the budget's hold the listings alone take 14 MiB a client.
    expectPeakWithinBudget(before, peak);
    EXPECT_TRUE(server_->running());
}

// Scripts that pipeline requests with large answers and never read them, more than the
// smallest budget holds: two dozen asking for listings of the whole tree, or fifty asking for
// listings and gets in turn. Their answers hold no more than the budget and its slack beside
// their sessions' own memory, and they do not lock everybody else out for as long as they
// stay. Before, each session carried out a piece of 512 bytes of requests whenever it held no
// answers, and fifty of them took the server 35 to 60 MiB past the budget and its slack.
std::string repeated(const std::string& text, int times) {
    std::string all;
    for (int n = 0; n < times; ++n) {
        all += text;
    }
    return all;
}

struct Pipeliners {
    const char* name;
    int clients;
    std::string requests;  // each client's
};
void PrintTo(const Pipeliners& how, std::ostream* out) {
    *out << how.name;
}

class PipelinersE2E : public SessionMemoryE2E, public ::testing::WithParamInterface<Pipeliners> {};

TEST_P(PipelinersE2E, ClientsThatNeverReadTheirAnswersLeaveRoomForANewOne) {
    const Pipeliners& how = GetParam();
    const pid_t pid = server_->pid();
    const long before = residentApartFromStreamBuffersKiB(pid);
    PeakResident resident(pid);
    for (int i = 0; i < how.clients; ++i) {
        const int s = connectWhenListening(port_, *server_, 4096);
        ASSERT_GE(s, 0);
        attackers_.push_back(s);
        sendWhatFits(s, how.requests);
    }
    std::this_thread::sleep_for(std::chrono::seconds(4));
    // A new client is greeted and served, again and again.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(newClientIsServed()) << "round " << i << "\n" << server_->log();
    }
    expectPeakWithinBudget(before, resident.peak(), how.clients);
    EXPECT_TRUE(server_->running());
}

INSTANTIATE_TEST_SUITE_P(
    , PipelinersE2E,
    ::testing::Values(Pipeliners{"Listings", 24, repeated("tr /\n", 3000)},
                      Pipeliners{"GetsAndListings", 50,
                                 repeated("/dev4410/demods/0/rate ?\ntr /\n", 1000)}),
    [](const ::testing::TestParamInfo<Pipeliners>& info) { return std::string(info.param.name); });

// A hundred clients each pipeline 300 listings of the whole tree and read their answers slowly
// (20 KB/s) through small receive buffers: they keep their sessions and get their answers as
// they read, their answers hold no more than the budget and its slack, and a new client is
// served meanwhile. Before, each of them carried out a piece of a hundred listings whenever it
// held none: more than a hundred MiB with four instruments.
TEST_F(SessionMemoryE2E, ClientsThatAskForMuchAndReadSlowlyHoldNoMoreThanTheBudget) {
    const std::size_t listing = asciiListingSize();
    ASSERT_GT(listing, 1000u);
    const pid_t pid = server_->pid();
    const long before = residentApartFromStreamBuffersKiB(pid);
    PeakResident resident(pid);
    constexpr std::size_t kClients = 100;
    std::vector<int> sockets;
    for (std::size_t i = 0; i < kClients; ++i) {
        const int s = asciiClient(4096);
        ASSERT_GE(s, 0) << "client " << i << " turned away\n" << server_->log();
        attackers_.push_back(s);
        sockets.push_back(s);
    }
    // All ask at once, and read from then on.
    const std::string requests = repeated("tr /\n", 300);
    for (int s : sockets) {
        sendWhatFits(s, requests);
    }
    NeighbourReads reads(sockets, std::vector<Pace>(kClients, Pace{200}));
    // They read for six seconds at least, and on until each has had a whole listing (or one
    // has lost its session): a few seconds at their pace, many more when this program gets
    // little of the machine beside the server's threads.
    const auto readFor = Clock::now() + std::chrono::seconds(6);
    const auto eachHadAListingOrOneEnded = [&]() {
        bool all = true;
        for (std::size_t i = 0; i < kClients; ++i) {
            if (reads.closed(i)) {
                return true;
            }
            all = all && reads.taken(i) > listing;
        }
        return all;
    };
    waitFor([&]() { return Clock::now() >= readFor && eachHadAListingOrOneEnded(); },
            std::chrono::seconds(150));
    EXPECT_TRUE(newClientIsServed()) << server_->log();
    reads.stop();
    for (std::size_t i = 0; i < kClients; ++i) {
        EXPECT_FALSE(reads.closed(i)) << "client " << i << " ended";
        EXPECT_GT(reads.taken(i), listing) << "client " << i;
    }
    expectPeakWithinBudget(before, resident.peak(), kClients);
    EXPECT_EQ(server_->log().find("forcibly terminated"), std::string::npos) << server_->log();
}

// Three hundred subscribers of a fast stream that never read, each having begun a piece of
// it (together more than the smallest budget): a new client is greeted and its 4 MiB request
// is carried out, again and again. Before, the pieces they had begun counted against
// admission and large requests: new clients were refused ("18 of 16 MiB") and 4 MiB requests
// answered with 0x8002.
TEST_F(SessionMemoryE2E, HundredsOfSilentSubscribersLockNobodyOut) {
    constexpr int kSilent = 300;
    std::vector<int> silent;
    for (int i = 0; i < kSilent; ++i) {
        const int s = binaryClient(4096);
        ASSERT_GE(s, 0) << "subscriber " << i << " turned away\n" << server_->log();
        attackers_.push_back(s);
        silent.push_back(s);
    }
    // 230 kSa/s: their sockets are full within a few seconds.
    const auto setRate = [&](double rate) {
        sendText(client_, "/dev4410/demods/0/rate " + std::to_string(rate) + "\n");
        std::string echo;
        return readUntil(client_, "\r\n", echo);
    };
    ASSERT_TRUE(setRate(210e6 / (114 * 8))) << server_->log();
    for (int s : silent) {
        sendText(s, binaryRequest(11, 1, pathArgument(kSample)));
    }
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const std::string body = pathArgument("/qx/about/revision") + bytes<std::uint32_t>(0);
    const std::string large =
        binaryRequest(2, 0x4646, body + std::string((4u << 20) - 12 - body.size(), '\0'));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const int s = binaryClient();
        ASSERT_GE(s, 0) << "a new client turned away\n" << server_->log();
        attackers_.push_back(s);
        sendText(s, large);
        std::string reply;
        ASSERT_TRUE(readMessage(s, reply)) << server_->log();
        EXPECT_EQ(le<std::uint16_t>(reply, 0), 3)
            << "refused, code " << (reply.size() >= 14 ? le<std::uint16_t>(reply, 12) : 0) << "\n"
            << server_->log();
        EXPECT_EQ(le<std::uint16_t>(reply, 8), 0x4646);
    }
    EXPECT_TRUE(server_->running());
    // A slow stream again: hundreds of subscribers leave the dispatcher's passes short, so
    // that the server's end does not wait for them.
    EXPECT_TRUE(setRate(1000)) << server_->log();
}

// Many subscribers of the stream that never read, beside one that reads: each looks like a
// reader until its socket's buffers are full (some megabytes), and must then hold no more
// than the budget gives clients that do not read. The reader loses nothing, the server's
// memory stays within the budget and its slack, and new clients are greeted all along.
TEST_F(SessionMemoryE2E, ManyStreamSubscribersThatNeverReadCostAReaderNothing) {
    ASSERT_NO_FATAL_FAILURE(startGoodClient());
    ASSERT_TRUE(streamGoesOn()) << server_->log();
    const std::size_t from = count_;
    const pid_t pid = server_->pid();
    const long before = residentApartFromStreamBuffersKiB(pid);
    PeakResident resident(pid);
    for (int i = 0; i < 40; ++i) {
        const int s = binaryClient(4096);
        ASSERT_GE(s, 0) << "subscriber " << i << " turned away\n" << server_->log();
        attackers_.push_back(s);
        sendText(s, binaryRequest(11, 1, pathArgument(kSample)));
    }
    // Three seconds of the stream: their sockets are full and they have stopped reading.
    ASSERT_TRUE(streamGoesOn(3 * static_cast<std::size_t>(210e6 / kPeriod))) << server_->log();
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(newClientIsServed()) << "round " << i << "\n" << server_->log();
        ASSERT_TRUE(streamGoesOn()) << server_->log();
    }
    EXPECT_EQ(goodLostSince(from + 100), 0u) << server_->log();
    const long peak = resident.peak();
    expectPeakWithinBudget(before, peak);
    EXPECT_TRUE(server_->running());
}

// Subscribers of values that never read beside a client that sets those values over and over
// and reads its answers: their updates are held only within the budget and its slack, the
// setter's requests waiting meanwhile (the server cannot yet tell the subscribers from clients
// that read slowly, and ends none of them), a new client is greeted, and once they leave the
// setter gets every answer. Before, they were ended 2 s after they stopped taking their data,
// as a client that read slowly was too.
TEST_F(SessionMemoryE2E, ValueSubscribersThatNeverReadHoldTheSetterBackWithinTheBudget) {
    const pid_t pid = server_->pid();
    const long before = residentApartFromStreamBuffersKiB(pid);
    PeakResident resident(pid);
    std::vector<int> subscribers;
    for (int i = 0; i < 20; ++i) {
        const int s = connectWhenListening(port_, *server_, 4096);
        ASSERT_GE(s, 0);
        subscribers.push_back(s);
        std::string greeting;
        ASSERT_TRUE(readUntil(s, "\r\n", greeting));
        sendText(s, "subs /dev4410/cpus/0/userregs\n");
    }
    const int setter = connectWhenListening(port_, *server_);
    ASSERT_GE(setter, 0);
    attackers_.push_back(setter);
    std::string greeting;
    ASSERT_TRUE(readUntil(setter, "\r\n", greeting));
    // 64 registers a line, all sets pipelined from a thread of their own (the setter's
    // requests wait in its socket while the server carries out none).
    constexpr std::size_t kRegisters = 64;
    std::string lines;
    for (int n = 0; n < kValueSets; ++n) {
        lines += "/dev4410/cpus/0/userregs/* " + std::to_string(n % 1000) + "\n";
    }
    std::thread sender([&]() { sendText(setter, lines); });
    // Each answer is a value line, the only texts that end with "\r\n". Counted until none
    // comes for a while, then until all have come.
    std::size_t answers = 0;
    const auto takeAnswers = [&](std::chrono::milliseconds quiet) {
        char buffer[65536];
        for (;;) {
            pollfd entry{setter, POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(quiet.count())) <= 0) {
                return;
            }
            const ssize_t n = ::recv(setter, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return;
            }
            answers += static_cast<std::size_t>(std::count(buffer, buffer + n, '\r'));
            if (answers == kRegisters * kValueSets) {
                return;
            }
        }
    };
    takeAnswers(std::chrono::seconds(5));
    const std::size_t heldBackAt = answers;
    // While the subscribers hold what the budget and its slack give them, a new client is
    // greeted; its request waits with the setter's.
    const int late = asciiClient();
    EXPECT_GE(late, 0) << server_->log();
    attackers_.push_back(late);
    sendText(late, "/qx/about/version ?\n");
    EXPECT_EQ(server_->log().find("forcibly terminated"), std::string::npos) << server_->log();
    for (int s : subscribers) {
        ::close(s);
    }
    takeAnswers(std::chrono::seconds(60));
    if (answers != kRegisters * kValueSets) {
        ::shutdown(setter, SHUT_RDWR);  // lets the sender go
    }
    sender.join();
    EXPECT_LT(heldBackAt, kRegisters * kValueSets) << "the setter was not held back";
    EXPECT_EQ(answers, kRegisters * kValueSets) << server_->log();
    std::string answer;
    EXPECT_TRUE(readUntil(late, "\n", answer, std::chrono::seconds(10))) << server_->log();
    EXPECT_EQ(answer.rfind("/QX/ABOUT/VERSION: ", 0), 0u) << answer;
    const long peak = resident.peak();
    expectPeakWithinBudget(before, peak);
    EXPECT_TRUE(server_->running());
}

TEST_F(SessionMemoryE2E, AClientThatReadsItsAnswersLateGetsAllOfThem) {
    const std::size_t listing = asciiListingSize();
    ASSERT_GT(listing, 1000u);

    // Answers far beyond the write FIFO and its overflow (20 MiB): the session reads the
    // requests as the client takes the answers, instead of ending it.
    const std::size_t listings = (21u << 20) / listing + 1;
    const int s = connectWhenListening(port_, *server_, 4096);
    ASSERT_GE(s, 0);
    attackers_.push_back(s);
    std::string greeting;
    ASSERT_TRUE(readUntil(s, "\r\n", greeting));
    std::string requests;
    for (std::size_t n = 0; n < listings; ++n) {
        requests += "tr /\n";
    }
    // Sent as the server takes them, while the client reads only 3 s later.
    std::thread sender([&]() { sendText(s, requests); });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::string received;
    const bool all = readBytes(s, listings * listing, received, std::chrono::seconds(120));
    if (!all) {
        ::shutdown(s, SHUT_RDWR);  // lets the sender go
    }
    sender.join();
    EXPECT_TRUE(all) << received.size() << " of " << listings * listing << " bytes\n"
                     << server_->log();
    EXPECT_EQ(server_->log().find("forcibly terminated"), std::string::npos) << server_->log();
}

// A request whose bytes stop arriving is dropped with its memory; the client is told (message
// 16 with 0x800F and the request's reference) and the connection is closed, since the rest of
// the request, if it still came, would be read as headers. Before, the session read on and
// took the rest of the body for a new header, and the client's next requests went unanswered.
TEST_F(SessionMemoryE2E, ARequestWhoseBytesStopIsDroppedAndTheClientToldBeforeTheClose) {
    const int s = binaryClient();
    ASSERT_GE(s, 0);
    attackers_.push_back(s);
    const std::string header = bytes<std::uint16_t>(9) + std::string(2, '\0') +
                               bytes<std::uint32_t>(1u << 20) + bytes<std::uint16_t>(0x5252) +
                               std::string(2, '\0');
    sendText(s, header + std::string(5000, 'x'));
    std::string reply;
    ASSERT_TRUE(readBytes(s, 14, reply, std::chrono::seconds(30))) << server_->log();
    EXPECT_EQ(le<std::uint16_t>(reply, 0), 16);
    EXPECT_EQ(le<std::uint32_t>(reply, 4), 14u);
    EXPECT_EQ(le<std::uint16_t>(reply, 8), 0x5252);
    EXPECT_EQ(le<std::uint16_t>(reply, 12), 0x800F);
    std::size_t after = 0;
    EXPECT_TRUE(readToClose(s, after)) << "the connection stays open";
    EXPECT_EQ(after, 0u);
    EXPECT_NE(server_->log().find("bytes stopped arriving was dropped after 10 s; the connection "
                                  "is closed"),
              std::string::npos)
        << server_->log();

    // A new connection is served as ever.
    const int again = binaryClient();
    ASSERT_GE(again, 0);
    attackers_.push_back(again);
    sendText(again, binaryRequest(4, 0x5353, pathArgument("/qx/about/revision")));
    reply.clear();
    ASSERT_TRUE(readBytes(again, 16, reply, std::chrono::seconds(10))) << server_->log();
    EXPECT_EQ(le<std::uint16_t>(reply, 0), 6);
    EXPECT_EQ(le<std::uint16_t>(reply, 8), 0x5353);
}

// The neighbours of a stream reader, as client programs make them: sixteen stream subscribers
// that never read, read once and then stop, take everything in bursts, or read slower than the
// stream, with the receive buffers clients ask for (4 KiB, the default, 4 MiB, the 8 MiB of
// binary_client.py) and on small or Ethernet-sized segments; non-readers that also hold large
// answers they never read, so that every stream piece is lost to them and the budget is used
// up, alone or beside an older client that reads a large answer slowly but steadily. Whatever
// their systems acknowledge for them, they hold no more than the budget and its slack. A
// reader there from the start, and one that subscribes after they have held the stream for a
// while, with the same socket options, lose nothing, get their stream at once (at least 95 %
// of 5 s of it) and keep their sessions; the slow steady reader keeps its session and gets
// every answer, though what it has not taken yet is older than anything the non-readers hold.
struct Neighbourhood {
    const char* name;
    int receiveBuffer;          // every neighbour's (the reader's too, when larger than the
                                // default); 0: the system's default
    int segment;                // every client's TCP_MAXSEG; 0: loopback's own
    double readShare;           // of the stream's sample bytes each neighbour takes all the time
    std::size_t readFirst;      // bytes each neighbour reads before it stops
    int burstEveryMs;           // when set, each neighbour takes everything there is this often
    std::size_t unreadAnswers;  // bytes of listings each neighbour asks for and never reads
    std::size_t slowAnswers;    // when set, a client beside them asks for this many bytes of
                                // listings and reads them at kSlowReadRate
};
enum class ReaderComes { First, Late };
using NeighbourCase = std::tuple<Neighbourhood, ReaderComes>;
void PrintTo(const Neighbourhood& how, std::ostream* out) {
    *out << how.name;
}
void PrintTo(ReaderComes comes, std::ostream* out) {
    *out << (comes == ReaderComes::First ? "reader first" : "reader late");
}

// A stream that fills a neighbour's receive buffer and a session's share within a few seconds
// (3.7 MB/s), yet one a sanitizer build on a busy machine forwards to a reader without loss.
constexpr std::uint64_t kFastPeriod = 114 * 32;
constexpr double kFastRate = 210e6 / kFastPeriod;
constexpr int kNeighbours = 16;
// The slow steady reader's pace, bytes a second.
constexpr std::size_t kSlowReadRate = 200 * 1000;

class StreamNeighboursE2E : public SessionMemoryE2E,
                            public ::testing::WithParamInterface<NeighbourCase> {};

TEST_P(StreamNeighboursE2E, HoldNoMoreThanTheBudgetAndCostTheReaderNothing) {
    // Not a structured binding: clang before 16 cannot capture one in a lambda.
    const Neighbourhood& how = std::get<0>(GetParam());
    const ReaderComes comes = std::get<1>(GetParam());
    ASSERT_NO_FATAL_FAILURE(streamAt(kFastRate));
    const pid_t pid = server_->pid();
    const long before = residentApartFromStreamBuffersKiB(pid);
    PeakResident resident(pid);
    // A reader of a fast stream asks for at least the default receive buffer.
    const int readerBuffer = how.receiveBuffer > (256 << 10) ? how.receiveBuffer : 0;
    const auto newReader = [&]() -> std::unique_ptr<StreamReader> {
        const int s = binaryClient(readerBuffer, how.segment);
        if (s < 0) {
            return nullptr;
        }
        attackers_.push_back(s);
        return std::make_unique<StreamReader>(s, kSample, kFastPeriod);
    };

    std::unique_ptr<StreamReader> reader;
    if (comes == ReaderComes::First) {
        reader = newReader();
        ASSERT_TRUE(reader != nullptr) << "the reader was turned away\n" << server_->log();
        ASSERT_TRUE(reader->subscribed()) << server_->log();
    }
    // The slow steady reader, older than the neighbours: it asks for all its listings at once,
    // on a small receive buffer, so that the server holds what it has not taken yet, and reads
    // from then on.
    int slow = -1;
    std::size_t slowListings = 0;
    std::size_t listing = 0;
    std::optional<NeighbourReads> slowReads;
    if (how.slowAnswers > 0) {
        listing = asciiListingSize();
        ASSERT_GT(listing, 1000u);
        slow = asciiClient(4096, how.segment);
        ASSERT_GE(slow, 0) << "the slow reader was turned away\n" << server_->log();
        attackers_.push_back(slow);
        slowListings = how.slowAnswers / listing + 1;
        std::string requests;
        for (std::size_t n = 0; n < slowListings; ++n) {
            requests += "tr /\n";
        }
        sendText(slow, requests);
        slowReads.emplace(
            std::vector<int>{slow},
            std::vector<Pace>{Pace{kSlowReadRate / 100, 0, std::chrono::milliseconds(0)}});
    }
    std::vector<int> sockets;
    std::vector<Pace> paces;
    const Pace neighbourPace{
        static_cast<std::size_t>(how.readShare * kFastRate * kDemodSampleSize / 100), how.readFirst,
        std::chrono::milliseconds(how.burstEveryMs)};
    for (int i = 0; i < kNeighbours; ++i) {
        const int s = binaryClient(how.receiveBuffer, how.segment);
        ASSERT_GE(s, 0) << "neighbour " << i << " turned away\n" << server_->log();
        attackers_.push_back(s);
        sockets.push_back(s);
        paces.push_back(neighbourPace);
        sendText(s, binaryRequest(11, 1, pathArgument(kSample)));
    }
    // Listings of every level with full paths (about 20 kB each), pipelined, once all are in:
    // a new client finds no room while others' answers fill the budget and its slack.
    std::string listings;
    for (std::size_t n = 0; n * (16u << 10) < how.unreadAnswers; ++n) {
        listings += binaryRequest(2, static_cast<std::uint16_t>(100 + n),
                                  pathArgument("/") + bytes<std::uint32_t>(3));
    }
    for (int s : sockets) {
        sendWhatFits(s, listings);
    }
    NeighbourReads reads(sockets, paces, kFastPeriod);
    // Long enough for the neighbours' receive buffers to fill and, past them, for a session to
    // hold many times the budget if it were let.
    std::this_thread::sleep_for(std::chrono::seconds(4));

    if (comes == ReaderComes::Late) {
        reader = newReader();
        ASSERT_TRUE(reader != nullptr) << "the reader was turned away\n" << server_->log();
    }
    // Five seconds of the stream from the late reader's subscription (the first one's: from
    // then too), and what was on its way at their end for half a second more.
    const std::optional<Clock::time_point> start =
        comes == ReaderComes::Late ? reader->subscribed() : Clock::now();
    ASSERT_TRUE(start.has_value()) << server_->log();
    const std::size_t from = reader->samples();
    constexpr double kWindow = 5.0;
    ASSERT_FALSE(waitFor([&]() { return reader->ended(); },
                         std::chrono::duration_cast<std::chrono::milliseconds>(
                             *start + std::chrono::milliseconds(5500) - Clock::now())))
        << "the reader's session ended\n"
        << server_->log();
    const std::size_t got = reader->samples() - from;
    EXPECT_GE(static_cast<double>(got), 0.95 * kFastRate * kWindow)
        << got << " samples in " << kWindow << " s; " << reader->timing(*start) << "\n"
        << server_->log();
    EXPECT_EQ(reader->lost(), 0u) << reader->samples() << " samples\n" << server_->log();
    EXPECT_TRUE(reader->unsubscribeIsAnswered()) << "the reader's session ended\n"
                                                 << server_->log();
    reads.stop();
    if (how.burstEveryMs > 0) {
        // A neighbour whose bursts stay within its window loses nothing either: unless this
        // program itself was kept from reading for most of the window's time (on a busy
        // machine), the first one's samples have no gap.
        const double windowSeconds =
            static_cast<double>(kBudgetMiB << 19) / (kFastRate * kDemodSampleSize);
        const double gap = std::chrono::duration<double>(reads.firstLongestGap()).count();
        RecordProperty("LongestBurstGapMs", static_cast<int>(gap * 1000));
        if (gap < 0.8 * windowSeconds) {
            EXPECT_EQ(reads.firstLost(), 0u) << "bursts at most " << gap << " s apart\n"
                                             << server_->log();
        }
    }
    if (slow >= 0) {
        // The slow steady reader kept its session: it gets the rest of its answers, and one
        // more.
        slowReads->stop();
        const std::size_t rest = slowListings * listing - slowReads->taken(0);
        std::string received;
        EXPECT_TRUE(readBytes(slow, rest, received, std::chrono::seconds(60)))
            << received.size() << " of " << rest << " bytes\n"
            << server_->log();
        sendText(slow, "tr /\n");
        received.clear();
        EXPECT_TRUE(readBytes(slow, listing, received, std::chrono::seconds(30)))
            << "the slow reader's session ended\n"
            << server_->log();
    }

    const long peak = resident.peak();
    RecordProperty("ResidentGrowthKiB", static_cast<int>(peak - before));
    expectPeakWithinBudget(before, peak);
    EXPECT_TRUE(newClientIsServed()) << server_->log();
    EXPECT_TRUE(server_->running());
}

INSTANTIATE_TEST_SUITE_P(
    , StreamNeighboursE2E,
    ::testing::Combine(
        ::testing::Values(
            Neighbourhood{"NeverRead4KiBBufferSmallSegments", 4096, 536, 0.0, 0, 0, 0, 0},
            Neighbourhood{"NeverReadDefaultBuffer", 0, 0, 0.0, 0, 0, 0, 0},
            Neighbourhood{"NeverRead4MiBBuffer", 4 << 20, 0, 0.0, 0, 0, 0, 0},
            Neighbourhood{"NeverRead8MiBBufferEthernetSegments", 8 << 20, 1400, 0.0, 0, 0, 0, 0},
            Neighbourhood{"ReadOnceThenStop4MiBBuffer", 4 << 20, 0, 0.0, 620000, 0, 0, 0},
            Neighbourhood{"TakeEverythingEvery400ms", 0, 0, 0.0, 0, 400, 0, 0},
            Neighbourhood{"ReadSixtyPercent", 0, 0, 0.6, 0, 0, 0, 0},
            Neighbourhood{"HoldingLargeUnreadAnswersBesideASlowSteadyReaderOf8MB", 4096, 0, 0.0, 0,
                          0, 6000000, 8000000},
            Neighbourhood{"NeverReadHoldingLargeUnreadAnswers", 4096, 0, 0.0, 0, 0, 6000000, 0}),
        ::testing::Values(ReaderComes::First, ReaderComes::Late)),
    [](const ::testing::TestParamInfo<NeighbourCase>& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == ReaderComes::First ? "_ReaderFirst" : "_ReaderLate");
    });

// A value subscriber that reads, on Ethernet's segment size, beside stream subscribers that
// never read and hold the budget: it has read fifteen listings whole and at once, and then
// gets every update of the register it subscribed to, and keeps its session. Before, its first
// update found the budget used up and the server took it for a client that does not read.
TEST_F(SessionMemoryE2E, AValueReaderOnEthernetSegmentsIsNeverTakenForOneThatDoesNotRead) {
    // 460 kSa/s: the budget is used up by the non-readers within a second.
    // 460 kSa/s: their sockets are full within a few seconds.
    sendText(client_, "/dev4410/demods/0/rate " + std::to_string(210e6 / (114 * 4)) + "\n");
    std::string echo;
    ASSERT_TRUE(readUntil(client_, "\r\n", echo)) << server_->log();
    for (int i = 0; i < 12; ++i) {
        const int s = binaryClient();
        ASSERT_GE(s, 0) << server_->log();
        attackers_.push_back(s);
        sendText(s, binaryRequest(11, 1, pathArgument(kSample)));
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));  // their buffers fill

    // As binary_client.py makes it, on Ethernet.
    const int reader = binaryClient(8 << 20, 1400);
    ASSERT_GE(reader, 0) << server_->log();
    attackers_.push_back(reader);
    std::string message;
    for (std::uint16_t i = 1; i <= 15; ++i) {
        // All levels with full paths: 20 kB, more than a new socket's send buffer takes at
        // once, and fifteen of them less than a client's system acknowledges without reading.
        sendText(reader, binaryRequest(2, i, pathArgument("/") + bytes<std::uint32_t>(3)));
        ASSERT_TRUE(readMessage(reader, message)) << server_->log();
        ASSERT_EQ(le<std::uint16_t>(message, 0), 3) << "a listing";
    }
    const std::string regs = "/dev4410/cpus/0/userregs/0";
    sendText(reader, binaryRequest(11, 100, pathArgument(regs)));
    ASSERT_TRUE(readMessage(reader, message)) << server_->log();
    ASSERT_EQ(le<std::uint16_t>(message, 0), 12) << "the subscription's answer";
    constexpr int kUpdates = 20;
    int updates = 0;
    for (int n = 1; n <= kUpdates; ++n) {
        sendText(client_, regs + " " + std::to_string(n) + "\n");
        echo.clear();
        ASSERT_TRUE(readUntil(client_, "\r\n", echo)) << server_->log();
        while (readMessage(reader, message)) {
            if (le<std::uint16_t>(message, 0) == 15) {
                ++updates;
                break;
            }
        }
    }
    EXPECT_EQ(updates, kUpdates) << server_->log();
    sendText(reader, binaryRequest(13, 101, pathArgument(regs)));
    EXPECT_TRUE(readMessage(reader, message) && le<std::uint16_t>(message, 0) == 14)
        << "the reader's session ended\n"
        << server_->log();
}

// Memory the sessions let go goes back to the system by itself: sixteen subscribers that never
// read hold the stream for a while and leave, and then no client does anything. Before, the
// server still held 88 MB more 30 s later, until a client streamed again.
TEST_F(SessionMemoryE2E, MemoryTheSessionsLetGoGoesBackWithoutAnyClientActivity) {
    ASSERT_NO_FATAL_FAILURE(streamAt(kFastRate));
    const pid_t pid = server_->pid();
    const long before = residentApartFromStreamBuffersKiB(pid);
    {
        std::vector<int> subscribers;
        for (int i = 0; i < kNeighbours; ++i) {
            const int s = binaryClient(4 << 20);
            ASSERT_GE(s, 0) << server_->log();
            subscribers.push_back(s);
            sendText(s, binaryRequest(11, 1, pathArgument(kSample)));
        }
        std::this_thread::sleep_for(std::chrono::seconds(3));
        for (int s : subscribers) {
            ::close(s);
        }
    }
    // The pool gives back within 1.9 s, the housekeeping thread the sessions' own memory
    // 0.2 s after they end. Left: less than the budget and the 16 MiB the pool keeps while
    // sessions use it, with what the sanitizer keeps (about 25 MiB here; 62 MiB when the pool
    // looked at its chunks only when a session took or gave one).
    const bool givenBack = waitFor(
        [&]() {
            return residentApartFromStreamBuffersKiB(pid) - before < (kBudgetMiB + 24) * 1024;
        },
        std::chrono::seconds(4));
    EXPECT_TRUE(givenBack) << "resident " << before << " KiB before, "
                           << residentApartFromStreamBuffersKiB(pid) << " KiB after\n"
                           << server_->log();
}

// What nobody holds goes back: two streams at 460 kSa/s run to a reader each, then both stop
// and the readers leave. Within 12 s the streams' buffers hold no more than their smallest laps
// and the rest of the server no more than before they ran, the budget and what the sanitizer
// keeps. Before, a stream that stopped with its writer beyond its smallest lap (mostly so) kept
// every page its rate had made resident, some 9 MiB each here (36 MiB at the full rate), and a
// lap that shrank kept the rest of the last large page its writer had reached into.
TEST_F(SessionMemoryE2E, WhatStoppedStreamsAndTheirReadersHeldGoesBack) {
    constexpr std::uint64_t kPeriod460k = 114 * 4;
    constexpr int kStreams = 2;
    // A stopped stream's buffers: its smallest lap, 1 MiB of data and 128 KiB of descriptors,
    // as far as the writer went round it (a little more here and there).
    constexpr long kStoppedKiB = kStreams * (1024 + 136) + 512;
    const pid_t pid = server_->pid();
    const ResidentKiB idle = residentKiB(pid);
    const auto setRate = [&](int demod, double rate) {
        std::string echo;
        sendText(client_, "/dev4410/demods/" + std::to_string(demod) + "/rate " +
                              std::to_string(rate) + "\n");
        return readUntil(client_, "\r\n", echo);
    };
    {
        std::vector<int> sockets;
        std::vector<std::unique_ptr<StreamReader>> readers;
        for (int demod = 0; demod < kStreams; ++demod) {
            ASSERT_TRUE(setRate(demod, 210e6 / kPeriod460k)) << server_->log();
            sockets.push_back(binaryClient());
            ASSERT_GE(sockets.back(), 0) << server_->log();
            readers.push_back(std::make_unique<StreamReader>(
                sockets.back(), "/dev4410/demods/" + std::to_string(demod) + "/sample",
                kPeriod460k));
        }
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const ResidentKiB on = residentKiB(pid);
        // Some 9 MiB each where the server keeps up; less on a busy machine.
        EXPECT_GT(on.streamBuffers, idle.streamBuffers + kStoppedKiB)
            << "the streams' laps grew with their rate";
        for (int demod = 0; demod < kStreams; ++demod) {
            ASSERT_TRUE(setRate(demod, 0)) << server_->log();
        }
        readers.clear();
        for (int s : sockets) {
            ::close(s);
        }
    }
    // A lap shrinks 4 s after its stream stopped; the sessions' pool gives back within 2 s of
    // the last stream piece. On a busy machine the server may still be working through what
    // the instrument sent before the stop, and the clock starts after that.
    ResidentKiB after;
    const auto stopped = std::chrono::steady_clock::now();
    const bool givenBack = waitFor(
        [&]() {
            after = residentKiB(pid);
            return after.streamBuffers <= idle.streamBuffers + kStoppedKiB &&
                   after.rest - idle.rest < (kBudgetMiB + 24) * 1024;
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(givenBack) << std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                            stopped)
                                  .count()
                           << " s after the stop, stream buffers " << idle.streamBuffers
                           << " KiB before, "
                           << after.streamBuffers << " KiB after; the rest " << idle.rest
                           << " KiB before, " << after.rest << " KiB after\n"
                           << server_->log();
}

}  // namespace
}  // namespace trlab::e2e
