// The fixture of the impedance end-to-end tests: a simulated instrument with a device under
// test and a transimpedance amplifier on accessory port 0, the server, impedance channel 0
// enabled, and two subscribers of IMPS/0/SAMPLE (a binary one whose records it reads, and an
// ASCII one). Owned by gtest per test; single-threaded like the tests themselves.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "device_session_fixture.h"
#include "impedance_sample_reader.h"

namespace trlab::e2e {

class ImpsSessionE2E : public DeviceSessionE2E {
  protected:
    using Complex = std::complex<double>;

    void TearDown() override {
        for (int s : {binary_, ascii_}) {
            if (s >= 0) {
                ::close(s);
            }
        }
        DeviceSessionE2E::TearDown();
    }

    // Instrument `serial` with the device under test `network` driven by 0.3 V at 1 kHz (the
    // channel's initial FREQ), the server, and channel 0 in model "R parallel C" and enabled.
    void startEnabledChannel(const std::string& serial, const std::string& network) {
        ASSERT_NO_FATAL_FAILURE(
            start(serial, {"--dut", network, "--xport", "0=tamp", "--signal", "0.3,1000,0"}));
        ASSERT_TRUE(waitFor([&]() { return get("xports/0/tamp/available") == "1"; }))
            << server_->log();
        // The disabled channel's FREQ shows the oscillator as the instrument has it; the
        // measurements here are made at 1 kHz, which the enable then gives the oscillator.
        ASSERT_TRUE(waitFor([&]() {
            const std::string freq = get("imps/0/freq");
            return !freq.empty() && freq == get("oscs/0/freq");
        })) << get("imps/0/freq") << " " << get("oscs/0/freq");
        set("imps/0/freq", "1000");
        set("imps/0/demod/rate", "200");
        EXPECT_EQ(set("imps/0/model", "0"), "0");
        ASSERT_EQ(set("imps/0/enable", "1"), "1");
    }

    // A binary subscriber of IMPS/0/SAMPLE whose records reader_ reads.
    void subscribeBinary() {
        binary_ = connectWhenListening(port_, *server_);
        ASSERT_GE(binary_, 0);
        std::string text;
        ASSERT_TRUE(readUntil(binary_, "\r\n", text));
        sendText(binary_, "proto bin\n");
        ASSERT_TRUE(readBytes(binary_, 18, text));
        sendText(binary_, binaryRequest(11, 1, pathArgument(dev() + "/imps/0/sample")));
        reader_ = std::make_unique<ImpedanceSampleReader>(binary_);
    }

    // The enabled channel with both subscribers, the ASCII one first.
    void startChannel(const std::string& serial, const std::string& network) {
        ASSERT_NO_FATAL_FAILURE(startEnabledChannel(serial, network));
        ascii_ = connectWhenListening(port_, *server_);
        ASSERT_GE(ascii_, 0);
        std::string text;
        ASSERT_TRUE(readUntil(ascii_, "\r\n", text));
        sendText(ascii_, "subs " + dev() + "/imps/0/sample\n");
        ASSERT_NO_FATAL_FAILURE(subscribeBinary());
    }

    // Drives the device under test with a sine of frequency f whose amplitude keeps both
    // inputs well inside their ranges for an impedance near `expectedMagnitude`, and sets the
    // channel's FREQ to it.
    void drive(double f, double expectedMagnitude) {
        const double amplitude = 0.3 * std::min(1.0, expectedMagnitude / 1000.0);
        char signal[128];
        std::snprintf(signal, sizeof signal, "signal %s %.17g %.17g 0", sim().c_str(), amplitude,
                      f);
        ASSERT_EQ(simControl(control_, signal), "OK\n");
        char freq[64];
        std::snprintf(freq, sizeof freq, "%.6f", f);
        set("imps/0/freq", freq);
    }

    // Waits until the streamed impedance stays within `share` of `want`, measured at
    // `frequency`, for 20 records in a row (the oscillator, the filters and the ranges settle
    // after each change) and returns the last record.
    ImpedanceSample settled(Complex want, double frequency, double share = 0.005) {
        std::size_t seen = 0;
        int inARow = 0;
        ImpedanceSample last{};
        const bool ok = waitFor(
            [&]() {
                std::vector<ImpedanceSample> samples;
                reader_->read(samples, std::chrono::milliseconds(20));
                seen += samples.size();
                for (const ImpedanceSample& s : samples) {
                    const Complex z(s.realZ, s.imagZ);
                    const bool in = std::abs(z - want) <= share * std::abs(want) &&
                                    std::abs(s.frequency - frequency) <= 1e-6 * frequency;
                    inARow = in ? inARow + 1 : 0;
                    last = s;
                }
                return inARow >= 20;
            },
            std::chrono::seconds(40));
        EXPECT_TRUE(ok) << seen << " records, the last " << Complex(last.realZ, last.imagZ)
                        << " instead of " << want;
        return last;
    }

    int binary_ = -1;
    int ascii_ = -1;
    std::unique_ptr<ImpedanceSampleReader> reader_;
};

}  // namespace trlab::e2e
