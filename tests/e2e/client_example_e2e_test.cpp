// The example clients of docs/clients.md (docs/examples/*.py) against the real server and a
// simulated instrument, so that the examples and the document they belong to cannot drift
// away from what the server does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <numbers>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "device_values.h"
#include "simulator_server_fixture.h"

namespace trlab::e2e {
namespace {

// The python3 program on PATH; empty when there is none.
std::string findPython() {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const std::string candidate = (folder.empty() ? "." : folder) + "/python3";
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

class ClientExampleE2E : public SimulatorServerE2E {
  protected:
    void SetUp() override {
        python_ = findPython();
        if (python_.empty()) {
            GTEST_SKIP() << "python3 is not installed, so the examples are not run";
        }
    }
    // The simulated instrument with `simArgs`, the server and the test's own client.
    void start(const std::vector<std::string>& simArgs) {
        ASSERT_NO_FATAL_FAILURE(startSimulator(simArgs));
        startServer();
        ASSERT_NO_FATAL_FAILURE(connectClient());
    }
    // Starts docs/examples/<name> with --port and `args`.
    std::unique_ptr<Process> startExample(const std::string& name, std::vector<std::string> args) {
        args.insert(args.begin(), {std::string(VERODOVE_SOURCE_DIR) + "/docs/examples/" + name,
                                   "--port", std::to_string(port_)});
        // No __pycache__ beside the examples in the source tree.
        ProcessOptions options;
        options.environment.push_back("PYTHONDONTWRITEBYTECODE=1");
        return std::make_unique<Process>(python_, args, folder_, name, options);
    }
    // Runs docs/examples/<name> with --port and `args` until it exits; its exit code, or -1
    // when it did not end in time.
    int runExample(const std::string& name, std::vector<std::string> args, std::string& output) {
        const std::unique_ptr<Process> example = startExample(name, std::move(args));
        const std::optional<int> code = example->waitExit(std::chrono::seconds(120));
        output = example->log();
        return code.value_or(-1);
    }
    // The value text of `path` as the test's own ASCII client reads it ("" on no answer).
    std::string get(const std::string& path) {
        std::string answer;
        sendText(client_, path + " ?\n");
        if (!readUntil(client_, "\r\n", answer)) {
            return {};
        }
        const std::size_t at = answer.find(": ");
        return at == std::string::npos ? answer : answer.substr(at + 2, answer.size() - at - 4);
    }
    // Writes `value` to `path` and waits for the answer.
    void set(const std::string& path, const std::string& value) {
        std::string answer;
        sendText(client_, path + " " + value + "\n");
        EXPECT_TRUE(readUntil(client_, "\r\n", answer)) << path << " " << answer;
    }
    // Waits as the examples do until the instrument is up, its settings read from it (a
    // setting read or written before may still change to what the instrument reports).
    bool instrumentUp() {
        const std::string wait =
            "import sys; sys.path.insert(0, sys.argv[1]); "
            "import binary_client as b; "
            "b.BinaryClient(port=int(sys.argv[2])).wait_for_device('DEV1000')";
        ProcessOptions options;
        options.environment.push_back("PYTHONDONTWRITEBYTECODE=1");
        Process waiting(python_,
                        {"-c", wait, std::string(VERODOVE_SOURCE_DIR) + "/docs/examples",
                         std::to_string(port_)},
                        folder_, "wait", options);
        return waiting.waitExit(std::chrono::seconds(60)) == 0;
    }
    // The demodulator and oscillator settings the examples change, as one text.
    std::string exampleSettings() {
        std::string text;
        for (const char* node : {"adcselect", "timeconstant", "order", "rate", "enable"}) {
            text += std::string(node) + "=" + get("/dev1000/demods/0/" + std::string(node)) + " ";
        }
        return text + "freq=" + get("/dev1000/oscs/0/freq");
    }

    // Every value of the instrument that holds still while nobody changes it: all its
    // endpoints but the status, the statistics and the streams.
    std::map<std::string, std::string> instrumentValues() {
        const int s = openBinaryClient(port_, *server_);
        EXPECT_GE(s, 0);
        if (s < 0) {
            return {};
        }
        const auto movesByItself = [](const std::string& path) {
            for (const char* part : {"/STATUS/", "/STATS/", "/WORKLOAD", "/CPUS/0/OUTPUT"}) {
                if (path.find(part) != std::string::npos) {
                    return true;
                }
            }
            for (const std::string end : {"/SAMPLE", "/WAVE"}) {
                if (path.size() >= end.size() &&
                    path.compare(path.size() - end.size(), end.size(), end) == 0) {
                    return true;
                }
            }
            return false;
        };
        std::map<std::string, std::string> values = deviceValues(s, "/DEV1000", 4, movesByItself);
        ::close(s);
        return values;
    }
    // The values of instrumentValues() once they hold still: the same in two readings a
    // quarter of a second apart. Values the server works out from others (such as
    // DEMODS/n/FREQ) follow a change at its 0.1 s updates, and after bring-up.
    std::map<std::string, std::string> stillValues() {
        std::map<std::string, std::string> last = instrumentValues();
        auto readAt = std::chrono::steady_clock::now();
        EXPECT_TRUE(waitFor(
            [&]() {
                if (std::chrono::steady_clock::now() - readAt < std::chrono::milliseconds(250)) {
                    return false;
                }
                std::map<std::string, std::string> now = instrumentValues();
                readAt = std::chrono::steady_clock::now();
                const bool still = now == last;
                last = std::move(now);
                return still;
            },
            std::chrono::seconds(10)));
        return last;
    }
    // What differs from `before` ("" when nothing) once it is `expected`, or as it stands
    // after 5 s: values the server works out from others follow the last writes a moment
    // after them.
    std::string changesFrom(const std::map<std::string, std::string>& before,
                            const std::string& expected = "") {
        std::string changes;
        waitFor(
            [&]() {
                changes = valueChanges(before, instrumentValues());
                return changes == expected;
            },
            std::chrono::seconds(5));
        return changes;
    }

    std::string python_;  // the python3 that runs the examples
};

// The first number after `label` in `text`, NaN when there is none.
double numberAfter(const std::string& text, const std::string& label) {
    const std::size_t at = text.find(label);
    if (at == std::string::npos) {
        return std::nan("");
    }
    return std::strtod(text.c_str() + at + label.size(), nullptr);
}

// Run twice, the example sets the user register each time and changes nothing else.
TEST_F(ClientExampleE2E, SetAndGetExampleSetsAUserRegisterAndReadsItBack) {
    ASSERT_NO_FATAL_FAILURE(start({"--serial", "1000"}));
    ASSERT_TRUE(instrumentUp()) << server_->log();
    const std::map<std::string, std::string> before = stillValues();

    const std::string script = std::string(VERODOVE_SOURCE_DIR) + "/docs/examples/set_and_get.py";
    for (int run = 0; run < 2; ++run) {
        Process example(python_,
                        {script, "--port", std::to_string(port_), "--path",
                         "/dev1000/cpus/0/userregs/5", "--value", "1.5k"},
                        folder_, "example");
        EXPECT_EQ(example.waitExit(), 0) << example.log() << server_->log();
        EXPECT_EQ(example.standardOutput(),
                  "/DEV1000/CPUS/0/USERREGS/5 set to 1500, read back 1500\n")
            << example.log();
    }

    // The value really reached the instrument: another client reads it too.
    std::string received;
    sendText(client_, "/dev1000/cpus/0/userregs/5 ?\n");
    EXPECT_TRUE(readUntil(client_, "/DEV1000/CPUS/0/USERREGS/5: 1500\r\n", received)) << received;
    const std::string written =
        "/DEV1000/CPUS/0/USERREGS/5: 2:0000000000000000 -> 2:dc05000000000000\n";
    EXPECT_EQ(changesFrom(before, written), written);
}

// The binary examples, started as soon as the server listens, while the instrument is still
// being brought up: each waits for it as the document tells. The test signal sits on signal
// input 1: 0.5 V peak at 100 kHz, phase 0.5 rad. Each example writes back what it changed.
TEST_F(ClientExampleE2E, DemodulatorStreamAndSweepExamplesMeasureTheTestSignal) {
    ASSERT_NO_FATAL_FAILURE(start({"--serial", "1000", "--signal", "0.5,100000,0.5"}));
    const double r = 0.5 / std::numbers::sqrt2;
    const double degrees = 0.5 * 180.0 / std::numbers::pi;

    std::string out;
    ASSERT_EQ(runExample("demod_stream.py",
                         {"--input", "1", "--frequency", "100000", "--rate", "1000"}, out),
              0)
        << out << server_->log();
    const double taken = numberAfter(out, "taken ");
    EXPECT_GT(taken, 0.0) << out;
    EXPECT_NEAR(numberAfter(out, "  rate "), taken, 0.02 * taken) << out;
    EXPECT_GT(numberAfter(out, "samples "), 1.5 * taken) << out;
    EXPECT_NEAR(numberAfter(out, "  R "), r, 0.01 * r) << out;
    EXPECT_NEAR(numberAfter(out, "  phase "), degrees, 0.5) << out;
    EXPECT_NEAR(numberAfter(out, "  frequency "), 100000.0, 1e-3) << out;
    // It put back the input and the oscillator's frequency it had set.
    const std::string before = exampleSettings();
    EXPECT_EQ(before.find("adcselect=1"), std::string::npos) << before;
    EXPECT_EQ(before.find("freq=100000.0"), std::string::npos) << before;

    // 200 Hz either side of the signal the filter (1 ms, order 3) passes a fraction of it,
    // while the vector turns ten times within the averaging window: the mean of R per
    // sample tells that fraction, the mean of X + jY would be near 0.
    ASSERT_EQ(runExample("sweep.py",
                         {"--input", "1", "--start", "99800", "--stop", "100200", "--points", "3",
                          "--order", "3"},
                         out),
              0)
        << out << server_->log();
    EXPECT_EQ(exampleSettings(), before) << out;
    std::vector<std::vector<double>> points;
    std::istringstream lines(out);
    std::string line;
    // The filter as the instrument took it: the time constant of the grid next to 1 ms.
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(numberAfter(line, "# order "), 3.0) << line;
    const double tau = numberAfter(line, "  timeconstant ");
    EXPECT_NEAR(tau, 0.001, 0.00001) << line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "frequency_hz R_V phase_deg");
    for (double f, rv, ph; lines >> f >> rv >> ph;) {
        points.push_back({f, rv, ph});
    }
    ASSERT_EQ(points.size(), 3u) << out;
    EXPECT_NEAR(points[1][0], 100000.0, 1e-3);
    EXPECT_NEAR(points[1][1], r, 0.01 * r) << out;
    EXPECT_NEAR(points[1][2], degrees, 0.5) << out;

    // |H(df)| = 1 / |1 + j 2 pi df tau|^order.
    for (const std::size_t k : {0u, 2u}) {
        const double offset = points[k][0] - 100000.0;
        const double passed =
            r / std::pow(std::hypot(1.0, 2.0 * std::numbers::pi * offset * tau), 3);
        EXPECT_NEAR(points[k][1], passed, 0.01 * passed)
            << "at " << points[k][0] << " Hz, tau " << tau << " s\n"
            << out;
    }
}

// The sweep at a harmonic beyond 511, which the script takes as it finds it: HARMONIC 600 and
// the test signal at 600 kHz on input 1, the oscillator stepped across 1 kHz. The middle
// point meets the signal, the outer ones lie 300 Hz off it, where the filter (1 ms, order 3)
// passes a fraction of it; the script puts back what it changed and leaves HARMONIC.
TEST_F(ClientExampleE2E, TheSweepExampleMeasuresAtAHarmonicAbove511) {
    ASSERT_NO_FATAL_FAILURE(start({"--serial", "1000", "--signal", "0.5,600000,0.5"}));
    ASSERT_TRUE(instrumentUp()) << server_->log();
    set("/dev1000/demods/0/harmonic", "600");
    const std::string before = exampleSettings();
    const double r = 0.5 / std::numbers::sqrt2;

    std::string out;
    ASSERT_EQ(runExample("sweep.py",
                         {"--input", "1", "--start", "999.5", "--stop", "1000.5", "--points", "3",
                          "--order", "3"},
                         out),
              0)
        << out << server_->log();
    EXPECT_EQ(exampleSettings(), before) << out;
    EXPECT_EQ(get("/dev1000/demods/0/harmonic"), "600");
    std::istringstream lines(out);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    const double tau = numberAfter(line, "  timeconstant ");
    ASSERT_TRUE(std::getline(lines, line));
    std::vector<std::pair<double, double>> points;
    for (double f, rv, ph; lines >> f >> rv >> ph;) {
        points.emplace_back(f, rv);
    }
    ASSERT_EQ(points.size(), 3u) << out;
    for (const auto& [f, rv] : points) {
        const double offset = 600.0 * f - 600000.0;
        const double passed =
            r / std::pow(std::hypot(1.0, 2.0 * std::numbers::pi * offset * tau), 3);
        EXPECT_NEAR(rv, passed, 0.01 * passed) << "at " << f << " Hz x 600\n" << out;
    }
}

// The stream example run twice in a row, the second time at a fast rate: each run counts
// the samples of its own rate alone, and not one is missing between them. (It keeps up with
// more on an idle computer; the fast rate here leaves room for a loaded test run and a server
// built with sanitizers.) Then the sweep, twice. Each run leaves every value of the
// instrument that holds still as it found it: a stream it switched on is off again.
TEST_F(ClientExampleE2E, TheStreamAndSweepExamplesRunTwiceLoseNoSampleAndLeaveEverySetting) {
    ASSERT_NO_FATAL_FAILURE(start({"--serial", "1000"}));
    ASSERT_TRUE(instrumentUp()) << server_->log();
    ASSERT_EQ(get("/dev1000/demods/0/enable"), "0");
    const std::map<std::string, std::string> before = stillValues();

    const double fast = 210e6 / (114.0 * 16);  // 115 kSa/s, a sixteenth of the full rate
    for (const auto& [rate, seconds] : {std::pair{1000.0, "1"}, std::pair{fast, "3"}}) {
        std::string out;
        ASSERT_EQ(runExample("demod_stream.py",
                             {"--rate", std::to_string(rate), "--seconds", seconds}, out),
                  0)
            << out << server_->log();
        const double taken = numberAfter(out, "taken ");
        EXPECT_NEAR(taken, rate, 0.11 * rate) << out;  // 1000 is taken as 899.47
        EXPECT_NEAR(numberAfter(out, "  rate "), taken, 0.02 * taken) << out;
        // Enough of the stream to have come in many blocks (a stream starts late in a loaded
        // sanitizer run), and not one sample missing in between.
        EXPECT_GT(numberAfter(out, "samples "), 0.5 * taken) << out;
        EXPECT_EQ(numberAfter(out, "  missing "), 0.0) << out;
        EXPECT_EQ(changesFrom(before), "") << out;
    }

    for (int run = 0; run < 2; ++run) {
        std::string out;
        ASSERT_EQ(
            runExample("sweep.py",
                       {"--input", "1", "--start", "999900", "--stop", "1000100", "--points", "2"},
                       out),
            0)
            << out << server_->log();
        EXPECT_EQ(changesFrom(before), "") << out;
    }
}

// A stream that an earlier program left on at another rate: the example counts only the
// samples of its own rate, and puts the earlier rate back when it ends; interrupted with
// Ctrl-C it still switches off the stream it switched on.
TEST_F(ClientExampleE2E, TheStreamExampleSkipsAnEarlierStreamAndWritesItBackAlsoOnCtrlC) {
    ASSERT_NO_FATAL_FAILURE(start({"--serial", "1000"}));
    ASSERT_TRUE(instrumentUp()) << server_->log();
    set("/dev1000/demods/0/rate", "14391");  // 14391.4 Sa/s, sixteen times the example's
    const std::string left = exampleSettings();
    ASSERT_NE(left.find("enable=1"), std::string::npos) << left;

    std::string out;
    ASSERT_EQ(runExample("demod_stream.py", {"--rate", "1000", "--seconds", "1"}, out), 0)
        << out << server_->log();
    const double taken = numberAfter(out, "taken ");
    EXPECT_EQ(taken, 899.5) << out;  // 899.47 as printed
    EXPECT_NEAR(numberAfter(out, "  rate "), taken, 0.02 * taken) << out;
    EXPECT_EQ(numberAfter(out, "  missing "), 0.0) << out;
    EXPECT_EQ(exampleSettings(), left) << out;

    set("/dev1000/demods/0/rate", "0");
    const std::string off = exampleSettings();
    ASSERT_NE(off.find("enable=0"), std::string::npos) << off;
    const std::unique_ptr<Process> example =
        startExample("demod_stream.py", {"--rate", "1000", "--seconds", "100"});
    ASSERT_TRUE(waitFor([&]() { return get("/dev1000/demods/0/enable") == "1"; }))
        << example->log();
    example->signal(SIGINT);
    EXPECT_EQ(example->waitExit(std::chrono::seconds(30)), 130) << example->log();
    EXPECT_EQ(exampleSettings(), off) << example->log();
}

// The impedance example reads R = 1 kOhm parallel to C = 100 nF at 1 kHz: |Z| = 846.7 Ohm,
// R and C as the model gives them, and a record whose flags it can name. Run twice, it
// leaves every value of the instrument that holds still as it found it, although enabling the
// channel sets up demodulators, an oscillator, the signal output and both inputs, and the
// channel moves ranges and filters while it runs.
TEST_F(ClientExampleE2E, ImpedanceExampleReadsTheDeviceUnderTest) {
    // The simulator's defaults with the device under test alone: the channel drives it.
    ASSERT_NO_FATAL_FAILURE(start({"--serial", "1000", "--dut", "R=1k||C=100n"}));
    ASSERT_TRUE(instrumentUp()) << server_->log();
    const std::map<std::string, std::string> before = stillValues();
    const double w = 2.0 * std::numbers::pi * 1000.0;
    const double magnitude = 1.0 / std::hypot(1.0 / 1000.0, w * 100e-9);
    const double phase = -std::atan(w * 1000.0 * 100e-9) * 180.0 / std::numbers::pi;

    for (const char* seconds : {"3", "1"}) {
        std::string out;
        ASSERT_EQ(runExample("impedance.py",
                             {"--frequency", "1000", "--seconds", seconds, "--expect-ohm",
                              std::to_string(magnitude), "--tolerance", "0.03", "--expect-phase",
                              std::to_string(phase)},
                             out),
                  0)
            << out << server_->log();
        EXPECT_GT(numberAfter(out, "records "), 0.0) << out;
        EXPECT_NEAR(numberAfter(out, "|Z| "), magnitude, 0.03 * magnitude) << out;
        EXPECT_NEAR(numberAfter(out, " R "), 1000.0, 30.0) << out;
        EXPECT_NEAR(numberAfter(out, " C "), 100e-9, 3e-9) << out;
        EXPECT_NEAR(numberAfter(out, " f "), 1000.0, 1e-3) << out;
        EXPECT_TRUE(std::regex_search(out, std::regex(R"(flags 0x[0-9a-f]+ \(.+\))"))) << out;
        EXPECT_EQ(changesFrom(before), "") << out;
    }
}

// The impedance example drives the device with a sine whatever wave the drive's mixer channel
// was left with: a square wave's edges drive current spikes through C = 1 uF that clip the
// current input at every range (768.6 Ohm at -40 degrees instead of 157.2 at -81), and it
// puts the square wave back. A reading it cannot trust (the current input clipped by the
// sine itself at 100 kHz, 1.6 Ohm) comes with a warning and exit status 1.
TEST_F(ClientExampleE2E, ImpedanceExampleDrivesWithASineAndWarnsOfAReadingItCannotTrust) {
    ASSERT_NO_FATAL_FAILURE(start({"--serial", "1000", "--dut", "R=1k||C=1u"}));
    ASSERT_TRUE(instrumentUp()) << server_->log();
    set("/dev1000/sigouts/0/waveforms/0", "1");
    const std::map<std::string, std::string> before = stillValues();
    const double magnitude = 1.0 / std::hypot(1.0 / 1000.0, 2.0 * std::numbers::pi * 1000.0 * 1e-6);

    std::string out;
    ASSERT_EQ(runExample("impedance.py",
                         {"--frequency", "1000", "--seconds", "1", "--expect-ohm",
                          std::to_string(magnitude), "--tolerance", "0.03"},
                         out),
              0)
        << out << server_->log();
    EXPECT_NEAR(numberAfter(out, " C "), 1e-6, 3e-8) << out;
    EXPECT_EQ(out.find("may be wrong"), std::string::npos) << out;
    EXPECT_EQ(changesFrom(before), "") << out;
    EXPECT_EQ(get("/dev1000/sigouts/0/waveforms/0"), "1");

    ASSERT_EQ(runExample("impedance.py", {"--frequency", "100000", "--seconds", "1"}, out), 1)
        << out << server_->log();
    EXPECT_NE(out.find("|Z| "), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("may be wrong: .*current overload"))) << out;
    EXPECT_EQ(changesFrom(before), "") << out;
}

// The impedance example warns, and exits 1, of a reading that has the right magnitude but not
// the phase or the sign: minus Z (an input the channel no longer inverts) with no expectation
// given (no passive device reads beyond +-90 degrees), and R = 1 kOhm || C = 100 nF against
// the phase of its mirror image (+32.14 degrees).
// It also counts a flag the reading carries that doubts it: at 100 Hz the reactive part is
// too small against the resistive one to tell C well (0x2000).
TEST_F(ClientExampleE2E, ImpedanceExampleWarnsOfTheWrongSignOrPhaseAndOfAFlagThatDoubtsIt) {
    ASSERT_NO_FATAL_FAILURE(start({"--serial", "1000", "--dut", "R=1k||C=100n"}));
    ASSERT_TRUE(instrumentUp()) << server_->log();
    const double w = 2.0 * std::numbers::pi * 1000.0;
    const double magnitude = 1.0 / std::hypot(1.0 / 1000.0, w * 100e-9);
    const double phase = -std::atan(w * 1000.0 * 100e-9) * 180.0 / std::numbers::pi;

    // The voltage input's inversion is switched off just after the script enables the
    // channel, long before the second half of its records, which it averages.
    const std::unique_ptr<Process> inverted =
        startExample("impedance.py", {"--frequency", "1000", "--seconds", "4"});
    ASSERT_TRUE(waitFor([&]() { return get("/dev1000/imps/0/enable") == "1"; })) << inverted->log();
    set("/dev1000/imps/0/voltage/invert", "0");
    EXPECT_EQ(inverted->waitExit(std::chrono::seconds(120)), 1) << inverted->log();
    const std::string out = inverted->log();
    EXPECT_NEAR(numberAfter(out, "|Z| "), magnitude, 0.03 * magnitude) << out;
    EXPECT_NEAR(numberAfter(out, "phase "), 180.0 + phase, 1.0) << out;
    EXPECT_NE(out.find("turned its sign"), std::string::npos) << out;

    std::string mirrored;
    EXPECT_EQ(runExample("impedance.py",
                         {"--frequency", "1000", "--seconds", "1", "--expect-ohm",
                          std::to_string(magnitude), "--expect-phase", std::to_string(-phase)},
                         mirrored),
              1)
        << mirrored;
    EXPECT_NEAR(numberAfter(mirrored, "phase "), phase, 0.1) << mirrored;
    EXPECT_NE(mirrored.find("not what was expected: the phase"), std::string::npos) << mirrored;

    const double low = 1.0 / std::abs(std::complex<double>(1.0 / 1000.0, w / 10.0 * 100e-9));
    std::string doubted;
    EXPECT_EQ(
        runExample("impedance.py",
                   {"--frequency", "100", "--seconds", "1", "--expect-ohm", std::to_string(low)},
                   doubted),
        1)
        << doubted;
    EXPECT_NEAR(numberAfter(doubted, "|Z| "), low, 0.03 * low) << doubted;
    EXPECT_TRUE(std::regex_search(doubted, std::regex("may be wrong: .*flagged: suppression")))
        << doubted;
}

// A script that streams, unsubscribes, changes a setting and subscribes again gets no sample
// of the earlier subscription, and a sample stamped after the instrument's time after a
// change was taken after it, also when the server was held up just before the change and so
// reads time reports the instrument sent before it only after its answer (the script is
// tests/e2e/binary_client_resubscribe.py).
TEST_F(ClientExampleE2E, TheBinaryClientHandsOutNoSampleOfAnEarlierSubscription) {
    ASSERT_NO_FATAL_FAILURE(start({"--serial", "1000"}));
    ASSERT_TRUE(instrumentUp()) << server_->log();
    ProcessOptions options;
    options.environment.push_back("PYTHONDONTWRITEBYTECODE=1");
    Process script(python_,
                   {std::string(VERODOVE_SOURCE_DIR) + "/tests/e2e/binary_client_resubscribe.py",
                    std::string(VERODOVE_SOURCE_DIR) + "/docs/examples", std::to_string(port_),
                    std::to_string(server_->pid())},
                   folder_, "resubscribe", options);
    EXPECT_EQ(script.waitExit(std::chrono::seconds(60)), 0) << script.log() << server_->log();
}

}  // namespace
}  // namespace trlab::e2e
