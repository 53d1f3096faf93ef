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

}  // namespace

int main(int argc, char** argv) {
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
    std::string folderArg;
    std::string control;
    trlab::SimDeviceType type = trlab::SimDeviceType::kKT5LI;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = true;
        if (a == "--no-image") {
            image = false;
            continue;
        }
        if (a == "--old-image") {
            oldImage = true;
            continue;
        }
        if (a == "--aux-loop") {
            auxLoop = true;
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
        if (a == "--count") {
            ok = number(v, 64, count) && count > 0;
        } else if (a == "--serial") {
            ok = number(v, 0xFFFFFFFFu - 64, serial) && serial > 0;
        } else if (a == "--hwrev") {
            ok = number(v, 7, hwrev);
        } else if (a == "--debug") {
            ok = number(v, 6, debug);
        } else if (a == "--type") {
            ok = trlab::SimParseDeviceType(v, type);
        } else if (a == "--profile") {
            ok = trlab::SimParseFeatureProfile(v, profile);
        } else if (a == "--demods-version") {
            ok = number(v, 3, demodsVersion) && demodsVersion >= 1;
        } else if (a == "--demods") {
            ok = number(v, 8, demods) && (demods == 6 || demods == 8);
        } else if (a == "--oscs") {
            ok = number(v, 8, oscs) && oscs >= 2;
        } else if (a == "--mods") {
            ok = number(v, 10, mods);
        } else if (a == "--signal") {
            ok = testSignal(v, signal);
        } else if (a == "--input0") {
            ok = trlab::SimParseInputSource(v, inputSource);
        } else if (a == "--dut") {
            std::string why;
            dut = trlab::SimDeviceUnderTest::parse(v, why);
            if (!dut) {
                std::fprintf(stderr, "veRodoveSim: bad --dut %s: %s\n", v, why.c_str());
            }
            ok = dut.has_value();
        } else if (a == "--plls-version") {
            ok = number(v, 0xFFFF, pllsVersion);
        } else if (a == "--plls") {
            ok = number(v, 4, plls) && plls >= 1;
        } else if (a == "--xport") {
            ok = accessory(v, accessories);
        } else if (a == "--name-prefix") {
            prefix = v;
        } else if (a == "--folder") {
            folderArg = v;
        } else if (a == "--control") {
            control = v;
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "veRodoveSim: bad option %s %s\n", a.c_str(), v);
            usage();
            return 2;
        }
    }

    trlab::logging::initLogging();
    trlab::logging::setLogLevel(static_cast<int>(debug));

    if (!folderArg.empty()) {
        ::setenv("VERODOVE_USB_DIR", folderArg.c_str(), 1);
    }
    std::filesystem::path folder;
    if (trlab::UsbDeviceFolder(folder) != trlab::kUsbSuccess) {
        std::fprintf(stderr,
                     "veRodoveSim: the device folder cannot be used (missing, or owned "
                     "by another user)\n");
        return 1;
    }

    // Signals are taken by sigwait below; every thread started from here inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    trlab::SimRack rack(folder);
    for (uint64_t i = 0; i < count; ++i) {
        trlab::SimInstrumentOptions o;
        o.serial = static_cast<uint32_t>(serial + i);
        o.name = prefix + std::to_string(o.serial);
        o.deviceType = type;
        o.hardwareRevision = static_cast<uint8_t>(hwrev);
        o.imageRunning = image;
        o.oldImage = oldImage;
        o.auxLoop = auxLoop;
        o.profile = profile;
        o.demodsVersion = static_cast<uint16_t>(demodsVersion);
        o.demodCount = static_cast<uint32_t>(demods);
        o.oscCount = static_cast<uint32_t>(oscs);
        o.modCount = static_cast<uint32_t>(mods);
        o.testSignal = signal;
        o.inputSource = inputSource;
        o.deviceUnderTest = dut;
        o.pllsVersion = static_cast<uint16_t>(pllsVersion);
        o.pllCount = static_cast<uint32_t>(plls);
        o.accessories = accessories;
        if (!rack.add(o)) {
            std::fprintf(stderr, "veRodoveSim: bad instrument name %s\n", o.name.c_str());
            return 2;
        }
        if (!rack.find(o.name)->plug()) {
            std::perror(("veRodoveSim: cannot create " + (folder / o.name).string()).c_str());
            return 1;
        }
        std::printf("Simulated %s instrument %s (serial %u, hardware revision %u, %s) in %s\n",
                    trlab::SimDeviceTypeName(type), o.name.c_str(), o.serial,
                    static_cast<unsigned>(hwrev), image ? "image running" : "no image",
                    folder.c_str());
    }
    trlab::SimControlServer controlServer(rack);
    if (!control.empty()) {
        if (!controlServer.start(control)) {
            std::perror(("veRodoveSim: cannot create the control socket " + control).c_str());
            return 1;
        }
        std::printf("Control socket %s\n", control.c_str());
    }
    std::fflush(stdout);

    int sig = 0;
    sigwait(&signals, &sig);
    controlServer.stop();
    rack.unplugAll();
    trlab::logging::shutdownLogging();
    return 0;
}
