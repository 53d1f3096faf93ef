// One client's requests never take an instrument down: a flood of wildcard reads, from one
// client or several at once, and a mixed flood of sets, gets, wildcard gets and listings are
// answered completely and in order, while the instrument stays up (no statistics failure, no
// removal) and another client's gets and sets and a subscription go on beside them. A request
// waits for room however long the instrument is busy, and one the instrument can no longer
// take (it was unplugged) is answered with an error.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "demod_stream_client.h"
#include "device_session_fixture.h"

namespace trlab::e2e {
namespace {

constexpr std::size_t kUserRegs = 64;
// Detects answers that never come; not a speed requirement.
constexpr std::chrono::seconds kPatience{120};

double millisSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A client connection past its greeting.
int greeted(std::uint16_t port, Process& server) {
    const int socket = connectWhenListening(port, server);
    std::string greeting;
    if (socket < 0 || !readUntil(socket, "\r\n", greeting)) {
        ADD_FAILURE() << "no greeting";
    }
    return socket;
}

// Sends `text` from a thread of its own: the server stops reading a client that is ahead of
// the instrument, so the client must read its answers while it is still sending.
class Sender {
  public:
    Sender(int socket, std::string text)
        : thread_([socket, text = std::move(text)] { sendText(socket, text); }) {}
    ~Sender() { thread_.join(); }

  private:
    std::thread thread_;
};

// Reads the answer lines of the user registers ("<DEV>/CPUS/0/USERREGS/<m>: <value>\r\n")
// until `count` have come or the peer is silent for the whole patience; other lines (listings)
// are skipped. Returns the register index and value text of each, in arrival order.
struct RegisterAnswer {
    std::size_t index;
    std::string value;
};
std::vector<RegisterAnswer> readRegisterAnswers(int socket, const std::string& device,
                                                std::size_t count) {
    const std::string prefix = device + "/CPUS/0/USERREGS/";
    std::vector<RegisterAnswer> answers;
    std::string pending;
    auto until = Clock::now() + kPatience;
    while (answers.size() < count && Clock::now() < until) {
        const std::size_t before = pending.size();
        if (!receiveSome(socket, pending, std::chrono::milliseconds(100))) {
            break;
        }
        if (pending.size() != before) {
            until = Clock::now() + kPatience;
        }
        std::size_t at = 0;
        for (std::size_t end; (end = pending.find('\n', at)) != std::string::npos; at = end + 1) {
            const std::string line = pending.substr(at, end - at);
            if (line.rfind(prefix, 0) != 0) {
                continue;
            }
            const std::size_t colon = line.find(": ", prefix.size());
            if (colon == std::string::npos) {
                continue;
            }
            std::string value = line.substr(colon + 2);
            if (!value.empty() && value.back() == '\r') {
                value.pop_back();
            }
            answers.push_back(
                {std::stoul(line.substr(prefix.size(), colon - prefix.size())), value});
        }
        pending.erase(0, at);
    }
    return answers;
}

// Whether the answers are `reads` whole wildcard reads, each register in order.
::testing::AssertionResult wholeReadsInOrder(const std::vector<RegisterAnswer>& answers,
                                             std::size_t reads) {
    if (answers.size() != reads * kUserRegs) {
        return ::testing::AssertionFailure()
               << answers.size() << " of " << reads * kUserRegs << " answers";
    }
    for (std::size_t i = 0; i < answers.size(); ++i) {
        if (answers[i].index != i % kUserRegs) {
            return ::testing::AssertionFailure()
                   << "answer " << i << " is register " << answers[i].index;
        }
    }
    return ::testing::AssertionSuccess();
}

class RequestFloodE2E : public DeviceSessionE2E {
  protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(start("4711")); }

    std::string wildcardReads(std::size_t count) const {
        std::string text;
        for (std::size_t i = 0; i < count; ++i) {
            text += dev() + "/cpus/0/userregs/* ?\n";
        }
        return text;
    }

    // The instrument stayed up and nothing was dropped on the way.
    void expectInstrumentKept() {
        const std::string log = server_->log();
        EXPECT_EQ(log.find("Can't get stats"), std::string::npos) << log;
        EXPECT_EQ(log.find("PushDeviceMessage: 'DEV" + serial_ + "', 0."), std::string::npos);
        EXPECT_EQ(log.find("OVERFLOW"), std::string::npos);
    }

    // A bystander on its own connection: sets and reads back a register the flood does not
    // touch, `rounds` times, while the flood runs; every answer must come.
    void bystander(std::size_t rounds) {
        const int socket = greeted(port_, *server_);
        for (std::size_t i = 1; i <= rounds; ++i) {
            std::string received;
            sendText(socket, dev() + "/demods/1/order " + std::to_string(1 + i % 8) + "\n");
            ASSERT_TRUE(readUntil(socket, "\r\n", received, kPatience)) << received;
            received.clear();
            sendText(socket, dev() + "/demods/1/order ?\n");
            ASSERT_TRUE(readUntil(socket, "\r\n", received, kPatience)) << received;
            EXPECT_EQ(received, DEV() + "/DEMODS/1/ORDER: " + std::to_string(1 + i % 8) + "\r\n");
        }
        ::close(socket);
    }
};

// Before, 2,000 such reads got 71,710 of their 128,000 answers, and the instrument was
// removed ("Can't get stats, error 16386") with every other client's subscriptions.
TEST_F(RequestFloodE2E, TwoThousandWildcardReadsAreAllAnsweredInOrderBesideOthers) {
    constexpr std::size_t kReads = 2000;
    const int streamer = greeted(port_, *server_);
    sendText(streamer, dev() + "/demods/0/rate 10000\n");
    sendText(streamer, "subs " + dev() + "/demods/0/sample\n");
    std::string sample;
    ASSERT_TRUE(readUntil(streamer, DEV() + "/DEMODS/0/SAMPLE", sample, kPatience));

    std::vector<RegisterAnswer> answers;
    {
        Sender flood(client_, wildcardReads(kReads));
        std::thread other([&] { bystander(20); });
        answers = readRegisterAnswers(client_, DEV(), kReads * kUserRegs);
        other.join();
    }
    EXPECT_TRUE(wholeReadsInOrder(answers, kReads));

    // The subscription outlived the flood.
    std::string drained;
    receiveSome(streamer, drained, std::chrono::milliseconds(0));
    sample.clear();
    EXPECT_TRUE(readUntil(streamer, DEV() + "/DEMODS/0/SAMPLE", sample, kPatience));
    ::close(streamer);
    expectInstrumentKept();
}

// Before, four clients sending 400 reads each at once took the instrument down as well.
TEST_F(RequestFloodE2E, FourClientsFloodingAtOnceAreAllAnsweredInOrder) {
    constexpr std::size_t kClients = 4;
    constexpr std::size_t kReads = 400;
    std::vector<int> sockets;
    for (std::size_t c = 0; c < kClients; ++c) {
        sockets.push_back(greeted(port_, *server_));
    }
    std::vector<std::vector<RegisterAnswer>> answers(kClients);
    {
        std::vector<std::unique_ptr<Sender>> senders;
        std::vector<std::thread> readers;
        for (std::size_t c = 0; c < kClients; ++c) {
            senders.push_back(std::make_unique<Sender>(sockets[c], wildcardReads(kReads)));
            readers.emplace_back([&, c] {
                answers[c] = readRegisterAnswers(sockets[c], DEV(), kReads * kUserRegs);
            });
        }
        for (auto& reader : readers) {
            reader.join();
        }
    }
    for (std::size_t c = 0; c < kClients; ++c) {
        EXPECT_TRUE(wholeReadsInOrder(answers[c], kReads)) << "client " << c;
        ::close(sockets[c]);
    }
    expectInstrumentKept();
}

// Before, of 3,000 pipelined writes mixed with wildcard reads only the first 1,257 were carried
// out. Every set here writes the next number into one register; the reads of that register,
// single and wildcard, must see the numbers rise one by one, and the last read the last one.
TEST_F(RequestFloodE2E, MixedFloodCarriesOutEveryWriteInOrder) {
    constexpr std::size_t kSets = 3000;
    constexpr std::size_t kWritten = 7;
    std::string text;
    for (std::size_t i = 1; i <= kSets; ++i) {
        text +=
            dev() + "/cpus/0/userregs/" + std::to_string(kWritten) + " " + std::to_string(i) + "\n";
        switch (i % 4) {
            case 0:
                text += dev() + "/cpus/0/userregs/* ?\n";
                break;
            case 1:
                text += dev() + "/cpus/0/userregs/" + std::to_string(kWritten) + " ?\n";
                break;
            case 2:
                text += "ls " + dev() + "/cpus/0/userregs\n";
                break;
            default:
                text += dev() + "/cpus/0/userregs/3 ?\n";
                break;
        }
    }
    text += dev() + "/cpus/0/userregs/" + std::to_string(kWritten) + " ?\n";
    // Each set's echo, the reads: kSets / 4 wildcard reads, kSets / 4 single reads of the
    // written register and as many of register 3, and the last read.
    const std::size_t expected = kSets + (kSets / 4) * kUserRegs + 2 * (kSets / 4) + 1;
    std::vector<RegisterAnswer> answers;
    {
        Sender flood(client_, text);
        answers = readRegisterAnswers(client_, DEV(), expected);
    }
    ASSERT_EQ(answers.size(), expected);
    std::size_t last = 0;
    for (const RegisterAnswer& answer : answers) {
        if (answer.index != kWritten) {
            continue;
        }
        const std::size_t value = std::stoul(answer.value);
        // An echo brings the next number; a read repeats the last one.
        ASSERT_TRUE(value == last || value == last + 1) << value << " after " << last;
        last = value;
    }
    EXPECT_EQ(last, kSets);
    EXPECT_EQ(answers.back().index, kWritten);
    EXPECT_EQ(answers.back().value, std::to_string(kSets));
    expectInstrumentKept();
}

// A client that pipelines a long run of requests gets its answers and its own stream while
// the run is carried out. Before, its session sent nothing until it had carried out the whole
// received block: a binary client subscribed at 460 kSa/s that sent 3,000 wildcard gets got
// nothing for 1.8 s and lost a fifth of its samples.
TEST_F(RequestFloodE2E, APipeliningClientsOwnStreamGoesOnWhileItsRequestsAreCarriedOut) {
    constexpr std::size_t kReads = 1000;
    constexpr std::uint64_t kPeriod = 114 * 32;  // 57.6 kSa/s
    sendText(client_, dev() + "/demods/0/rate " + std::to_string(kDeviceClockHz / kPeriod) + "\n");
    std::string echo;
    ASSERT_TRUE(readUntil(client_, "\r\n", echo, kPatience));
    sendText(client_, "proto bin\n");
    std::string hello;
    ASSERT_TRUE(readBytes(client_, 18, hello));
    sendText(client_, binaryRequest(11, 1, pathArgument(dev() + "/demods/0/sample")));
    BinarySampleReader reader(client_);
    reader.reserve(17u << 20);
    std::vector<QXDemodSample> samples;
    ASSERT_TRUE(waitFor([&] {
        return reader.read(samples, std::chrono::milliseconds(20)) && samples.size() >= 1000;
    }));
    reader.others.clear();

    std::string gets;
    for (std::size_t i = 0; i < kReads; ++i) {
        gets += binaryRequest(4, static_cast<std::uint16_t>(i + 2),
                              pathArgument(dev() + "/cpus/0/userregs/*"));
    }
    std::size_t counts = 0;
    std::size_t values = 0;
    double firstAnswerMs = 0;
    double allAnswersMs = 0;
    {
        const auto sent = Clock::now();
        Sender flood(client_, gets);
        auto until = Clock::now() + kPatience;
        while (values < kReads * kUserRegs && Clock::now() < until) {
            ASSERT_TRUE(reader.read(samples, std::chrono::milliseconds(20)));
            for (const std::string& m : reader.others) {
                counts += le<std::uint16_t>(m, 0) == 6 ? 1 : 0;
                values += le<std::uint16_t>(m, 0) == 15 ? 1 : 0;
            }
            reader.others.clear();
            if (counts > 0 && firstAnswerMs == 0) {
                firstAnswerMs = millisSince(sent);
            }
        }
        allAnswersMs = millisSince(sent);
    }
    RecordProperty("first_answer_ms", std::to_string(firstAnswerMs));
    RecordProperty("all_answers_ms", std::to_string(allAnswersMs));
    // The first answer goes out as soon as it is ready, not after the run it came in: it
    // comes within a small share of the time all answers take (the machine's speed cancels).
    EXPECT_LT(firstAnswerMs * 4, allAnswersMs)
        << "first answer after " << firstAnswerMs << " ms, all after " << allAnswersMs << " ms";
    EXPECT_EQ(counts, kReads);
    EXPECT_EQ(values, kReads * kUserRegs);
    EXPECT_EQ(lostSamples(samples, kPeriod), 0u);
    sendText(client_, binaryRequest(13, 1, pathArgument(dev() + "/demods/0/sample")));
}

// Pipelined wildcard reads from clients of their own, sent again and again until the flood
// ends, with their answers drained as they come.
class Flood {
  public:
    Flood(std::uint16_t port, Process& server, std::string reads, std::size_t clients)
        : reads_(std::move(reads)) {
        for (std::size_t c = 0; c < clients; ++c) {
            const int socket = greeted(port, server);
            sockets_.push_back(socket);
            threads_.emplace_back([this, socket] {
                while (!stop_ && !closed_) {
                    sendText(socket, reads_);
                }
            });
            threads_.emplace_back([this, socket] {
                std::string pending;
                while (!stop_ && receiveSome(socket, pending, std::chrono::milliseconds(20))) {
                    answered_ += pending.size();
                    pending.clear();
                }
                closed_ = true;
            });
        }
    }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;
    ~Flood() {
        stop_ = true;
        for (const int socket : sockets_) {
            ::shutdown(socket, SHUT_RDWR);  // lets the senders go
        }
        for (auto& thread : threads_) {
            thread.join();
        }
        for (const int socket : sockets_) {
            ::close(socket);
        }
    }

    // The answer bytes that came back so far.
    std::size_t answered() const { return answered_; }

  private:
    const std::string reads_;
    std::vector<int> sockets_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> closed_{false};  // a server that closed a flooder's connection
    std::atomic<std::size_t> answered_{0};
    std::vector<std::thread> threads_;
};

// A client pipelines a burst of writes and reads while two clients flood the same instrument
// with wildcard reads and twenty more each send a run of wildcard reads and leave without
// reading the answers: every request of the burst is carried out and answered, in order, and
// nothing is dropped as an overflow, however long a request waits for room.
TEST_F(RequestFloodE2E, APipelinedBurstBesideAFloodAndClientsThatLeaveIsAnsweredWhole) {
    constexpr std::size_t kWritten = 7;
    constexpr std::size_t kBurst = 1500;
    constexpr int kLeavers = 20;
    Flood flood(port_, *server_, wildcardReads(200), 2);
    ASSERT_TRUE(waitFor([&] { return flood.answered() > 0; })) << "the flood is not answered";
    std::vector<std::thread> leavers;
    for (int i = 0; i < kLeavers; ++i) {
        leavers.emplace_back([this] {
            const int socket = greeted(port_, *server_);
            sendText(socket, wildcardReads(300));
            // Leaves once the first answers have come, leaving them unread: the close resets
            // the connection while the session waits at its limit with the rest.
            pollfd readable{socket, POLLIN, 0};
            ::poll(&readable, 1, 60000);
            ::close(socket);
        });
    }
    // Each write sets the register to the next number and the read after it reads it back.
    std::string text;
    const std::string node = dev() + "/cpus/0/userregs/" + std::to_string(kWritten);
    for (std::size_t i = 1; i <= kBurst; ++i) {
        text += node + " " + std::to_string(i) + "\n" + node + " ?\n";
    }
    std::vector<RegisterAnswer> answers;
    {
        Sender burst(client_, text);
        answers = readRegisterAnswers(client_, DEV(), 2 * kBurst);
    }
    for (auto& leaver : leavers) {
        leaver.join();
    }
    ASSERT_EQ(answers.size(), 2 * kBurst)
        << occurrences(server_->log(), "OVERFLOW") << " overflow lines";
    for (std::size_t i = 0; i < answers.size(); ++i) {
        ASSERT_EQ(answers[i].index, kWritten) << "answer " << i;
        ASSERT_EQ(answers[i].value, std::to_string(i / 2 + 1)) << "answer " << i;
    }
    expectInstrumentKept();
}

// A client's pipelined wildcard reads wait for an instrument busy with a flood when the
// instrument is unplugged: every copy still waiting, and every one sent before the server
// dropped the instrument's nodes, is answered "Not carried out (instrument gone)" at once, the
// reads after that "No Node to read from", and the server prints nothing. Before, the copy
// that waited went into the gone instrument's queue after 5 s, the rest of its read with it,
// and the client was told nothing.
TEST_F(RequestFloodE2E, ReadsWaitingForAnUnpluggedInstrumentAreToldItHasGone) {
    constexpr std::size_t kReads = 2000;
    Flood flood(port_, *server_, wildcardReads(200), 2);
    ASSERT_TRUE(waitFor([&] { return flood.answered() > 0; })) << "the flood is not answered";
    std::string received;
    {
        // The working node's path at the end tells when the server has gone through the run.
        Sender burst(client_, wildcardReads(kReads) + "cd /qx\n");
        ASSERT_TRUE(readUntil(client_, DEV() + "/CPUS/0/USERREGS/", received, kPatience));
        EXPECT_EQ(simControl(control_, "unplug " + sim()), "OK\n");
        EXPECT_TRUE(readUntil(client_, "/QX\n", received, kPatience))
            << received.size() << " bytes";
    }
    const std::string gone =
        "ERROR: Not carried out (instrument gone): " + DEV() + "/CPUS/0/USERREGS/";
    EXPECT_GT(occurrences(received, gone), 0u);
    EXPECT_EQ(occurrences(server_->log(), "OVERFLOW"), 0u);
}

double median(std::vector<double> figures) {
    std::sort(figures.begin(), figures.end());
    return figures[figures.size() / 2];
}

// Two instruments; the first is flooded with wildcard reads and brought up again (it reads
// its feature list anew after a spoiled IN packet) while a bystander reads the server's own
// node and the second instrument.
class ReBringUpFloodE2E : public DeviceSessionE2E {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(start("4721", {"--count", "2"}));
        ASSERT_TRUE(deviceAnnounced("4722")) << server_->log();
    }
};

// Before, a sender at its 64-request limit waited for the instrument with the command lock
// held, which the bring-up needs to build each node group: the bring-up took 5 to 15 s (50 s
// with four flooders) and every other client's reads waited 5 to 10 s at a time. The same
// bring-up without the flood, in the same run and in turn with it, is the control: the median
// of three under the flood may take half as long again as the median of three alone at the
// most (one pair alone can be broken by a busy machine's chance stall; what the flood costs a
// bring-up on a quiet machine is measured by bench_request_flood_bringup). The bystander is
// answered throughout, and the flooded instrument answers the flood and the bystander
// afterwards.
TEST_F(ReBringUpFloodE2E, AFloodAtAnInstrumentBroughtUpAgainHoldsUpNeitherItNorOthers) {
    constexpr std::size_t kFlooders = 2;
    constexpr std::size_t kReads = 2000;
    constexpr int kRounds = 3;
    const int trees = greeted(port_, *server_);
    sendText(trees, "subs /qx/trees\n");
    const int bystander = greeted(port_, *server_);

    // Brings the instrument up again while the bystander reads the server's own node and the
    // other instrument, one request at a time, from before the fault until an answer has come
    // after the new tree; the time from the fault to the new tree's "change", in ms (0: none).
    const auto bringUpAgain = [&](const std::string& what) {
        std::string events;
        receiveSome(trees, events, std::chrono::milliseconds(0));
        events.clear();
        std::atomic<bool> bringingUp{true};
        std::atomic<std::size_t> bystanderReads{0};
        double longestWait = 0;
        std::thread reads([&] {
            for (int i = 0; bringingUp; ++i) {
                const bool own = i % 2 == 0;
                std::string answer;
                const auto asked = Clock::now();
                sendText(bystander, own ? "/qx/about/version ?\n" : "/dev4722/demods/0/order ?\n");
                // A byte array's answer line ends in "\n" alone.
                if (!readUntil(bystander, "\n", answer, kPatience)) {
                    ADD_FAILURE() << "the bystander got no answer";
                    bringingUp = false;
                    return;
                }
                EXPECT_EQ(
                    answer.rfind(own ? "/QX/ABOUT/VERSION: " : "/DEV4722/DEMODS/0/ORDER: ", 0), 0u)
                    << answer;
                longestWait = std::max(longestWait, millisSince(asked));
                ++bystanderReads;
            }
        });
        EXPECT_TRUE(waitFor([&] { return bystanderReads > 0 || !bringingUp; }, kPatience)) << what;
        const auto start = Clock::now();
        EXPECT_EQ(simControl(control_, "fault " + sim() + " address"), "OK\n");
        const bool broughtUp =
            readUntil(trees, "/QX/TREES: change DEV" + serial_ + "\r\n", events, kPatience);
        const double bringUpMs = millisSince(start);
        const std::size_t readsBefore = bystanderReads;
        EXPECT_TRUE(waitFor([&] { return bystanderReads > readsBefore || !bringingUp; }, kPatience))
            << what << ": the bystander is not answered after the bring-up";
        bringingUp = false;
        reads.join();
        RecordProperty(what + "_bringup_ms", std::to_string(bringUpMs));
        RecordProperty(what + "_bystander_longest_wait_ms", std::to_string(longestWait));
        EXPECT_TRUE(broughtUp) << what << ": " << events << server_->log();
        return broughtUp ? bringUpMs : 0.0;
    };

    std::string reads;
    for (std::size_t i = 0; i < kReads; ++i) {
        reads += dev() + "/cpus/0/userregs/* ?\n";
    }
    std::vector<double> alone;
    std::vector<double> flooded;
    for (int round = 0; round < kRounds; ++round) {
        alone.push_back(bringUpAgain("control" + std::to_string(round)));
        ASSERT_GT(alone.back(), 0);
        Flood flood(port_, *server_, reads, kFlooders);
        ASSERT_TRUE(waitFor([&] { return flood.answered() > 0; })) << "the flood is not answered";
        flooded.push_back(bringUpAgain("flood" + std::to_string(round)));
        ASSERT_GT(flooded.back(), 0);
        const std::size_t answered = flood.answered();
        EXPECT_TRUE(waitFor([&] { return flood.answered() > answered; }, kPatience))
            << "the flood is not answered after the bring-up";
    }
    EXPECT_LE(median(flooded), 1.5 * median(alone))
        << "the bring-up took " << ::testing::PrintToString(flooded) << " ms under the flood, "
        << ::testing::PrintToString(alone) << " ms alone";

    // The flooded instrument answers from its new nodes.
    std::string answer;
    sendText(bystander, dev() + "/cpus/0/userregs/5 ?\n");
    EXPECT_TRUE(readUntil(bystander, DEV() + "/CPUS/0/USERREGS/5: ", answer, kPatience)) << answer;
    ::close(bystander);
    ::close(trees);
}

}  // namespace
}  // namespace trlab::e2e
