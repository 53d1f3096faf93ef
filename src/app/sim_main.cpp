// veRodoveSim: runs simulated instruments in the device folder until interrupted.
//
//   veRodoveSim [--count N] [--serial S] [--type KT5LI|KT5IS] [--hwrev R] [--no-image]
//               [--old-image] [--profile NAME] [--name-prefix P] [--folder DIR]
//               [--control PATH] [--debug LEVEL] [--demods-version 1|2|3] [--demods 6|8]
//               [--oscs 2..8] [--signal AMPLITUDE,FREQUENCY,PHASE[,NOISE]] [--aux-loop]
//               [--input0 loop|signal|both] [--dut NETWORK]
//               [--plls-version V] [--plls 1..4] [--mods 0..10]
//               [--xport PORT=none|camp|tamp]...
//
// Signal input 0 sees signal output 0 through a loop cable (loop, the default), the test
// signal (signal), or both added; the other signal inputs see the test signal.
// Instrument i (from 0) has serial S + i and the socket name P followed by its serial.
#include <signal.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundations/logging.h"
#include "platform/usb_device_folder.h"
#include "sim/sim_control_server.h"
#include "sim/sim_rack.h"

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: veRodoveSim [--count N] [--serial S] [--type KT5LI|KT5IS] [--hwrev R]\n"
                 "                   [--no-image] [--old-image] [--profile NAME]\n"
                 "                   [--name-prefix P] [--folder DIR] [--control PATH]\n"
                 "                   [--debug LEVEL] [--demods-version 1|2|3] [--demods 6|8]\n"
                 "                   [--oscs 2..8] [--signal AMPLITUDE,FREQUENCY,PHASE[,NOISE]]\n"
                 "                   [--aux-loop] [--input0 loop|signal|both]\n"
                 "                   [--plls-version V] [--plls 1..4] [--mods 0..10]\n"
                 "                   [--xport PORT=none|camp|tamp]...\n"
                 "                   [--dut NETWORK]   (e.g. \"R=1k||C=100n\", \"R=10+L=1m\")\n"
                 "profiles: default, minimal, short-record, overlong-record, bad-magic,\n"
                 "          no-system, missing-range\n");
}

bool number(const char* text, uint64_t max, uint64_t& value) {
    const char* end = text + std::char_traits<char>::length(text);
    const auto r = std::from_chars(text, end, value);
    return r.ec == std::errc() && r.ptr == end && value <= max;
}

// "PORT=KIND": what is plugged into accessory port PORT at power-on.
bool accessory(const char* text, std::vector<trlab::SimAccessory>& accessories) {
    const std::string s = text;
    const size_t eq = s.find('=');
    uint64_t port = 0;
    trlab::SimAccessory kind = trlab::SimAccessory::kNone;
    if (eq == std::string::npos || !number(s.substr(0, eq).c_str(), 63, port) ||
        !trlab::SimParseAccessory(s.substr(eq + 1), kind)) {
        return false;
    }
    if (accessories.size() <= port) {
        accessories.resize(port + 1, trlab::SimAccessory::kNone);
    }
    accessories[port] = kind;
    return true;
}

// "AMPLITUDE,FREQUENCY,PHASE[,NOISE]": peak V, Hz, rad, V/sqrt(Hz) of white noise at the inputs.
bool testSignal(const char* text, trlab::SimTestSignal& signal) {
    double values[4] = {signal.amplitude, signal.frequency, signal.phase, 0.0};
    const char* end = text + std::char_traits<char>::length(text);
    const char* p = text;
    int n = 0;
    for (; n < 4; ++n) {
        const auto r = std::from_chars(p, end, values[n]);
        if (r.ec != std::errc() || !std::isfinite(values[n])) {
            return false;
        }
        p = r.ptr;
        if (p == end || *p != ',') {
            break;
        }
        ++p;
    }
    if (p != end || n < 2 || values[3] < 0.0) {
        return false;
    }
    signal = {values[0], values[1], values[2], values[3]};
    return true;
}

// What the command line asks for.
struct CommandLine {
    uint64_t count = 1;
    uint64_t serial = 1000;
    uint64_t hwrev = 1;
    uint64_t debug = 3;
    uint64_t demodsVersion = 2;
    uint64_t demods = 6;
    uint64_t oscs = 4;
    uint64_t mods = 2;
    trlab::SimTestSignal signal;
    trlab::SimInputSource inputSource = trlab::SimInputSource::kLoop;
    std::optional<trlab::SimDeviceUnderTest> dut;
    uint64_t pllsVersion = 2;
    uint64_t plls = 2;
    bool image = true;
    bool oldImage = false;
    bool auxLoop = false;
    std::vector<trlab::SimAccessory> accessories;
    trlab::SimFeatureProfile profile = trlab::SimFeatureProfile::kDefault;
    std::string prefix = "kt5-";
    std::string folder;
    std::string control;
    trlab::SimDeviceType type = trlab::SimDeviceType::kKT5LI;
};

// The options that take a whole number within bounds, and where it goes.
struct NumberOption {
    const char* name;
    uint64_t least;
    uint64_t most;
    uint64_t CommandLine::*value;
};
constexpr NumberOption kNumberOptions[] = {
    {"--count", 1, 64, &CommandLine::count},
    {"--serial", 1, 0xFFFFFFFFu - 64, &CommandLine::serial},
    {"--hwrev", 0, 7, &CommandLine::hwrev},
    {"--debug", 0, 6, &CommandLine::debug},
    {"--demods-version", 1, 3, &CommandLine::demodsVersion},
    {"--oscs", 2, 8, &CommandLine::oscs},
    {"--mods", 0, 10, &CommandLine::mods},
    {"--plls-version", 0, 0xFFFF, &CommandLine::pllsVersion},
    {"--plls", 1, 4, &CommandLine::plls},
};

// Takes option `a` with its value `v`; false for an unknown option or a bad value.
bool takeOption(const std::string& a, const char* v, CommandLine& line) {
    for (const NumberOption& option : kNumberOptions) {
        if (a == option.name) {
            return number(v, option.most, line.*option.value) && line.*option.value >= option.least;
        }
    }
    if (a == "--demods") {
        return number(v, 8, line.demods) && (line.demods == 6 || line.demods == 8);
    }
    if (a == "--type") {
        return trlab::SimParseDeviceType(v, line.type);
    }
    if (a == "--profile") {
        return trlab::SimParseFeatureProfile(v, line.profile);
    }
    if (a == "--signal") {
        return testSignal(v, line.signal);
    }
    if (a == "--input0") {
        return trlab::SimParseInputSource(v, line.inputSource);
    }
    if (a == "--dut") {
        std::string why;
        line.dut = trlab::SimDeviceUnderTest::parse(v, why);
        if (!line.dut) {
            std::fprintf(stderr, "veRodoveSim: bad --dut %s: %s\n", v, why.c_str());
        }
        return line.dut.has_value();
    }
    if (a == "--xport") {
        return accessory(v, line.accessories);
    }
    if (a == "--name-prefix") {
        line.prefix = v;
    } else if (a == "--folder") {
        line.folder = v;
    } else if (a == "--control") {
        line.control = v;
    } else {
        return false;
    }
    return true;
}

// Reads the command line into `line`; the exit code where the program ends here (after its
// usage, asked for or for a bad option).
std::optional<int> readCommandLine(int argc, char** argv, CommandLine& line) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--no-image") {
            line.image = false;
            continue;
        }
        if (a == "--old-image") {
            line.oldImage = true;
            continue;
        }
        if (a == "--aux-loop") {
            line.auxLoop = true;
            continue;
        }
        if (a == "--help" || a == "-h") {
            usage();
            return 0;
        }
        if (v == nullptr) {
            usage();
            return 2;
        }
        ++i;
        if (!takeOption(a, v, line)) {
            std::fprintf(stderr, "veRodoveSim: bad option %s %s\n", a.c_str(), v);
            usage();
            return 2;
        }
    }
    return std::nullopt;
}

// Instrument i (from 0) of those the command line asks for.
trlab::SimInstrumentOptions instrumentOptions(const CommandLine& line, uint64_t i) {
    trlab::SimInstrumentOptions o;
    o.serial = static_cast<uint32_t>(line.serial + i);
    o.name = line.prefix + std::to_string(o.serial);
    o.deviceType = line.type;
    o.hardwareRevision = static_cast<uint8_t>(line.hwrev);
    o.imageRunning = line.image;
    o.oldImage = line.oldImage;
    o.auxLoop = line.auxLoop;
    o.profile = line.profile;
    o.demodsVersion = static_cast<uint16_t>(line.demodsVersion);
    o.demodCount = static_cast<uint32_t>(line.demods);
    o.oscCount = static_cast<uint32_t>(line.oscs);
    o.modCount = static_cast<uint32_t>(line.mods);
    o.testSignal = line.signal;
    o.inputSource = line.inputSource;
    o.deviceUnderTest = line.dut;
    o.pllsVersion = static_cast<uint16_t>(line.pllsVersion);
    o.pllCount = static_cast<uint32_t>(line.plls);
    o.accessories = line.accessories;
    return o;
}

// Adds the instruments to the rack and plugs each in; the exit code where one cannot be.
std::optional<int> plugInstruments(const CommandLine& line, const std::filesystem::path& folder,
                                   trlab::SimRack& rack) {
    for (uint64_t i = 0; i < line.count; ++i) {
        const trlab::SimInstrumentOptions o = instrumentOptions(line, i);
        if (!rack.add(o)) {
            std::fprintf(stderr, "veRodoveSim: bad instrument name %s\n", o.name.c_str());
            return 2;
        }
        if (!rack.find(o.name)->plug()) {
            std::perror(("veRodoveSim: cannot create " + (folder / o.name).string()).c_str());
            return 1;
        }
        std::printf("Simulated %s instrument %s (serial %u, hardware revision %u, %s) in %s\n",
                    trlab::SimDeviceTypeName(line.type), o.name.c_str(), o.serial,
                    static_cast<unsigned>(line.hwrev), line.image ? "image running" : "no image",
                    folder.c_str());
    }
    return std::nullopt;
}

// Blocks the signals that stop the program, for sigwait to take them; every thread started
// after it inherits the mask.
sigset_t blockStopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

}  // namespace

int main(int argc, char** argv) {
    CommandLine line;
    if (const std::optional<int> code = readCommandLine(argc, argv, line)) {
        return *code;
    }

    // A log of its own (veRodoveSimLog/veRodoveSim_...): a server started with the same
    // temporary folder keeps its files to itself.
    trlab::logging::setupLogging("veRodoveSim", {});
    trlab::logging::setLogLevel(static_cast<int>(line.debug));

    if (!line.folder.empty()) {
        ::setenv("VERODOVE_USB_DIR", line.folder.c_str(), 1);
    }
    std::filesystem::path folder;
    std::string refusal;
    if (trlab::UsbDeviceFolder(folder, refusal) != trlab::kUsbSuccess) {
        std::fprintf(stderr,
                     "veRodoveSim: the device folder cannot be used (it cannot be made, or "
                     "it is not a directory of this user's that no one else can write): %s\n",
                     refusal.c_str());
        return 1;
    }

    const sigset_t signals = blockStopSignals();
    trlab::SimRack rack(folder);
    if (const std::optional<int> code = plugInstruments(line, folder, rack)) {
        return *code;
    }
    trlab::SimControlServer controlServer(rack);
    if (!line.control.empty()) {
        if (!controlServer.start(line.control)) {
            std::perror(("veRodoveSim: cannot create the control socket " + line.control).c_str());
            return 1;
        }
        std::printf("Control socket %s\n", line.control.c_str());
    }
    std::fflush(stdout);

    int sig = 0;
    sigwait(&signals, &sig);
    controlServer.stop();
    rack.unplugAll();
    trlab::logging::shutdownLogging();
    return 0;
}
