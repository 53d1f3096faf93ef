// A lab's instrument with every setting changed, the server restarted alone against it: the
// new server shows every setting as it was and writes no setting to the instrument while it
// brings the instrument up. On both device types, with hardware revisions below and above 4
// (where the square wave and the 10 V range exclude each other or not).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "server_restart_fixture.h"

namespace trlab::e2e {
namespace {

struct Instrument {
    const char* serial;
    const char* type;
    const char* revision;
};

// Printed by what it is, so that the test list is the same from build to build.
void PrintTo(const Instrument& i, std::ostream* out) {
    *out << i.type << " revision " << i.revision << ", serial " << i.serial;
}

// A value as the snapshot keeps it: "<value type>:<little-endian hex bytes>".
struct Value {
    std::uint16_t type = 0;
    std::string raw;

    static Value parse(const std::string& text) {
        Value v;
        const std::size_t colon = text.find(':');
        v.type = static_cast<std::uint16_t>(std::stoi(text.substr(0, colon)));
        for (std::size_t i = colon + 1; i + 1 < text.size(); i += 2) {
            v.raw += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
        }
        return v;
    }
    double real() const { return raw.size() == 8 ? le<double>(raw, 0) : 0.0; }
    std::int64_t integer() const { return raw.size() == 8 ? le<std::int64_t>(raw, 0) : 0; }
};

// One set: the path, and the value as an integer or a real.
struct Setting {
    std::string path;
    bool integer;
    std::int64_t whole;
    double real;
};

class RestartEverySettingE2E : public ServerRestartE2E,
                               public ::testing::WithParamInterface<Instrument> {
  protected:
    // Sets every one of `settings` over one binary connection, all requests sent at once.
    void setAll(const std::vector<Setting>& settings) {
        const int s = openBinary();
        ASSERT_GE(s, 0);
        std::string requests;
        for (std::size_t i = 0; i < settings.size(); ++i) {
            const Setting& set = settings[i];
            const auto reference = static_cast<std::uint16_t>(i + 2);
            requests +=
                set.integer
                    ? binaryRequest(7, reference,
                                    pathArgument(set.path) +
                                        bytes<std::int32_t>(static_cast<std::int32_t>(set.whole)))
                    : binaryRequest(8, reference, pathArgument(set.path) + bytes<double>(set.real));
        }
        sendText(s, requests);
        std::size_t replies = 0;
        std::string message;
        while (replies < settings.size() && readMessage(s, message)) {
            replies += le<std::uint16_t>(message, 0) == 10 ? 1 : 0;
        }
        EXPECT_EQ(replies, settings.size());
        ::close(s);
    }

    // The value a setting tries in round `round` instead of `now`: for integers a neighbour
    // (booleans and option tables take the next entry, or the one before at their end), for
    // reals a fraction or a multiple (ranges and tables step to another entry).
    static Setting candidate(const std::string& path, const Value& now, int round) {
        // An edge trigger stops the stream in the instrument's rate word, which then holds no
        // rate and no enable: a level trigger keeps both there.
        if (path.size() > 8 && path.compare(path.size() - 8, 8, "/TRIGGER") == 0 &&
            path.find("/DEMODS/") != std::string::npos) {
            return {path, true, 16 << round, 0.0};
        }
        if (now.type == 2) {
            const std::int64_t v = now.integer();
            const std::int64_t steps[] = {1, -1, 2, -2};
            return {path, true, v + steps[round], 0.0};
        }
        const double v = now.real();
        const double nonzero[] = {v / 2, v * 10, v / 10, -v};
        const double zero[] = {0.5, -0.5, 2.0, 0.05};
        return {path, false, 0, v != 0.0 ? nonzero[round] : zero[round]};
    }

    // Changes every setting the device lists (the impedance channels and modulators, which the
    // server keeps, and the PLLs' and PIDs' switches aside) to another value the instrument
    // takes, a few rounds of pipelined sets.
    void changeEverySetting() {
        std::map<std::string, std::string> now = snapshot();
        ASSERT_FALSE(now.empty());
        const std::map<std::string, std::string> initial = now;
        for (int round = 0; round < 4; ++round) {
            std::vector<Setting> sets;
            for (const auto& [path, value] : now) {
                const Value v = Value::parse(value);
                // A setting that came only after the first look (an accessory's, through the
                // command channel) is left as it is.
                const auto first = initial.find(path);
                if (keptByTheServer(path) || startsALoop(path) || (v.type != 1 && v.type != 2) ||
                    first == initial.end() || value != first->second) {
                    continue;
                }
                sets.push_back(candidate(path, v, round));
            }
            if (sets.empty()) {
                break;
            }
            ASSERT_NO_FATAL_FAILURE(setAll(sets));
            now = snapshot();
        }
    }

    // A PLL's or PID's ENABLE stays off: a running loop drives what it controls (an
    // oscillator, and so whatever plays or demodulates at it; an output that its own
    // demodulators see at each update), which then would not stand still to be compared.
    static bool startsALoop(const std::string& path) {
        const std::string enable = "/ENABLE";
        const bool loop =
            path.find("/PLLS/") != std::string::npos || path.find("/PIDS/") != std::string::npos;
        return loop && path.size() > enable.size() &&
               path.compare(path.size() - enable.size(), enable.size(), enable) == 0;
    }

    // Settings a restarted server shows as the instrument holds them: not those its modules
    // keep, nor the timestamp synchronisation switches, which bring-up does not read.
    static bool readAtBringUp(const std::string& path) {
        return !keptByTheServer(path) && path.find("/SYSTEM/SYNC") == std::string::npos;
    }

    // The settings that differ between `before` and `after`, as "path: before -> after".
    static std::vector<std::string> differences(const std::map<std::string, std::string>& before,
                                                const std::map<std::string, std::string>& after) {
        std::vector<std::string> found;
        for (const auto& [path, value] : before) {
            if (!readAtBringUp(path)) {
                continue;
            }
            const auto it = after.find(path);
            const std::string now = it == after.end() ? " gone" : it->second;
            if (now != value) {
                found.push_back(path + ": " + value + " -> " + now);
            }
        }
        return found;
    }

    // Sets `node` (below the device) when the device has it.
    void setIfPresent(const std::map<std::string, std::string>& settings, const std::string& node,
                      const std::string& value) {
        if (settings.count(DEV() + "/" + upper(node)) != 0) {
            EXPECT_FALSE(set(node, value).empty()) << node;
        }
    }
};

TEST_P(RestartEverySettingE2E, RestartedServerKeepsEverySettingAndWritesNone) {
    const Instrument& instrument = GetParam();
    ASSERT_NO_FATAL_FAILURE(
        start(instrument.serial, {"--type", instrument.type, "--hwrev", instrument.revision,
                                  "--xport", "0=tamp", "--xport", "1=camp"}));
    ASSERT_NO_FATAL_FAILURE(changeEverySetting());
    // The drive of an experiment: output 0 in the 10 V range with two mixer channels on; and a
    // demodulator with its sinc filter on the oscillator it selects.
    const std::map<std::string, std::string> listed = snapshot();
    for (const auto& [node, value] :
         std::vector<std::pair<std::string, std::string>>{{"sigouts/0/range", "10"},
                                                          {"sigouts/0/enables/0", "1"},
                                                          {"sigouts/0/enables/1", "3"},
                                                          {"sigouts/0/amplitudes/0", "0.5"},
                                                          {"sigouts/0/amplitudes/1", "0.25"},
                                                          {"sigouts/0/on", "1"},
                                                          {"demods/2/oscselect", "2"},
                                                          {"oscs/2/freq", "200000"},
                                                          {"demods/2/sinc", "1"}}) {
        setIfPresent(listed, node, value);
    }
    // The demodulator runs at the frequency its sinc filter snapped the oscillator to, and
    // reads it once the server's modules have caught up.
    if (listed.count(DEV() + "/DEMODS/2/FREQ") != 0) {
        const double harmonic = std::strtod(get("demods/2/harmonic").c_str(), nullptr);
        const double osc = std::strtod(get("oscs/2/freq").c_str(), nullptr);
        double demod = 0.0;
        EXPECT_TRUE(waitFor([&]() {
            demod = std::strtod(get("demods/2/freq").c_str(), nullptr);
            return std::abs(demod - harmonic * osc) <= 1e-6 * harmonic * osc;
        })) << demod
            << " Hz against " << harmonic << " x " << osc << " Hz";
    }

    const std::map<std::string, std::string> before = snapshot();
    ASSERT_FALSE(before.empty());
    ASSERT_NO_FATAL_FAILURE(restartServer());
    // The accessory amplifiers answer through the command channel after the device is
    // announced: wait until the settings have come. A snapshot is some 500 round trips, so on
    // a loaded machine a few seconds each; the limit leaves room for several.
    std::map<std::string, std::string> after;
    waitFor(
        [&]() {
            after = snapshot();
            return differences(before, after).empty();
        },
        std::chrono::seconds(30));
    for (const std::string& difference : differences(before, after)) {
        if (difference.size() < 5 || difference.compare(difference.size() - 5, 5, " gone") != 0) {
            ADD_FAILURE() << difference;
        }
    }
    if (after.size() != before.size()) {
        const std::string log = server_->log();
        ADD_FAILURE() << after.size() << " of " << before.size()
                      << " settings after the restart; the server's log ends with:\n"
                      << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    }

    expectNoSettingWritten();
}

INSTANTIATE_TEST_SUITE_P(TypesAndRevisions, RestartEverySettingE2E,
                         ::testing::Values(Instrument{"5611", "KT5LI", "3"},
                                           Instrument{"5612", "KT5LI", "5"},
                                           Instrument{"5613", "KT5IS", "3"},
                                           Instrument{"5614", "KT5IS", "5"}),
                         [](const ::testing::TestParamInfo<Instrument>& info) {
                             return std::string(info.param.type) + "Revision" + info.param.revision;
                         });

}  // namespace
}  // namespace trlab::e2e
