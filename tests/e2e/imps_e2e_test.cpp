// The impedance analyser through real processes: the simulated instrument drives a device
// under test, its demodulators see the voltage across it and the current through the
// transimpedance amplifier on accessory port 0, and IMPS/0/SAMPLE streams the impedance the
// server computes from them. Binary subscribers get whole 80-byte records; ASCII subscribers
// get the stream's path line.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "demod_stream_client.h"
#include "device_session_fixture.h"
#include "modules/impedance_sample.h"

namespace trlab::e2e {
namespace {

using Complex = std::complex<double>;

// A binary session's impedance records (data messages of value type 68). A message whose
// data is not a whole number of records is counted in `brokenMessages`.
class ImpedanceSampleReader {
  public:
    explicit ImpedanceSampleReader(int socket) : socket_(socket) {}

    bool read(std::vector<ImpedanceSample>& out, std::chrono::milliseconds wait) {
        const bool open = receiveSome(socket_, pending_, wait);
        std::size_t at = 0;
        while (pending_.size() - at >= 12) {
            const std::uint32_t length = le<std::uint32_t>(pending_, at + 4);
            if (length < 12 || pending_.size() - at < length) {
                break;
            }
            if (le<std::uint16_t>(pending_, at) == 15 && length >= 20 &&
                le<std::uint16_t>(pending_, at + 12) == QX_VALUE_TYPE_IMPEDANCE_SAMPLE) {
                const std::size_t data = at + 20 + le<std::uint16_t>(pending_, at + 18);
                if ((at + length - data) % sizeof(ImpedanceSample) != 0) {
                    ++brokenMessages;
                }
                for (std::size_t r = data; r + sizeof(ImpedanceSample) <= at + length;
                     r += sizeof(ImpedanceSample)) {
                    ImpedanceSample s;
                    std::memcpy(&s, pending_.data() + r, sizeof s);
                    out.push_back(s);
                }
            }
            at += length;
        }
        pending_.erase(0, at);
        return open;
    }

    int brokenMessages = 0;

  private:
    int socket_;
    std::string pending_;
};

Complex parallelRC(double r, double c, double f) {
    return 1.0 / (1.0 / r + Complex(0.0, 2.0 * std::numbers::pi * f * c));
}

bool within(double value, double want, double share) {
    return std::abs(value - want) <= share * std::abs(want);
}

class ImpsE2E : public DeviceSessionE2E {
  protected:
    void TearDown() override {
        for (int s : {binary_, ascii_}) {
            if (s >= 0) {
                ::close(s);
            }
        }
        DeviceSessionE2E::TearDown();
    }

    // The instrument with the device under test `network` and a transimpedance amplifier on
    // port 0, the server, and an impedance channel 0 on demodulators 0 (current, input 0) and
    // 3 (voltage, input 1), both on oscillator 0.
    void startChannel(const std::string& serial, const std::string& network) {
        ASSERT_NO_FATAL_FAILURE(start(serial, {"--dut", network, "--xport", "0=tamp"}));
        ASSERT_TRUE(waitFor([&]() { return get("xports/0/tamp/available") == "1"; }))
            << server_->log();
        ASSERT_TRUE(waitFor([&]() { return !get("imps/0/freq").empty(); }));
        for (const char* demod : {"demods/0/", "demods/3/"}) {
            const std::string d(demod);
            set(d + "oscselect", "0");
            set(d + "order", "3");
            set(d + "timeconstant", "0.005");
            set(d + "rate", "200");
            set(d + "enable", "1");
        }
        EXPECT_EQ(set("demods/0/adcselect", "0"), "0");
        EXPECT_EQ(set("demods/3/adcselect", "1"), "1");
        // The simulated channels do not invert; the amplifier's gains reach the module again
        // after the switch, so that it takes the current scale from them anew.
        EXPECT_EQ(set("imps/0/voltage/invert", "0"), "0");
        EXPECT_EQ(set("imps/0/current/invert", "0"), "0");
        set("xports/0/tamp/0/voltagegain", "10");
        EXPECT_EQ(set("xports/0/tamp/0/voltagegain", "1"), "1");
        EXPECT_EQ(set("imps/0/model", "0"), "0");
        // Enabling gives both demodulators the channel's rate: 200/s, so that 20 results in a
        // row span longer than the oscillator's frequency takes to reach the samples.
        set("imps/0/demod/rate", "200");
        EXPECT_EQ(set("imps/0/enable", "1"), "1");

        ascii_ = connectWhenListening(port_, *server_);
        ASSERT_GE(ascii_, 0);
        std::string text;
        ASSERT_TRUE(readUntil(ascii_, "\r\n", text));
        sendText(ascii_, "subs " + dev() + "/imps/0/sample\n");
        binary_ = connectWhenListening(port_, *server_);
        ASSERT_GE(binary_, 0);
        text.clear();
        ASSERT_TRUE(readUntil(binary_, "\r\n", text));
        sendText(binary_, "proto bin\n");
        ASSERT_TRUE(readBytes(binary_, 18, text));
        sendText(binary_, binaryRequest(11, 1, pathArgument(dev() + "/imps/0/sample")));
        reader_ = std::make_unique<ImpedanceSampleReader>(binary_);
    }

    // Drives the device under test with a sine of frequency f that keeps both inputs well
    // inside their ranges, and tunes the oscillator to it.
    void drive(double f, double expectedMagnitude) {
        const double amplitude = 0.5 * std::min(1.0, expectedMagnitude / 1000.0);
        char signal[128];
        std::snprintf(signal, sizeof signal, "signal %s %.17g %.17g 0", sim().c_str(), amplitude, f);
        ASSERT_EQ(simControl(control_, signal), "OK\n");
        char freq[64];
        std::snprintf(freq, sizeof freq, "%.6f", f);
        set("oscs/0/freq", freq);
    }

    // Waits until the streamed impedance stays within 1 % of `want` for 20 records in a row
    // (the filters settle after each change) and returns the last record.
    ImpedanceSample settled(Complex want) {
        std::vector<ImpedanceSample> samples;
        std::size_t seen = 0;
        int inARow = 0;
        ImpedanceSample last{};
        const bool ok = waitFor(
            [&]() {
                samples.clear();
                reader_->read(samples, std::chrono::milliseconds(20));
                seen += samples.size();
                for (const ImpedanceSample& s : samples) {
                    const Complex z(s.realZ, s.imagZ);
                    inARow = std::abs(z - want) <= 0.005 * std::abs(want) ? inARow + 1 : 0;
                    last = s;
                }
                return inARow >= 20;
            },
            std::chrono::seconds(30));
        EXPECT_TRUE(ok) << seen << " records, the last " << Complex(last.realZ, last.imagZ)
                        << " instead of " << want;
        return last;
    }

    int binary_ = -1;
    int ascii_ = -1;
    std::unique_ptr<ImpedanceSampleReader> reader_;
};

struct RcCase {
    const char* network;
    double r;
    double c;
};

TEST_F(ImpsE2E, SampleGivesMagnitudePhaseAndParallelRcOfTheDeviceUnderTest) {
    const RcCase cases[] = {
        {"R=1k||C=100n", 1e3, 100e-9},
        {"R=10k||C=1n", 10e3, 1e-9},
        {"R=100||C=1u", 100, 1e-6},
    };
    ASSERT_NO_FATAL_FAILURE(startChannel("6201", cases[0].network));
    for (const RcCase& dut : cases) {
        ASSERT_EQ(simControl(control_, "dut " + sim() + " " + dut.network), "OK\n");
        for (const double f : {1e3, 1e4, 1e5}) {
            SCOPED_TRACE(std::string(dut.network) + " at " + std::to_string(f) + " Hz");
            const Complex want = parallelRC(dut.r, dut.c, f);
            ASSERT_NO_FATAL_FAILURE(drive(f, std::abs(want)));
            const ImpedanceSample s = settled(want);
            const Complex z(s.realZ, s.imagZ);
            EXPECT_TRUE(within(std::abs(z), std::abs(want), 0.01)) << z;
            EXPECT_TRUE(within(std::arg(z), std::arg(want), 0.01)) << z;
            EXPECT_TRUE(within(s.param0, dut.r, 0.01)) << s.param0;
            EXPECT_TRUE(within(s.param1, dut.c, 0.01)) << s.param1;
            EXPECT_NEAR(s.frequency, f, 1e-3 * f);
        }
    }
    EXPECT_EQ(reader_->brokenMessages, 0);

    // The ASCII subscriber gets the stream's path line; a get answers the last record.
    std::string text;
    EXPECT_TRUE(readUntil(ascii_, DEV() + "/IMPS/0/SAMPLE:\r\n", text)) << text;
    sendText(binary_, binaryRequest(4, 0x5151, pathArgument(dev() + "/imps/0/sample")));
    bool answered = false;
    std::string message;
    for (int n = 0; !answered && n < 100000 && readMessage(binary_, message); ++n) {
        answered = le<std::uint16_t>(message, 0) == 15 && le<std::uint16_t>(message, 8) == 0x5151 &&
                   le<std::uint16_t>(message, 12) == QX_VALUE_TYPE_IMPEDANCE_SAMPLE &&
                   message.size() == 20 + le<std::uint16_t>(message, 18) + sizeof(ImpedanceSample);
    }
    EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace trlab::e2e
