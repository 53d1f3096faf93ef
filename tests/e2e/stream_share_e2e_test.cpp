// Stream data within one memory limit for the whole server, and what it may never cost a
// client. Slow readers and non-readers of several streams of two instruments, ASCII and
// binary, hold no more than the budget and its slack together, and none of them is ended;
// clients that take a little of a fast stream now and then keep their sessions, beside a
// reader that loses nothing; at a large budget a reader that pauses for seconds loses
// nothing; clients that reset their connections leave a few summed log lines; and at the
// smallest budget hundreds of idle clients are taken in beside a reader that still streams.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "demod_stream_client.h"
#include "foundations/log_summary.h"
#include "session_memory_fixture.h"

namespace trlab::e2e {
namespace {

constexpr long kBudgetMiB = 16;  // the smallest the server takes
// What answers and value updates may take past the budget (the sessions' slack), and what the
// address sanitizer keeps beside the blocks (the allowance of the other memory tests).
constexpr long kSlackMiB = 16;
constexpr long kSanitizerMiB = 32;
// What a session holds that nobody can give up, at most: its base, a chunk to receive into and
// the stream piece its client has begun.
constexpr long kFixedKiBPerSession = 32 + 64 + 64;
// The streams that fill the budget: 460 kSa/s, 29 MB/s of binary samples, on six streams at
// once.
constexpr double kLagRate = 210e6 / (114 * 4);
// The streams whose readers must lose nothing: 230 kSa/s, the fastest rate the sanitizer build
// forwards whole to a reader on a machine whose cores are all busy (at 460 kSa/s it then loses
// samples before any session sees them).
constexpr std::uint64_t kPeriod = 114 * 8;
constexpr double kRate = 210e6 / kPeriod;
// The stream of a reader that must lose nothing beside a crowd of other sessions: 28.8 kSa/s.
// At kRate the sanitizer build's instrument and server alone need some 2.2 cores, crowd or
// not, so on two cores shared with another test the reader fell behind and lost what the
// budget could not hold. What a crowd costs a reader of the full rate is measured in a Release
// build (bench_demod_stream_processes, SlowNeighbours/sixteen_200kBps and idle_300).
constexpr std::uint64_t kCrowdedPeriod = kPeriod * 8;
constexpr double kCrowdedRate = 210e6 / kCrowdedPeriod;

// The sessions' log lines, in the order written: every line of the server's log files.
std::vector<std::string> serverLogLines(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
        if (entry.path().filename().string().rfind("veRodove_", 0) == 0) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> lines;
    for (const auto& file : files) {
        const std::string text = readFile(file);
        for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos;
             at = end + 1) {
            lines.push_back(text.substr(at, end - at));
        }
    }
    return lines;
}

// Sends `request` and takes everything the session sends until `answer` arrives: whether it
// came, after all that waited for the client before it (false when the connection ended first).
bool answersAfterWhatWaits(int s, const std::string& request, const std::string& answer) {
    sendText(s, request);
    std::string tail;
    char buffer[1 << 16];
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until) {
        pollfd entry{s, POLLIN, 0};
        if (::poll(&entry, 1, 100) <= 0) {
            continue;
        }
        const ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return false;
        }
        tail.append(buffer, static_cast<std::size_t>(n));
        if (tail.find(answer) != std::string::npos) {
            return true;
        }
        tail.erase(0, tail.size() - std::min(tail.size(), answer.size()));
    }
    return false;
}

class StreamShareE2E : public SessionMemoryServerE2E {
  protected:
    static std::string samplePath(const std::string& serial, int demod) {
        return "/dev" + serial + "/demods/" + std::to_string(demod) + "/sample";
    }
    // Sets the rate of a demodulator's stream (ASCII, on the fixture's client).
    void setRate(const std::string& serial, int demod, double rate) {
        sendText(client_, "/dev" + serial + "/demods/" + std::to_string(demod) + "/rate " +
                              std::to_string(rate) + "\n");
        std::string echo;
        ASSERT_TRUE(readUntil(client_, "\r\n", echo)) << server_->log();
    }

    // A greeted client of `kind` subscribed to `path`; -1 when it was turned away.
    enum class Kind { Ascii, Binary, Throttled };
    int subscriber(Kind kind, const std::string& path) {
        const int s = asciiClient();
        if (s < 0) {
            return s;
        }
        attackers_.push_back(s);
        if (kind == Kind::Ascii) {
            sendText(s, "subs " + path + "\n");
            return s;
        }
        sendText(s, kind == Kind::Binary ? "proto bin\n" : "proto bin 0\n");
        std::string hello;
        EXPECT_TRUE(readBytes(s, 18, hello));
        sendText(s, binaryRequest(11, 1, pathArgument(path)));
        return s;
    }
    // Whether a subscriber's session still answers, after what waits for it: it ends its
    // subscription and asks something.
    static bool stillAnswers(int s, Kind kind, const std::string& path) {
        if (kind == Kind::Ascii) {
            return answersAfterWhatWaits(s, "unsubs " + path + "\n/qx/about/version ?\n",
                                         "/QX/ABOUT/VERSION: ");
        }
        constexpr std::uint16_t kReference = 0x5a3c;
        // The unsubscription's reply: type 14, 12 bytes, the reference.
        return answersAfterWhatWaits(s, binaryRequest(13, kReference, pathArgument(path)),
                                     binaryRequest(14, kReference, std::string()));
    }

    // The server's peak resident growth stayed within the budget and its slack, the fixed
    // charges of `sessions` and what the sanitizer keeps.
    void expectPeakWithinBudget(long before, long peak, long sessions) {
        const long allowance =
            (kBudgetMiB + kSlackMiB + kSanitizerMiB) * 1024 + sessions * kFixedKiBPerSession;
        RecordProperty("ResidentGrowthKiB", static_cast<int>(peak - before));
        EXPECT_LT(peak - before, allowance)
            << "resident " << before << " KiB before, " << peak << " KiB at the peak";
    }
    // Waits until the resident memory of `pid` apart from the stream buffers has moved by less
    // than 2 MiB either way in 2 s, and sets `level` to the most it was in those 2 s: memory the
    // server is giving back then is not taken for what it holds with its streams alone.
    static bool residentSettles(pid_t pid, long& level) {
        std::vector<long> seen{residentApartFromStreamBuffersKiB(pid)};
        const auto window = [&]() {
            return std::minmax_element(seen.end() - std::min<std::ptrdiff_t>(5, seen.size()),
                                       seen.end());
        };
        const bool settled = waitFor(
            [&]() {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                seen.push_back(residentApartFromStreamBuffersKiB(pid));
                return seen.size() > 4 && *window().second - *window().first < 2048;
            },
            std::chrono::seconds(40));
        level = *window().second;
        return settled;
    }
    bool sessionEndedForMemory() {
        return server_->log().find("forcibly terminated") != std::string::npos;
    }

    std::filesystem::path logFolder() const {
        return folder_.path / "tmp" / "Tessaro Labs" / "Corvane" / "veRodoveLog";
    }
};

// Two instruments, three demodulators of each at 460 kSa/s, a slow reader on every stream
// (ASCII and binary, at 300 kB/s or 4 KiB/s) and non-readers of every kind of client beside
// them: their stream data together stays within the one limit, however many streams,
// instruments and kinds of client, and stream data ends none of their sessions. Before, each
// session had a window of its own: the server grew by more than 100 MiB, and the slowest
// readers and the non-readers were ended.
TEST_F(StreamShareE2E, LaggingStreamsOfTwoInstrumentsAndEveryKindOfClientShareOneLimit) {
    const std::array<std::string, 2> serials{"4410", "4411"};
    ASSERT_NO_FATAL_FAILURE(
        startWithBudget(kBudgetMiB, {"--count", "2", "--serial", "4410"}, {"4410", "4411"}));
    struct Client {
        Kind kind;
        std::string path;
        std::size_t bytesPerSecond;  // 0: never reads
        int socket = -1;
    };
    std::vector<Client> clients;
    for (int i = 0; i < 6; ++i) {
        const std::string path = samplePath(serials[i / 3], i % 3);
        clients.push_back(
            {i % 2 == 0 ? Kind::Ascii : Kind::Binary, path, i % 3 == 2 ? 4096u : 300u * 1000});
    }
    clients.push_back({Kind::Ascii, samplePath("4410", 0), 0});
    clients.push_back({Kind::Binary, samplePath("4411", 1), 0});
    clients.push_back({Kind::Throttled, samplePath("4410", 2), 0});
    clients.push_back({Kind::Throttled, samplePath("4411", 0), 0});

    for (const auto& serial : serials) {
        for (int d = 0; d < 3; ++d) {
            ASSERT_NO_FATAL_FAILURE(setRate(serial, d, kLagRate));
        }
    }
    // The server's memory is counted once the streams run steadily, apart from the streams'
    // own buffers (not the sessions'), which grow whenever the server is held up.
    const pid_t pid = server_->pid();
    long before = 0;
    EXPECT_TRUE(residentSettles(pid, before))
        << "resident " << residentApartFromStreamBuffersKiB(pid) << " KiB";
    PeakResident resident(pid);

    std::vector<int> sockets;
    std::vector<Pace> paces;
    for (Client& c : clients) {
        c.socket = subscriber(c.kind, c.path);
        ASSERT_GE(c.socket, 0) << c.path << " turned away\n" << server_->log();
        sockets.push_back(c.socket);
        paces.push_back(Pace{c.bytesPerSecond / 100, 0, std::chrono::milliseconds(0)});
    }
    NeighbourReads reads(sockets, paces);
    // Stream data gives way once the budget is used up; from then on, seconds in which each of
    // them would hold the budget many times over, were it let.
    ASSERT_TRUE(waitFor([&]() { return server_->log().find("stream block") != std::string::npos; }))
        << server_->log();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    reads.stop();
    const long peak = resident.peak();

    EXPECT_FALSE(sessionEndedForMemory()) << server_->log();
    for (std::size_t i = 0; i < clients.size(); ++i) {
        EXPECT_FALSE(reads.closed(i)) << clients[i].path << " (client " << i << ") ended";
        EXPECT_TRUE(stillAnswers(clients[i].socket, clients[i].kind, clients[i].path))
            << clients[i].path << " (client " << i << ") ended\n"
            << server_->log();
    }
    expectPeakWithinBudget(before, peak, static_cast<long>(clients.size()) + 1);
    EXPECT_TRUE(newClientIsServed()) << server_->log();
}

// Sixteen clients that take 64 KiB of a stream every 0.9 s, far slower than it comes, and a
// reader (at kCrowdedRate) that keeps up: the slow ones lose stream data but keep their
// sessions (a client that takes data steadily, however slowly, is never ended for memory), and
// the reader loses nothing. Before, all sixteen were ended as clients that had taken nothing
// for 2 s.
TEST_F(StreamShareE2E, ClientsTakingALittleNowAndThenKeepTheirSessionsBesideAReader) {
    ASSERT_NO_FATAL_FAILURE(startWithBudget(kBudgetMiB, {"--serial", "4410"}, {"4410"}));
    const std::string path = samplePath("4410", 0);
    ASSERT_NO_FATAL_FAILURE(setRate("4410", 0, kCrowdedRate));
    const int fast = binaryClient();
    ASSERT_GE(fast, 0) << server_->log();
    attackers_.push_back(fast);
    StreamReader reader(fast, path, kCrowdedPeriod);
    ASSERT_TRUE(reader.subscribed().has_value()) << server_->log();

    constexpr int kSlow = 16;
    std::vector<int> sockets;
    for (int i = 0; i < kSlow; ++i) {
        const int s = subscriber(Kind::Binary, path);
        ASSERT_GE(s, 0) << "client " << i << " turned away\n" << server_->log();
        sockets.push_back(s);
    }
    const std::size_t from = reader.samples();
    const std::uint64_t lostBefore = reader.lost();
    NeighbourReads reads(sockets,
                         std::vector<Pace>(kSlow, Pace{64 << 10, 0, std::chrono::milliseconds(0),
                                                       std::chrono::milliseconds(900)}));
    // Several times the 2 s after which a client that took nothing could be ended before.
    constexpr double kSeconds = 8;
    ASSERT_TRUE(waitFor([&]() { return reader.samples() - from > kSeconds * kCrowdedRate; },
                        std::chrono::seconds(60)))
        << reader.samples() - from << " samples\n"
        << server_->log();
    reads.stop();

    EXPECT_FALSE(sessionEndedForMemory()) << server_->log();
    for (int i = 0; i < kSlow; ++i) {
        EXPECT_GT(reads.taken(static_cast<std::size_t>(i)), 5u * (64u << 10)) << "client " << i;
        EXPECT_FALSE(reads.closed(static_cast<std::size_t>(i))) << "client " << i << " ended";
        EXPECT_TRUE(stillAnswers(sockets[static_cast<std::size_t>(i)], Kind::Binary, path))
            << "client " << i << " ended\n"
            << server_->log();
    }
    EXPECT_EQ(reader.lost() - lostBefore, 0u) << reader.samples() << " samples\n" << server_->log();
    EXPECT_TRUE(reader.unsubscribeIsAnswered()) << "the reader's session ended\n" << server_->log();
}

// With a large budget (512 MiB, as the default on a lab machine) a client alone may fall as
// far behind as the budget covers: a reader of a 230 kSa/s stream that takes nothing for 5 s
// (74 MB of samples, what a full-rate stream, which the sanitizer build does not forward
// whole, brings in 0.6 s) and then reads on loses nothing. Its receive buffer is 1 MiB, so that
// what its system would hold (up to 32 MiB where the system lets it grow) leaves the server's
// part to the test. Before, its window stopped at 32 MiB, whatever the budget.
TEST_F(StreamShareE2E, AtALargeBudgetAReaderThatPausesLosesNothing) {
    ASSERT_NO_FATAL_FAILURE(startWithBudget(512, {"--serial", "4410"}, {"4410"}));
    const std::string path = samplePath("4410", 0);
    ASSERT_NO_FATAL_FAILURE(setRate("4410", 0, kRate));
    const int s = binaryClient(1 << 20);
    ASSERT_GE(s, 0) << server_->log();
    attackers_.push_back(s);
    StreamReader reader(s, path, kPeriod);
    ASSERT_TRUE(reader.subscribed().has_value()) << server_->log();
    ASSERT_TRUE(waitFor([&]() { return reader.samples() > kRate; })) << server_->log();

    const std::size_t before = reader.samples();
    reader.pauseFor(std::chrono::seconds(5));
    // The pause, and then two seconds more.
    ASSERT_TRUE(
        waitFor([&]() { return reader.samples() - before > 7 * kRate; }, std::chrono::seconds(60)))
        << reader.samples() - before << " samples after the pause began\n"
        << server_->log();
    EXPECT_EQ(reader.lost(), 0u) << reader.samples() << " samples\n" << server_->log();
    EXPECT_FALSE(reader.ended()) << server_->log();
}

// Twenty clients connect, subscribe to a stream and reset their connections, again and again:
// the server logs a kind's burst and a summed line for each of the few kinds the resets cause
// (failed connections, clients gone, stream data lost), not a line per reset. Before, each reset
// left its `READ ERROR -104`, tens of thousands in 20 s.
TEST_F(StreamShareE2E, ClientsThatResetTheirConnectionsLeaveAFewSummedLines) {
    ASSERT_NO_FATAL_FAILURE(startWithBudget(kBudgetMiB, {"--serial", "4410"}, {"4410"}));
    const std::string path = samplePath("4410", 0);
    ASSERT_NO_FATAL_FAILURE(setRate("4410", 0, kRate / 4));
    const std::size_t linesBefore = serverLogLines(logFolder()).size();

    std::atomic<int> resets{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> churn;
    for (int i = 0; i < 20; ++i) {
        churn.emplace_back([&]() {
            while (!stop) {
                const int s = connectLoopback(port_);
                if (s < 0) {
                    continue;
                }
                std::string text;
                if (readUntil(s, "\r\n", text, std::chrono::seconds(5))) {
                    sendText(s, "subs " + path + "\n");
                    text.clear();
                    readUntil(s, "TS=", text, std::chrono::milliseconds(200));
                }
                const linger reset{1, 0};
                ::setsockopt(s, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                ::close(s);
                ++resets;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(4));
    stop = true;
    for (auto& t : churn) {
        t.join();
    }
    ASSERT_GT(resets.load(), 100) << server_->log();
    // The resets are still counted: their sum follows the first line.
    EXPECT_TRUE(waitFor(
        [&]() {
            const auto lines = serverLogLines(logFolder());
            return std::any_of(lines.begin() + static_cast<long>(linesBefore), lines.end(),
                               [](const std::string& line) {
                                   return line.find("Client connections failed") !=
                                          std::string::npos;
                               });
        },
        std::chrono::seconds(15)))
        << server_->log();

    const auto lines = serverLogLines(logFolder());
    const std::vector<std::string> added(lines.begin() + static_cast<long>(linesBefore),
                                         lines.end());
    std::string shown;
    for (std::size_t i = 0; i < std::min<std::size_t>(added.size(), 40); ++i) {
        shown += added[i] + "\n";
    }
    RecordProperty("Resets", resets.load());
    RecordProperty("LogLines", static_cast<int>(added.size()));
    EXPECT_LE(added.size(), 3u * (LogSummary::kBurst + 1))
        << resets << " resets, " << added.size() << " lines; the first:\n"
        << shown;
    EXPECT_TRUE(newClientIsServed()) << server_->log();
}

// At the smallest budget, 300 idle connections are all taken in (an idle session holds 32 KiB),
// and a reader beside them (at kCrowdedRate) still gets its stream whole. Before, about 83
// sessions fit.
TEST_F(StreamShareE2E, HundredsOfIdleClientsAreTakenInBesideAReader) {
    ASSERT_NO_FATAL_FAILURE(startWithBudget(kBudgetMiB, {"--serial", "4410"}, {"4410"}));
    const std::string path = samplePath("4410", 0);
    ASSERT_NO_FATAL_FAILURE(setRate("4410", 0, kCrowdedRate));
    constexpr int kIdle = 300;
    int refused = 0;
    for (int i = 0; i < kIdle; ++i) {
        const int s = asciiClient();
        if (s < 0) {
            ++refused;
            continue;
        }
        attackers_.push_back(s);
    }
    EXPECT_EQ(refused, 0) << "of " << kIdle << "\n" << server_->log();

    const int s = binaryClient();
    ASSERT_GE(s, 0) << "the reader was turned away\n" << server_->log();
    attackers_.push_back(s);
    StreamReader reader(s, path, kCrowdedPeriod);
    ASSERT_TRUE(reader.subscribed().has_value()) << server_->log();
    ASSERT_TRUE(
        waitFor([&]() { return reader.samples() > 3 * kCrowdedRate; }, std::chrono::seconds(60)))
        << reader.samples() << " samples\n"
        << server_->log();
    EXPECT_EQ(reader.lost(), 0u) << server_->log();
    EXPECT_TRUE(reader.unsubscribeIsAnswered()) << server_->log();
}

}  // namespace
}  // namespace trlab::e2e
