// The fixture of the impedance end-to-end tests: a simulated instrument with a device under
// test (driven by signal output 0) and, unless a test says otherwise, a transimpedance
// amplifier on accessory port 0, the server, impedance channel 0 enabled, and two subscribers
// of IMPS/0/SAMPLE (a binary one whose records it reads, and an ASCII one). Owned by gtest
// per test; single-threaded like the tests themselves.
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

    // Instrument `serial` with the device under test `network` (and an amplifier on port 0
    // unless `amplifier` is false), the server, and channel 0 in model "R parallel C" and
    // enabled: it drives the device with 0.3 V at 1 kHz.
    void startEnabledChannel(const std::string& serial, const std::string& network,
                             bool amplifier = true) {
        std::vector<std::string> args{"--dut", network};
        if (amplifier) {
            args.insert(args.end(), {"--xport", "0=tamp"});
        }
        ASSERT_NO_FATAL_FAILURE(start(serial, args));
        if (amplifier) {
            ASSERT_TRUE(waitFor([&]() { return get("xports/0/tamp/available") == "1"; }))
                << server_->log();
        }
        ASSERT_NO_FATAL_FAILURE(waitUntilChannelReady());
        set("imps/0/freq", "1000");
        set("imps/0/demod/rate", "200");
        EXPECT_EQ(set("imps/0/model", "0"), "0");
        ASSERT_EQ(set("imps/0/enable", "1"), "1");
    }

    // Waits until channel 0 may be set up: the instrument's gain-range tables come through its
    // command channel after it is announced, and a range chosen before they are in moves to
    // the same place of them (for a DC-coupled input one entry up), so the channel chooses its
    // ranges once they are; and the disabled channel's FREQ shows the oscillator as the
    // instrument has it.
    void waitUntilChannelReady() {
        ASSERT_TRUE(waitFor([&]() {
            return server_->log().find("GainRangeRequest ALL LOADED!!!") != std::string::npos;
        })) << server_->log();
        ASSERT_TRUE(waitFor([&]() {
            const std::string freq = get("imps/0/freq");
            return !freq.empty() && freq == get("oscs/0/freq");
        })) << get("imps/0/freq") << " " << get("oscs/0/freq");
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
    void startChannel(const std::string& serial, const std::string& network,
                      bool amplifier = true) {
        ASSERT_NO_FATAL_FAILURE(startEnabledChannel(serial, network, amplifier));
        ascii_ = connectWhenListening(port_, *server_);
        ASSERT_GE(ascii_, 0);
        std::string text;
        ASSERT_TRUE(readUntil(ascii_, "\r\n", text));
        sendText(ascii_, "subs " + dev() + "/imps/0/sample\n");
        ASSERT_NO_FATAL_FAILURE(subscribeBinary());
    }

    // The drive amplitude (peak V) for an impedance near `magnitude`: the channel's 0.3 V,
    // lowered so that the current stays at 3 mA, well inside the largest current range.
    static double driveAmplitude(double magnitude) { return std::min(0.3, 3e-3 * magnitude); }

    // Drives the device under test at frequency f with driveAmplitude (the channel's own
    // amplitude from then on), and sets the channel's FREQ to it.
    void drive(double f, double expectedMagnitude) {
        if (!ownAmplitude_) {
            ASSERT_EQ(set("imps/0/auto/output", "0"), "0");
            ownAmplitude_ = true;
        }
        char amplitude[64];
        std::snprintf(amplitude, sizeof amplitude, "%.6g", driveAmplitude(expectedMagnitude));
        ASSERT_FALSE(set("imps/0/output/amplitude", amplitude).empty());
        char freq[64];
        std::snprintf(freq, sizeof freq, "%.6f", f);
        set("imps/0/freq", freq);
    }

    // Waits until the streamed impedance stays within `share` of `want`, measured at
    // `frequency` and without any of the flags `clear`, for 20 records in a row (the
    // oscillator, the filters and the ranges settle after each change) and returns the last
    // record.
    ImpedanceSample settled(Complex want, double frequency, double share = 0.005,
                            std::chrono::seconds within = std::chrono::seconds(40),
                            std::uint32_t clear = 0) {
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
                                    std::abs(s.frequency - frequency) <= 1e-6 * frequency &&
                                    (s.flags & clear) == 0;
                    inARow = in ? inARow + 1 : 0;
                    last = s;
                }
                return inARow >= 20;
            },
            within);
        EXPECT_TRUE(ok) << seen << " records, the last " << Complex(last.realZ, last.imagZ)
                        << " instead of " << want;
        return last;
    }

    int binary_ = -1;
    int ascii_ = -1;
    bool ownAmplitude_ = false;
    std::unique_ptr<ImpedanceSampleReader> reader_;
};

}  // namespace trlab::e2e
