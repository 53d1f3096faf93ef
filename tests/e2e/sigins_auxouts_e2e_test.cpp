// Signal inputs and auxiliary outputs through the veRodove program with a simulated instrument
// in another process: ranges are limited and echoed in both range codings, the instrument's
// gain-range tables arrive (also when an answer comes late, is spoilt or empty), and an
// auxiliary output's scale and offset travel as raw register words.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string>

#include "demod_stream_client.h"
#include "simulator_server_fixture.h"

namespace trlab::e2e {
namespace {

class SigInsAuxOutsE2E : public SimulatorServerE2E {
  protected:
    // Starts the instrument (faults armed with `controls` before the server sees it), the
    // server with debug logging and a client, and waits until the device is announced.
    void start(const std::string& serial, std::vector<std::string> simArgs,
               const std::vector<std::string>& controls = {}) {
        serial_ = serial;
        // Signal input 0 sees the test signal, not signal output 0.
        simArgs.insert(simArgs.begin(), {"--serial", serial, "--input0", "signal"});
        ASSERT_NO_FATAL_FAILURE(startSimulator(simArgs));
        for (const std::string& control : controls) {
            ASSERT_EQ(simControl(control_, control), "OK\n") << control;
        }
        startServer({"--debug", "2"});
        ASSERT_NO_FATAL_FAILURE(connectClient());
        ASSERT_TRUE(logged("PushDeviceMessage: 'DEV" + serial + "', 1.")) << server_->log();
    }

    bool logged(const std::string& text, std::size_t times = 1) {
        return waitFor([&]() { return occurrences(server_->log(), text) >= times; },
                       std::chrono::seconds(40));
    }

    // Sends "<path> <value>" (or "?") and returns the value the server answers for the path.
    std::string line(const std::string& path, const std::string& value) {
        const std::string full = "/dev" + serial_ + "/" + path;
        sendText(client_, full + " " + value + "\n");
        return nextValue(full);
    }
    // The value of the next line "<PATH>: <value>" for the path; lines before it are dropped,
    // what came after it is kept for the next call.
    std::string nextValue(const std::string& path) {
        std::string upper = path;
        for (char& c : upper) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        const std::string head = upper + ": ";
        if (!readUntil(client_, head, inbox_)) {
            ADD_FAILURE() << "no value for " << path << " in " << inbox_;
            return {};
        }
        const std::size_t at = inbox_.find(head) + head.size();
        while (inbox_.find("\r\n", at) == std::string::npos) {
            std::string more;
            if (!readUntil(client_, "\n", more)) {
                ADD_FAILURE() << "unfinished line for " << path << " in " << inbox_;
                return {};
            }
            inbox_ += more;
        }
        const std::size_t end = inbox_.find("\r\n", at);
        const std::string value = inbox_.substr(at, end - at);
        inbox_.erase(0, end + 2);
        return value;
    }
    double number(const std::string& path, const std::string& value = "?") {
        return std::strtod(line(path, value).c_str(), nullptr);
    }

    std::string serial_;
    std::string inbox_;  // received and not yet taken
};

TEST_F(SigInsAuxOutsE2E, TableRangesClampEchoAndFollowTheCoupling) {
    start("4401", {"--hwrev", "1"});
    ASSERT_TRUE(logged("GainRangeRequest ALL LOADED!!!")) << server_->log();
    EXPECT_NEAR(number("sigins/0/range"), 1.2, 1e-6);  // the instrument's power-on range
    EXPECT_NEAR(number("sigins/0/range", "5"), 2.0, 1e-6);
    EXPECT_NEAR(number("sigins/0/range", "0.014"), 0.01, 1e-6);
    // DC-coupled: the instrument's DC table starts at 10 mV.
    EXPECT_NEAR(number("sigins/0/range", "0.001"), 0.01, 1e-6);
    // AC coupling takes the same position of the AC table, which starts at 5 mV.
    EXPECT_EQ(line("sigins/0/ac", "1"), "1");
    EXPECT_NEAR(number("sigins/0/range"), 0.005, 1e-6);
    EXPECT_NEAR(number("sigins/1/range", "0.5"), 0.5, 1e-6);
    EXPECT_TRUE(server_->running());
}

TEST_F(SigInsAuxOutsE2E, Revision0RangesUseTheInstrumentsCalibration) {
    start("4402", {"--hwrev", "0"});
    ASSERT_TRUE(logged("PushDeviceMessage: 'DEV4402', 1.")) << server_->log();
    // Gain step 9 (1.17192 V nominal) with the instrument's factor 1.002 for it.
    EXPECT_TRUE(waitFor([&]() {
        return std::abs(number("sigins/0/range", "1.2") - 1.17192 / 1.002) < 1e-4;
    })) << line("sigins/0/range", "?");
    // Limited to 2 V: gain step 7 (1.93725 V nominal), whose factor is 1.004.
    EXPECT_NEAR(number("sigins/0/range", "5"), 1.93725 / 1.004, 1e-4);
}

TEST_F(SigInsAuxOutsE2E, ALateTableAnswerIsDroppedAndThePacketAskedAgain) {
    start("4403", {"--hwrev", "1"}, {"cmdfault kt5-4403 late 16 5500"});
    ASSERT_TRUE(logged("Dropped a late device command answer")) << server_->log();
    ASSERT_TRUE(logged("GainRangeRequest ALL LOADED!!!")) << server_->log();
    EXPECT_EQ(occurrences(server_->log(), "GainRangeRequest ALL LOADED!!!"), 1u);
    EXPECT_NEAR(number("sigins/1/range", "0.3"), 0.3, 1e-6);
}

TEST_F(SigInsAuxOutsE2E, AnEmptyTablePacketShortensItsTable) {
    start("4404", {"--hwrev", "1"}, {"cmdfault kt5-4404 zero 16"});
    ASSERT_TRUE(logged("GainRangeRequest ALL LOADED!!!")) << server_->log();
    // Packet 0 held input 0's eight smallest AC ranges: the AC table now starts at 80 mV.
    EXPECT_EQ(line("sigins/0/ac", "1"), "1");
    EXPECT_NEAR(number("sigins/0/range", "0.001"), 0.08, 1e-6);
}

TEST_F(SigInsAuxOutsE2E, AWrongLengthTableAnswerEndsTheDeviceAndItComesBack) {
    start("4405", {"--hwrev", "1"}, {"cmdfault kt5-4405 length 16"});
    ASSERT_TRUE(logged("Illegal length of calibration data packet detected! Length = 4, Data"))
        << server_->log();
    // The spoilt answer was the only one: the device is brought up again and completes.
    ASSERT_TRUE(logged("GainRangeRequest ALL LOADED!!!")) << server_->log();
    EXPECT_TRUE(server_->running());
}

TEST_F(SigInsAuxOutsE2E, AuxOutputScaleAndOffsetTravelAsRawWords) {
    start("4406", {"--hwrev", "1"});
    EXPECT_EQ(line("auxouts/0/outputselect", "?"), "-1");  // the instrument's outputs are manual
    EXPECT_NEAR(number("auxouts/0/scale", "2.5"), 2.5, 1e-9);
    EXPECT_NEAR(number("auxouts/0/offset", "1.5"), 1.5, 1e-3);
    EXPECT_NEAR(number("auxouts/0/offset", "3000"), 2560.0, 1e-3);
    // Raw scale 320 (2.5 x 128) at +8 and the offset code of 2560 V at +12 of output 0. The
    // echo can come back before the device poll has sent the write: wait for it.
    std::string trace;
    EXPECT_TRUE(waitFor([&]() {
        trace = simControl(control_, "trace kt5-4406");
        return trace.find("W 0x08230008 40010000") != std::string::npos &&
               trace.find("W 0x0823000c 00ff7f00") != std::string::npos;
    })) << trace;
}

TEST_F(SigInsAuxOutsE2E, ARangeChangeRepublishesTheScaleOfAnOutputFollowingTheInput) {
    start("4407", {"--hwrev", "1"});
    ASSERT_TRUE(logged("GainRangeRequest ALL LOADED!!!")) << server_->log();
    EXPECT_EQ(line("demods/0/adcselect", "0"), "0");
    EXPECT_NEAR(number("sigins/0/range", "1"), 1.0, 1e-6);
    EXPECT_EQ(line("auxouts/0/outputselect", "0"), "0");  // X of demodulator 0
    EXPECT_EQ(line("auxouts/0/demodselect", "0"), "0");
    // The raw scale holds 1 in X units to about 1 %.
    const double scale = number("auxouts/0/scale", "1");
    EXPECT_NEAR(scale, 1.0, 0.02);
    // A fifth of the range: the same raw scale stands for five times as much.
    sendText(client_, "subs /dev4407/auxouts/0/scale\n");
    EXPECT_NEAR(number("sigins/0/range", "0.2"), 0.2, 1e-6);
    const std::string published = nextValue("/dev4407/auxouts/0/scale");
    EXPECT_NEAR(std::strtod(published.c_str(), nullptr), 5 * scale, 0.02) << published;
}

TEST_F(SigInsAuxOutsE2E, ADemodulatorsXFollowsTheInputRange) {
    start("4408", {"--hwrev", "1"});
    ASSERT_TRUE(logged("GainRangeRequest ALL LOADED!!!")) << server_->log();
    // 1 V peak at demodulator 0's reference, in phase: X = 1 / sqrt 2 while the range holds it.
    ASSERT_EQ(simControl(control_, "signal kt5-4408 1 1000000 0"), "OK\n");
    EXPECT_EQ(line("demods/0/adcselect", "0"), "0");
    EXPECT_GT(number("demods/0/rate", "1000"), 0.0);
    const int samples = connectWhenListening(port_, *server_);
    ASSERT_GE(samples, 0);
    std::string greeting;
    ASSERT_TRUE(readUntil(samples, "\r\n", greeting));
    sendText(samples, "subs /dev4408/demods/0/sample\n");
    AsciiSampleReader reader(samples);
    std::vector<QXDemodSample> got;
    // The latest sample's X settles at `x` (the filter forgets the earlier range).
    auto settlesAt = [&](double x) {
        return waitFor([&]() {
            got.clear();
            reader.read(got, std::chrono::milliseconds(20));
            return !got.empty() && std::abs(got.back().x - x) < 1e-3;
        });
    };
    const double full = 1.0 / std::numbers::sqrt2;
    EXPECT_NEAR(number("sigins/0/range", "2"), 2.0, 1e-6);
    EXPECT_TRUE(settlesAt(full)) << (got.empty() ? 0.0 : got.back().x);
    // A range below the signal clips it: X is the clipped wave's fundamental,
    // (2A/pi)(asin(L/A) + (L/A) sqrt(1 - (L/A)^2)) for A = 1 V clipped at L = 0.5 V.
    EXPECT_NEAR(number("sigins/0/range", "0.5"), 0.5, 1e-6);
    const double clipped =
        2.0 / std::numbers::pi * (std::asin(0.5) + 0.5 * std::sqrt(0.75)) / std::numbers::sqrt2;
    EXPECT_TRUE(settlesAt(clipped)) << (got.empty() ? 0.0 : got.back().x);
    EXPECT_NEAR(number("sigins/0/range", "1.2"), 1.2, 1e-6);
    EXPECT_TRUE(settlesAt(full)) << (got.empty() ? 0.0 : got.back().x);
    ::close(samples);
}

TEST_F(SigInsAuxOutsE2E, AnAuxOutputFollowsADemodulatorsX) {
    start("4409", {"--hwrev", "1"});
    ASSERT_TRUE(logged("GainRangeRequest ALL LOADED!!!")) << server_->log();
    // 1 V peak in phase with demodulator 0's reference: X = 0.707 V.
    EXPECT_EQ(line("demods/0/adcselect", "0"), "0");
    EXPECT_NEAR(number("sigins/0/range", "1"), 1.0, 1e-6);
    EXPECT_EQ(line("auxouts/0/outputselect", "0"), "0");
    EXPECT_EQ(line("auxouts/0/demodselect", "0"), "0");
    const double scale = number("auxouts/0/scale", "2");  // V per V of X, as the raw word holds it
    const double offset = number("auxouts/0/offset", "0.5");
    double value = 0.0;
    const auto follows = [&](double x) {
        return waitFor([&]() {
            value = number("auxouts/0/value");
            return std::abs(value - (scale * x + offset)) < 2e-3;
        });
    };
    EXPECT_TRUE(follows(1.0 / std::numbers::sqrt2)) << value << " for scale " << scale;
    // The output follows the signal.
    ASSERT_EQ(simControl(control_, "signal kt5-4409 0.4 1000000 0"), "OK\n");
    EXPECT_TRUE(follows(0.4 / std::numbers::sqrt2)) << value << " for scale " << scale;
    // Back to manual: the offset alone.
    EXPECT_EQ(line("auxouts/0/outputselect", "-1"), "-1");
    EXPECT_TRUE(waitFor([&]() { return std::abs(number("auxouts/0/value")) < 1e-3; }));
}

TEST_F(SigInsAuxOutsE2E, AClippedLoopBackRaisesTheClipFlagAndTheExtremes) {
    // Signal output 0 looped to input 0 (the later option wins).
    start("4411", {"--hwrev", "1", "--input0", "loop"});
    ASSERT_TRUE(logged("GainRangeRequest ALL LOADED!!!")) << server_->log();
    EXPECT_NEAR(number("sigouts/0/range", "1"), 1.0, 1e-9);
    EXPECT_NEAR(number("sigouts/0/amplitudes/0", "1"), 1.0, 1e-6);
    EXPECT_EQ(line("sigouts/0/enables/0", "1"), "1");
    EXPECT_EQ(line("sigouts/0/on", "1"), "1");
    // 1 V peak into 0.5 V: the converter clips at both ends.
    EXPECT_NEAR(number("sigins/0/range", "0.5"), 0.5, 1e-6);
    const auto reads = [&](const char* path, const char* want) {
        std::string got;
        const bool ok = waitFor([&]() {
            got = line(path, "?");
            return got == want;
        });
        EXPECT_TRUE(ok) << path << " reads " << got << ", not " << want;
    };
    reads("status/flags/adcclip/0", "1");
    reads("status/adc0max", "127");
    reads("status/adc0min", "-127");
    // On a 2 V range it reaches half of full scale, unclipped.
    EXPECT_NEAR(number("sigins/0/range", "2"), 2.0, 1e-6);
    reads("status/flags/adcclip/0", "0");
    reads("status/adc0max", "64");
    reads("status/adc0min", "-64");
}

TEST_F(SigInsAuxOutsE2E, DemodulatorNoiseFallsWithTheFiltersBandwidth) {
    start("4412", {"--hwrev", "1"});
    // No signal, white noise of 1 mV/sqrt(Hz) at the input.
    ASSERT_EQ(simControl(control_, "signal kt5-4412 0 1000000 0 0.001"), "OK\n");
    EXPECT_EQ(line("demods/0/adcselect", "0"), "0");
    EXPECT_EQ(line("demods/0/order", "1"), "1");
    EXPECT_GT(number("demods/0/rate", "7000"), 5000.0);
    const int samples = connectWhenListening(port_, *server_);
    ASSERT_GE(samples, 0);
    std::string greeting;
    ASSERT_TRUE(readUntil(samples, "\r\n", greeting));
    sendText(samples, "subs /dev4412/demods/0/sample\n");
    AsciiSampleReader reader(samples);
    // The standard deviation of X over `count` samples taken after the filter was set.
    const auto deviation = [&](std::size_t count) {
        std::vector<QXDemodSample> got;
        // What was in flight before the setting changed is left behind.
        for (int i = 0; i < 10; ++i) {
            reader.read(got, std::chrono::milliseconds(20));
        }
        got.clear();
        EXPECT_TRUE(waitFor([&]() {
            reader.read(got, std::chrono::milliseconds(50));
            return got.size() >= count;
        }));
        double sum = 0.0, sumSq = 0.0;
        for (const QXDemodSample& s : got) {
            sum += s.x;
            sumSq += s.x * s.x;
        }
        const double n = static_cast<double>(got.size());
        return std::sqrt(std::max(0.0, sumSq / n - (sum / n) * (sum / n)));
    };
    // One stage passes 1 / (4 tau) Hz of the noise.
    const double shortTc = number("demods/0/timeconstant", "0.0001");
    const double wide = deviation(14000);
    EXPECT_NEAR(wide, 0.001 * std::sqrt(1.0 / (4.0 * shortTc)), 0.06 * wide) << shortTc;
    const double longTc = number("demods/0/timeconstant", "0.001");
    const double narrow = deviation(14000);
    EXPECT_NEAR(wide / narrow, std::sqrt(longTc / shortTc), 0.08 * std::sqrt(longTc / shortTc))
        << wide << " at " << shortTc << " s, " << narrow << " at " << longTc << " s";
    ::close(samples);
}

}  // namespace
}  // namespace trlab::e2e
