// The demodulator sample stream through real processes: the simulated instrument's samples
// reach ASCII and binary subscribers of DEMODS/0/SAMPLE with the values of the simulator's
// model, at the rate set and without loss; a subscriber that never reads loses stream data
// and keeps its session while the others lose nothing; slow readers of the stream cost a
// fast one nothing; two full-rate streams lose whole
// samples in the instrument, never a part of a transfer, and answers still come.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "demod_stream_client.h"
#include "sim/areas/sim_demod_registers.h"
#include "sim/models/sim_demod_model.h"
#include "simulator_server_fixture.h"

namespace trlab::e2e {
namespace {

constexpr const char* kSample = "/dev4410/demods/0/sample";
// Demodulator 0 at harmonic 2 of the oscillator's power-on frequency, and a signal 0.5 Hz
// above it, given to the simulator on its command line.
const double kReference = static_cast<double>(kSimOscFreqWord) * 210e6 / 0x1p48 * 2;
const SimTestSignal kSignal{.amplitude = 0.5, .frequency = kReference + 0.5, .phase = 0.3};

class DemodStreamE2E : public SimulatorServerE2E {
  protected:
    void SetUp() override {
        char signal[96];
        std::snprintf(signal, sizeof signal, "%.17g,%.17g,%.17g", kSignal.amplitude,
                      kSignal.frequency, kSignal.phase);
        ASSERT_NO_FATAL_FAILURE(startSimulator(
            {"--serial", "4410", "--signal", signal, "--input0", "signal"}));
        // A modest budget for the sessions, so that a client that does not keep up loses its
        // oldest stream data within seconds, not only once a quarter of the machine's memory
        // is full.
        ProcessOptions options;
        options.environment.push_back("VERODOVE_SESSION_MEMORY=32");
        startServer({}, options);
        ASSERT_NO_FATAL_FAILURE(connectClient());
        ASSERT_TRUE(demodulatorsAnswer("4410")) << server_->log();
        std::string rest;
        readUntil(client_, "never", rest, std::chrono::milliseconds(200));
    }
    void TearDown() override {
        for (int s : extra_) {
            ::close(s);
        }
        SimulatorServerE2E::TearDown();
    }

    // Another client, switched to the binary protocol.
    int binaryClient(int receiveBuffer = 0) {
        const int s = connectWhenListening(port_, *server_, receiveBuffer);
        EXPECT_GE(s, 0);
        extra_.push_back(s);
        std::string text;
        EXPECT_TRUE(readUntil(s, "\r\n", text));
        sendText(s, "proto bin\n");
        std::string hello;
        EXPECT_TRUE(readBytes(s, 18, hello));
        return s;
    }

    // Sets a node through a binary client and returns the value the server echoes.
    double set(int s, const std::string& path, double value, bool integer = false) {
        const std::uint16_t reference = ++reference_;
        const std::string body =
            pathArgument(path) + (integer ? bytes<std::int32_t>(static_cast<std::int32_t>(value))
                                          : bytes<double>(value));
        sendText(s, binaryRequest(integer ? 7 : 8, reference, body));
        if (const auto echoed = readAnsweredValue(s, reference)) {
            return *echoed;
        }
        ADD_FAILURE() << "no echo of " << path;
        return NAN;
    }

    void subscribe(int s, const std::string& path) {
        sendText(s, binaryRequest(11, ++reference_, pathArgument(path)));
    }

    std::vector<int> extra_;
    std::uint16_t reference_ = 0;
};

// Reads from every reader until each holds at least `count` samples.
template <class Reader>
bool collect(std::vector<Reader*> readers, std::vector<std::vector<QXDemodSample>*> into,
             std::size_t count) {
    return waitFor(
        [&]() {
            bool all = true;
            for (std::size_t i = 0; i < readers.size(); ++i) {
                readers[i]->read(*into[i], std::chrono::milliseconds(5));
                all = all && into[i]->size() >= count;
            }
            return all;
        },
        std::chrono::seconds(60));
}

TEST_F(DemodStreamE2E, SubscribersGetTheModelsValuesAtTheSetRateWithoutLoss) {
    const double reference = kReference;
    const SimTestSignal signal = kSignal;
    const int bin = binaryClient();
    SimDemodSetup setup;
    setup.order = static_cast<unsigned>(set(bin, "/dev4410/demods/0/order", 3, true));
    setup.timeConstant = set(bin, "/dev4410/demods/0/timeconstant", 0.05);
    setup.phaseShift = set(bin, "/dev4410/demods/0/phaseshift", 30.0) * std::numbers::pi / 180;
    EXPECT_EQ(set(bin, "/dev4410/demods/0/harmonic", 2, true), 2.0);
    const double rate = set(bin, "/dev4410/demods/0/rate", 1000.0);
    const std::uint64_t period = 114 * 2048;
    ASSERT_DOUBLE_EQ(rate, 210e6 / period);
    setup.referenceFrequency = reference;
    const SimDemodModel model(SimSineLine(signal), setup);

    const double r = signal.amplitude / std::numbers::sqrt2 *
                     std::abs(SimLowPassResponse(0.5, setup.timeConstant, setup.order));
    ASSERT_GT(r, 0.1);  // the filter passes most of it: the check is not of noise
    const auto settled = [&](const QXDemodSample& s) {
        const std::complex<double> want = model.output(static_cast<double>(s.timeStamp) / 210e6);
        return std::abs(s.x - want.real()) <= 1e-6 * r && std::abs(s.y - want.imag()) <= 1e-6 * r;
    };

    subscribe(bin, kSample);
    BinarySampleReader binary(bin);
    // The settings above start a transient of the instrument's filter; the comparison begins
    // once it has rung out.
    std::vector<QXDemodSample> settling;
    ASSERT_TRUE(waitFor([&]() {
        settling.clear();
        binary.read(settling, std::chrono::milliseconds(5));
        return !settling.empty() && settled(settling.back());
    }));
    sendText(client_, std::string("subs ") + kSample + "\n");
    AsciiSampleReader ascii(client_);
    std::vector<QXDemodSample> fromBinary, fromAscii;
    ASSERT_TRUE(collect<BinarySampleReader>({&binary}, {&fromBinary}, 400));
    ASSERT_TRUE(collect<AsciiSampleReader>({&ascii}, {&fromAscii}, 400));
    for (const auto* samples : {&fromBinary, &fromAscii}) {
        SCOPED_TRACE(samples == &fromBinary ? "binary" : "ascii");
        int mismatches = 0;
        for (const QXDemodSample& s : *samples) {
            const std::complex<double> want =
                model.output(static_cast<double>(s.timeStamp) / 210e6);
            if (std::abs(s.x - want.real()) > 1e-6 * r || std::abs(s.y - want.imag()) > 1e-6 * r) {
                ADD_FAILURE() << "at " << s.timeStamp << ": (" << s.x << ", " << s.y
                              << ") instead of " << want;
                if (++mismatches == 5) {
                    break;
                }
            }
            EXPECT_NEAR(s.frequency, reference, 1e-5 * reference);
        }
        EXPECT_EQ(lostSamples(*samples, period), 0u);
    }
    // Binary stamps are exact: every step is one period of the set rate.
    for (std::size_t i = 1; i < fromBinary.size(); ++i) {
        ASSERT_EQ(fromBinary[i].timeStamp - fromBinary[i - 1].timeStamp, period) << i;
        ASSERT_EQ(fromBinary[i].trigger, fromBinary[i].dioBits & 3);
    }
}

TEST_F(DemodStreamE2E, ASubscriberThatNeverReadsLosesStreamDataAndKeepsItsSession) {
    const int reader = binaryClient();
    const int sleeper = binaryClient(16 * 1024);
    // A rate whose stream fills the sleeper's write FIFO and socket buffers within seconds,
    // yet leaves a sanitizer build on a busy two-core machine time to spare for the readers.
    const std::uint64_t period = 114 * 64;
    const double rate = set(reader, "/dev4410/demods/0/rate", 210e6 / period);
    ASSERT_DOUBLE_EQ(rate, 210e6 / period);
    sendText(client_, std::string("subs ") + kSample + "\n");
    subscribe(reader, kSample);
    subscribe(sleeper, kSample);

    // The clients that read go on until the server drops the sleeper's stream data (it logs
    // a line with the first drop); however slowly the machine runs, they lose nothing.
    BinarySampleReader binary(reader);
    AsciiSampleReader ascii(client_);
    std::vector<QXDemodSample> fromBinary, fromAscii;
    const auto dropped = [&]() {
        return server_->log().find("its client lost") != std::string::npos;
    };
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    bool sleeperLost = false;
    for (auto nextLook = Clock::now(); !sleeperLost && Clock::now() < deadline;) {
        binary.read(fromBinary, std::chrono::milliseconds(1));
        ascii.read(fromAscii, std::chrono::milliseconds(1));
        if (Clock::now() >= nextLook) {
            sleeperLost = dropped();
            nextLook = Clock::now() + std::chrono::milliseconds(100);
        }
    }
    ASSERT_TRUE(sleeperLost) << "the sleeper's session never dropped stream data";
    // What the readers had not taken yet when the drop came.
    for (auto until = Clock::now() + std::chrono::milliseconds(200); Clock::now() < until;) {
        binary.read(fromBinary, std::chrono::milliseconds(1));
        ascii.read(fromAscii, std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(fromBinary.empty());
    ASSERT_FALSE(fromAscii.empty());
    // The readers got the same samples over the stretch both saw: the sleeper cost them
    // nothing. (A sanitizer build on a starved machine may lose samples before the server
    // has them, between the simulated instrument and the device loop; such a gap shows in
    // every subscriber alike and is not what this test is about.)
    const auto indices = [&](const std::vector<QXDemodSample>& samples, std::uint64_t from,
                             std::uint64_t to) {
        std::vector<std::uint64_t> at;
        for (const QXDemodSample& sample : samples) {
            const std::uint64_t n = (sample.timeStamp + period / 2) / period;
            if (n >= from && n <= to) {
                at.push_back(n);
            }
        }
        return at;
    };
    const std::uint64_t from =
        (std::max(fromBinary.front().timeStamp, fromAscii.front().timeStamp) + period / 2) /
        period;
    const std::uint64_t to =
        (std::min(fromBinary.back().timeStamp, fromAscii.back().timeStamp) + period / 2) / period;
    ASSERT_LT(from, to);
    const std::vector<std::uint64_t> binaryIndices = indices(fromBinary, from, to);
    EXPECT_EQ(binaryIndices, indices(fromAscii, from, to));
    EXPECT_GT(binaryIndices.size(), (to - from) / 2) << server_->log();

    // The sleeper wakes up: its samples have a gap, but its session still answers.
    BinarySampleReader late(sleeper);
    std::vector<QXDemodSample> fromSleeper;
    EXPECT_TRUE(waitFor(
        [&]() {
            late.read(fromSleeper, std::chrono::milliseconds(5));
            return lostSamples(fromSleeper, period) > 0;
        },
        std::chrono::seconds(120)));
    sendText(sleeper, binaryRequest(4, 0x7777, pathArgument("/qx/about/revision")));
    EXPECT_TRUE(waitFor([&]() {
        late.read(fromSleeper, std::chrono::milliseconds(5));
        for (const std::string& m : late.others) {
            if (le<std::uint16_t>(m, 0) == 6 && le<std::uint16_t>(m, 8) == 0x7777) {
                return true;
            }
        }
        return false;
    }));
    EXPECT_TRUE(server_->running());
}

// Slow readers of the same stream (small receive buffers, each taking an eighth of the
// stream's bytes a second) beside a reader that takes everything as it comes: the slow ones
// fall behind and lose their own stream data, the fast one loses nothing, and the slow ones
// keep their sessions.
TEST_F(DemodStreamE2E, SlowReadersOfAStreamCostAFastReaderNothing) {
    const int fast = binaryClient();
    constexpr int kSlowReaders = 3;
    std::vector<int> slow;
    for (int i = 0; i < kSlowReaders; ++i) {
        slow.push_back(binaryClient(16 * 1024));
    }
    // A rate that a sanitizer build on a busy two-core machine still keeps, and that fills
    // the slow readers' queues within seconds.
    const std::uint64_t period = 114 * 32;
    ASSERT_DOUBLE_EQ(set(fast, "/dev4410/demods/0/rate", 210e6 / period), 210e6 / period);
    subscribe(fast, kSample);
    for (int s : slow) {
        subscribe(s, kSample);
    }
    const std::size_t slowBytesPer10ms = 210e6 / period * kDemodSampleSize / 8 / 100;

    BinarySampleReader reader(fast);
    std::vector<QXDemodSample> samples;
    std::uint64_t received = 0;
    std::uint64_t lost = 0;
    const auto readFast = [&] {
        reader.read(samples, std::chrono::milliseconds(1));
        // Gaps across the reads, too: the last sample of a read stays for the next.
        lost += lostSamples(samples, period);
        received += samples.size() > 0 ? samples.size() - 1 : 0;
        if (samples.size() > 1) {
            samples.erase(samples.begin(), samples.end() - 1);
        }
    };
    std::vector<char> sink(slowBytesPer10ms);
    // The most sessions one summed loss line names: losses are logged for all sessions
    // together, the first at once and the rest summed every few seconds.
    const auto sessionsThatLost = [&] {
        const std::string log = server_->log();
        std::size_t most = log.find("its client lost") != std::string::npos ? 1 : 0;
        const std::string sum = "Clients lost stream data";
        for (std::size_t at = log.find(sum); at != std::string::npos; at = log.find(sum, at + 1)) {
            const std::size_t by = log.find(" by ", at);
            if (by != std::string::npos && by < log.find('\n', at)) {
                most = std::max<std::size_t>(most, std::stoul(log.substr(by + 4)));
            }
        }
        return most;
    };
    // Until every slow reader's session has dropped stream data, and two seconds more.
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    std::optional<Clock::time_point> until;
    auto nextSlowRead = Clock::now();
    auto nextLook = Clock::now();
    while ((!until || Clock::now() < *until) && Clock::now() < deadline) {
        readFast();
        if (Clock::now() >= nextSlowRead) {
            for (int s : slow) {
                ::recv(s, sink.data(), sink.size(), MSG_DONTWAIT);
            }
            nextSlowRead += std::chrono::milliseconds(10);
        }
        if (!until && Clock::now() >= nextLook) {
            if (sessionsThatLost() >= kSlowReaders) {
                until = Clock::now() + std::chrono::seconds(2);
            }
            nextLook = Clock::now() + std::chrono::milliseconds(100);
        }
    }
    ASSERT_TRUE(until) << "the slow readers never lost stream data\n" << server_->log();
    EXPECT_GT(received, 0u);
    EXPECT_EQ(lost, 0u) << "of " << received << " samples\n" << server_->log();

    // The slow readers' sessions are still there: their connections hold queued data.
    for (int s : slow) {
        char byte = 0;
        EXPECT_EQ(::recv(s, &byte, 1, MSG_PEEK | MSG_DONTWAIT), 1);
    }
    EXPECT_EQ(server_->log().find("forcibly terminated"), std::string::npos) << server_->log();
    EXPECT_TRUE(server_->running());
}

// Two demodulators at the full rate, more than a USB bus carries, and one of them read by
// nobody for a while: where the server (or, in a slow build, the simulator itself) does not
// keep pace, the instrument loses whole samples in its own FIFO, but nothing between it and
// the server's packet decoder cuts a transfer (no framing error, no second bring-up), and
// another client's set and get on the same instrument are answered meanwhile.
TEST_F(DemodStreamE2E, TwoFullRateStreamsOneReadByNobodyCutNoTransferAndAnswersStillCome) {
    const int reader = binaryClient();
    const int sleeper = binaryClient(16 * 1024);
    const double full = 210e6 / 114;
    ASSERT_DOUBLE_EQ(set(reader, "/dev4410/demods/0/rate", full), full);
    ASSERT_DOUBLE_EQ(set(reader, "/dev4410/demods/1/rate", full), full);
    subscribe(reader, "/dev4410/demods/0/sample");
    subscribe(sleeper, "/dev4410/demods/1/sample");

    // The reader keeps reading (and forgets the samples) whatever else the test waits for.
    BinarySampleReader fast(reader);
    std::vector<QXDemodSample> samples;
    std::size_t received = 0;
    const auto readOn = [&] {
        fast.read(samples, std::chrono::milliseconds(1));
        received += samples.size();
        samples.clear();
    };
    // Until the server drops the sleeper's stream data, and the reader has had a good many.
    constexpr std::size_t kEnough = 200000;
    bool sleeperLost = false;
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    for (auto nextLook = Clock::now();
         !(sleeperLost && received >= kEnough) && Clock::now() < deadline;) {
        readOn();
        if (Clock::now() >= nextLook) {
            sleeperLost = server_->log().find("its client lost") != std::string::npos;
            nextLook = Clock::now() + std::chrono::milliseconds(100);
        }
    }
    ASSERT_TRUE(sleeperLost) << server_->log();
    ASSERT_GE(received, kEnough);

    // Set and get on the same instrument while the streams go on.
    for (const char* order : {"3", "2", "4"}) {
        std::string answers;
        sendText(client_,
                 std::string("/dev4410/demods/2/order ") + order + "\n/dev4410/demods/2/order ?\n");
        const std::string line = std::string("/DEV4410/DEMODS/2/ORDER: ") + order + "\r\n";
        const auto until = Clock::now() + std::chrono::seconds(30);
        std::size_t at = std::string::npos;
        while ((at = answers.find(line)) == std::string::npos ||
               answers.find(line, at + line.size()) == std::string::npos) {
            ASSERT_LT(Clock::now(), until) << "set and get of " << order << ": " << answers;
            readOn();
            receiveSome(client_, answers, std::chrono::milliseconds(0));
        }
    }

    // The stream nobody read reaches its client again once it reads.
    BinarySampleReader late(sleeper);
    std::vector<QXDemodSample> fromSleeper;
    EXPECT_TRUE(waitFor([&]() {
        readOn();
        late.read(fromSleeper, std::chrono::milliseconds(1));
        return !fromSleeper.empty();
    }));

    const std::string log = server_->log();
    for (const char* fault :
         {"Incorrect packet count", "Message skipped", "Too long package length"}) {
        EXPECT_EQ(log.find(fault), std::string::npos) << fault << "\n" << log;
    }
    EXPECT_EQ(log.find("Got QXSerial"), log.rfind("Got QXSerial")) << "brought up again\n" << log;
    EXPECT_NE(log.find("Got QXSerial"), std::string::npos);
    const std::string fifo = simControl(control_, "fifo kt5-4410");
    EXPECT_EQ(fifo.rfind("held=", 0), 0u) << fifo;
    EXPECT_TRUE(server_->running());
}

}  // namespace
}  // namespace trlab::e2e
