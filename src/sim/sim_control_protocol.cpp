#include "sim/sim_control_protocol.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <vector>

#include "sim/areas/sim_auxin_area.h"
#include "sim/areas/sim_command_channel_area.h"
#include "sim/areas/sim_cpu_area.h"
#include "sim/areas/sim_demod_sample_area.h"
#include "sim/areas/sim_dio_area.h"
#include "sim/areas/sim_status_area.h"
#include "sim/areas/sim_xport_area.h"

namespace trlab {

namespace {

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) {
        out.push_back(w);
    }
    return out;
}

bool parseNumber(const std::string& text, uint64_t& value) {
    int base = 10;
    const char* begin = text.data();
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        begin += 2;
    }
    const char* end = text.data() + text.size();
    const auto r = std::from_chars(begin, end, value, base);
    return r.ec == std::errc() && r.ptr == end && begin != end;
}

bool parseDouble(const std::string& text, double& value) {
    const char* end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, value);
    return r.ec == std::errc() && r.ptr == end && std::isfinite(value);
}

bool parseSwitch(const std::string& text, bool& on) {
    if (text == "on" || text == "1") {
        on = true;
        return true;
    }
    if (text == "off" || text == "0") {
        on = false;
        return true;
    }
    return false;
}

std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

// Pairs of hex digits ("0a1B..."); false for an odd count or another character.
bool parseHexBytes(const std::string& text, std::vector<uint8_t>& bytes) {
    if (text.size() % 2 != 0) {
        return false;
    }
    bytes.clear();
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        uint8_t b = 0;
        const auto r = std::from_chars(text.data() + i, text.data() + i + 2, b, 16);
        if (r.ec != std::errc() || r.ptr != text.data() + i + 2) {
            return false;
        }
        bytes.push_back(b);
    }
    return true;
}

// Every command with its arguments, as `help` lists them; a command of an instrument must be
// here to be taken at all, so the list cannot leave one out.
struct SimControlCommand {
    const char* name;
    const char* arguments;
    const char* meaning;
};
constexpr SimControlCommand kSimControlCommands[] = {
    {"list", "", "one line per instrument"},
    {"help", "", "this list"},
    {"plug", "<name>", "plug the instrument in"},
    {"unplug", "<name>", "pull it out"},
    {"image", "<name> on|off", "run or clear its FPGA image"},
    {"mute", "<name> on|off", "silence its data stream"},
    {"fault", "<name> counter|space|address|length", "spoil the next data packet"},
    {"ioctlfail", "<name> all|<code> on|off", "make driver requests fail"},
    {"crcfail", "<name> <count>", "the next uploads end in a checksum error"},
    {"delay", "<name> <ms>", "wait before each request of the host"},
    {"trace", "<name>", "what the host wrote, in order"},
    {"cleartrace", "<name>", "forget the trace"},
    {"push", "<name> <address> <hex bytes>", "send these bytes for that register address"},
    {"print", "<name> <text>", "the real-time CPU's program prints text"},
    {"cmdfault", "<name> late|length|zero <code> [ms]",
     "spoil the next answer to device command <code>"},
    {"dut", "<name> <network>|off", "a device under test on the impedance inputs"},
    {"signal", "<name> <amplitude> <frequency> <phase> [<noise>]",
     "the test signal (V peak, Hz, rad, noise V/sqrt(Hz)); a new frequency keeps the phase "
     "continuous, a new phase turns it by the difference"},
    {"auxin", "<name> <v0> <v1>", "the aux-input values the samples carry, V"},
    {"dio", "<name> <word>", "the DIO word the samples carry"},
    {"echofault", "<name> drop|reorder|none", "lose or hold back the next echo"},
    {"auxlevel", "<name> <input> <channel> <volts>", "the level applied to an aux input's channel"},
    {"dioapply", "<name> <port> <word>", "the word applied from outside to a DIO port"},
    {"samplerate", "<name> auxins|dios <per second>", "start (0 stops) those sample streams"},
    {"timestamp", "<name> <ticks>", "the timestamp counter goes on from <ticks>"},
    {"accessory", "<name> <port> [none|camp|tamp]",
     "plug or pull an amplifier; without a kind, show it"},
    {"fifo", "<name>", "the demodulator sample FIFO: held, dropped and sent samples"},
};

std::string err(const std::string& why) {
    return "ERR " + why + "\n";
}

template <class Fn>
std::string withDemodSamples(SimInstrument& sim, Fn fn) {
    const bool found = sim.withArea("demod-samples", [&](SimArea& area, SimAreaContext&) {
        fn(static_cast<SimDemodSampleArea&>(area));
    });
    return found ? "OK\n" : err("no demodulators");
}

}  // namespace

std::string SimControlExecute(SimRack& rack, const std::string& line) {
    const std::vector<std::string> w = words(line);
    if (w.empty()) {
        return err("empty command");
    }
    const std::string& cmd = w[0];
    if (cmd == "list") {
        std::string out;
        for (const std::string& name : rack.names()) {
            SimDeviceServer* s = rack.find(name);
            if (s == nullptr) {
                continue;
            }
            const SimInstrumentOptions& o = s->instrument().options();
            out += name + " serial=" + std::to_string(o.serial) +
                   " type=" + SimDeviceTypeName(o.deviceType) +
                   " plugged=" + (s->plugged() ? "1" : "0") +
                   " image=" + (s->instrument().imageRunning() ? "1" : "0") + "\n";
        }
        return out + "OK\n";
    }
    if (cmd == "help") {
        std::string out;
        for (const SimControlCommand& c : kSimControlCommands) {
            std::string usage = c.name;
            if (*c.arguments != '\0') {
                usage += std::string(" ") + c.arguments;
            }
            usage.resize(std::max<std::size_t>(usage.size() + 2, 44), ' ');
            out += usage + c.meaning + "\n";
        }
        return out + "OK\n";
    }
    if (std::none_of(std::begin(kSimControlCommands), std::end(kSimControlCommands),
                     [&](const SimControlCommand& c) { return cmd == c.name; })) {
        return err("unknown command " + cmd);
    }
    if (w.size() < 2) {
        return err("missing instrument name");
    }
    SimDeviceServer* server = rack.find(w[1]);
    if (server == nullptr) {
        return err("no instrument " + w[1]);
    }
    SimInstrument& sim = server->instrument();
    const size_t args = w.size() - 2;
    bool on = false;
    uint64_t number = 0;
    if (cmd == "plug" && args == 0) {
        return server->plug() ? "OK\n" : err("cannot create the socket");
    }
    if (cmd == "unplug" && args == 0) {
        server->unplug();
        return "OK\n";
    }
    if (cmd == "image" && args == 1 && parseSwitch(w[2], on)) {
        sim.setImageRunning(on);
        return "OK\n";
    }
    if (cmd == "mute" && args == 1 && parseSwitch(w[2], on)) {
        sim.setInMuted(on);
        return "OK\n";
    }
    if (cmd == "fault" && args == 1) {
        static const std::pair<const char*, SimInFault> kFaults[] = {
            {"counter", SimInFault::kWrongCounter},
            {"space", SimInFault::kNonZeroSpace},
            {"address", SimInFault::kInvalidAddress},
            {"length", SimInFault::kLongLength}};
        for (const auto& [name, fault] : kFaults) {
            if (w[2] == name) {
                sim.injectInFault(fault);
                return "OK\n";
            }
        }
        return err("unknown fault " + w[2]);
    }
    if (cmd == "ioctlfail" && args == 2 && parseSwitch(w[3], on)) {
        if (w[2] == "all") {
            sim.setIoctlFailure(0, on);
            return "OK\n";
        }
        if (!parseNumber(w[2], number) || number == 0 || number > 0xFFFFFFFFu) {
            return err("bad control code " + w[2]);
        }
        // Either the whole code or the driver's function number.
        const uint32_t code = number < 0x1000 ? SimIoctlCode(static_cast<uint32_t>(number))
                                              : static_cast<uint32_t>(number);
        sim.setIoctlFailure(code, on);
        return "OK\n";
    }
    if (cmd == "crcfail" && args == 1 && parseNumber(w[2], number) && number < 1000000) {
        sim.failUploads(static_cast<unsigned>(number));
        return "OK\n";
    }
    if (cmd == "delay" && args == 1 && parseNumber(w[2], number) && number <= 600000) {
        sim.setAnswerDelay(std::chrono::milliseconds(number));
        return "OK\n";
    }
    if (cmd == "trace" && args == 0) {
        std::string out;
        for (const SimTraceEntry& e : sim.trace()) {
            if (e.kind == SimTraceEntry::Kind::kReadRequest) {
                out += "R " + hex(e.address) + " " + std::to_string(e.length) + "\n";
                continue;
            }
            out += "W " + hex(e.address) + " ";
            static const char* digits = "0123456789abcdef";
            for (uint8_t b : e.data) {
                out += digits[b >> 4];
                out += digits[b & 15];
            }
            out += "\n";
        }
        return out + "OK\n";
    }
    if (cmd == "print" && args >= 1) {
        // The text is the rest of the line after the name, as typed.
        const size_t at = line.find(w[1], line.find(cmd) + cmd.size()) + w[1].size() + 1;
        const std::string text = at < line.size() ? line.substr(at) : std::string();
        const bool found = sim.withArea("cpu", [&](SimArea& area, SimAreaContext& ctx) {
            static_cast<SimCpuArea&>(area).print(ctx, text);
        });
        return found ? "OK\n" : err("no real-time CPU");
    }
    if (cmd == "push" && args == 2 && parseNumber(w[2], number)) {
        std::vector<uint8_t> bytes;
        // The IN stream carries whole 32-bit words.
        if (!parseHexBytes(w[3], bytes) || bytes.empty() || bytes.size() % 4 != 0 ||
            bytes.size() > SimInstrument::kMaxReadLength) {
            return err("bad bytes " + w[3]);
        }
        if (number >= SimInstrument::kAddressLimit ||
            bytes.size() > SimInstrument::kAddressLimit - number) {
            return err("bad address " + w[2]);
        }
        sim.pushBlock(static_cast<uint32_t>(number), bytes);
        return "OK\n";
    }
    if (cmd == "cmdfault" && (args == 2 || args == 3) && parseNumber(w[3], number) &&
        number <= 0xFFFFFFFFu) {
        static const std::pair<const char*, SimCommandFault> kFaults[] = {
            {"late", SimCommandFault::kLate},
            {"length", SimCommandFault::kWrongLength},
            {"zero", SimCommandFault::kZeroTable}};
        uint64_t delay = 5500;
        if (args == 3 && (!parseNumber(w[4], delay) || delay > 600000)) {
            return err("bad delay " + w[4]);
        }
        for (const auto& entry : kFaults) {
            if (w[2] != entry.first) {
                continue;
            }
            // A plain variable: clang before 16 cannot capture a structured binding.
            const SimCommandFault fault = entry.second;
            const bool found = sim.withArea("command", [&](SimArea& area, SimAreaContext&) {
                static_cast<SimCommandChannelArea&>(area).armFault(
                    static_cast<uint32_t>(number), fault, std::chrono::milliseconds(delay));
            });
            return found ? "OK\n" : err("no command channel");
        }
        return err("unknown command fault " + w[2]);
    }
    if (cmd == "dut" && args >= 1) {
        if (args == 1 && w[2] == "off") {
            return withDemodSamples(sim, [](SimDemodSampleArea& a) { a.setDeviceUnderTest({}); });
        }
        std::string text = w[2];
        for (size_t k = 3; k < w.size(); ++k) {
            text += " " + w[k];
        }
        std::string why;
        std::optional<SimDeviceUnderTest> dut = SimDeviceUnderTest::parse(text, why);
        if (!dut) {
            return err("bad dut: " + why);
        }
        return withDemodSamples(sim, [&](SimDemodSampleArea& a) { a.setDeviceUnderTest(dut); });
    }
    if (cmd == "signal" && (args == 3 || args == 4)) {
        SimTestSignal signal;
        if (!parseDouble(w[2], signal.amplitude) || !parseDouble(w[3], signal.frequency) ||
            !parseDouble(w[4], signal.phase) || (args == 4 && !parseDouble(w[5], signal.noise)) ||
            signal.noise < 0.0) {
            return err("bad signal: " + line);
        }
        return withDemodSamples(sim, [&](SimDemodSampleArea& a) { a.setSignal(signal); });
    }
    double v0 = 0.0;
    double v1 = 0.0;
    if (cmd == "auxin" && args == 2 && parseDouble(w[2], v0) && parseDouble(w[3], v1)) {
        // The same two levels reach the first aux input's own samples.
        sim.withArea("auxins", [&](SimArea& area, SimAreaContext&) {
            static_cast<SimAuxInArea&>(area).setLevel(0, 0, v0);
            static_cast<SimAuxInArea&>(area).setLevel(0, 1, v1);
        });
        return withDemodSamples(sim, [&](SimDemodSampleArea& a) { a.setAuxInputs(v0, v1); });
    }
    if (cmd == "dio" && args == 1 && parseNumber(w[2], number) && number <= 0xFFFFFFFFu) {
        return withDemodSamples(
            sim, [&](SimDemodSampleArea& a) { a.setDioWord(static_cast<uint32_t>(number)); });
    }
    if (cmd == "echofault" && args == 1) {
        static const std::pair<const char*, SimEchoFault> kEchoFaults[] = {
            {"drop", SimEchoFault::kDrop},
            {"reorder", SimEchoFault::kReorder},
            {"none", SimEchoFault::kNone}};
        for (const auto& entry : kEchoFaults) {
            if (w[2] == entry.first) {
                const SimEchoFault fault = entry.second;
                const bool found = sim.withArea("status", [&](SimArea& area, SimAreaContext&) {
                    static_cast<SimStatusArea&>(area).armEchoFault(fault);
                });
                return found ? "OK\n" : err("no status block");
            }
        }
        return err("unknown echo fault " + w[2]);
    }
    if (cmd == "auxlevel" && args == 3 && parseNumber(w[2], number) && number < 1024) {
        uint64_t channel = 0;
        double volts = 0.0;
        if (!parseNumber(w[3], channel) || !parseDouble(w[4], volts)) {
            return err("bad level " + line);
        }
        bool set = false;
        const bool found = sim.withArea("auxins", [&](SimArea& area, SimAreaContext&) {
            set = static_cast<SimAuxInArea&>(area).setLevel(static_cast<uint32_t>(number),
                                                            static_cast<uint32_t>(channel), volts);
        });
        return !found ? err("no aux inputs") : set ? "OK\n" : err("no such aux input");
    }
    if (cmd == "dioapply" && args == 2 && parseNumber(w[2], number) && number < 1024) {
        uint64_t word = 0;
        if (!parseNumber(w[3], word) || word > 0xFFFFFFFFu) {
            return err("bad word " + w[3]);
        }
        bool set = false;
        const bool found = sim.withArea("dios", [&](SimArea& area, SimAreaContext&) {
            set = static_cast<SimDioArea&>(area).setApplied(static_cast<uint32_t>(number),
                                                            static_cast<uint32_t>(word));
        });
        return !found ? err("no DIO ports") : set ? "OK\n" : err("no such DIO port");
    }
    if (cmd == "samplerate" && args == 2 && (w[2] == "auxins" || w[2] == "dios")) {
        double rate = 0.0;
        if (!parseDouble(w[3], rate) || rate < 0.0) {
            return err("bad rate " + w[3]);
        }
        const bool found = sim.withArea(w[2], [&](SimArea& area, SimAreaContext& ctx) {
            if (w[2] == "auxins") {
                static_cast<SimAuxInArea&>(area).setRate(ctx, rate);
            } else {
                static_cast<SimDioArea&>(area).setRate(ctx, rate);
            }
        });
        return found ? "OK\n" : err("no " + w[2]);
    }
    if (cmd == "accessory" && (args == 1 || args == 2)) {
        SimAccessory kind = SimAccessory::kNone;
        if (!parseNumber(w[2], number) || number > 0xFFFFFFFFu) {
            return err("bad port " + w[2]);
        }
        if (args == 2 && !SimParseAccessory(w[3], kind)) {
            return err("unknown accessory " + w[3]);
        }
        const auto port = static_cast<uint32_t>(number);
        bool known = false;
        std::string out;
        const bool found = sim.withArea("xports", [&](SimArea& area, SimAreaContext& ctx) {
            auto& xports = static_cast<SimXportArea&>(area);
            if (args == 2) {
                known = xports.plug(ctx, port, kind);
                return;
            }
            const SimAccessoryPorts& ports = xports.accessories();
            known = port < ports.portCount();
            out = std::string("plugged=") + SimAccessoryName(ports.plugged(port)) + "\n";
            for (uint32_t reg = 0; reg < SimAccessoryPorts::kRegisterCount; ++reg) {
                if (const auto value = ports.applied(port, reg)) {
                    out += "reg" + std::to_string(reg) + "=" + std::to_string(*value) + "\n";
                }
            }
        });
        return !found ? err("no accessory ports") : !known ? err("no such port " + w[2]) : out + "OK\n";
    }
    if (cmd == "timestamp" && args == 1 && parseNumber(w[2], number)) {
        bool found = false;
        found |= sim.withArea("status", [&](SimArea& area, SimAreaContext& ctx) {
            static_cast<SimStatusArea&>(area).setTimestamp(ctx, number);
        });
        found |= sim.withArea("auxins", [&](SimArea& area, SimAreaContext& ctx) {
            static_cast<SimAuxInArea&>(area).setTimestamp(ctx, number);
        });
        found |= sim.withArea("dios", [&](SimArea& area, SimAreaContext& ctx) {
            static_cast<SimDioArea&>(area).setTimestamp(ctx, number);
        });
        return found ? "OK\n" : err("no timestamp counter");
    }
    if (cmd == "fifo" && args == 0) {
        std::string out;
        const bool found = sim.withArea("demod-samples", [&](SimArea& area, SimAreaContext&) {
            const auto& demods = static_cast<const SimDemodSampleArea&>(area);
            out = "held=" + std::to_string(demods.queuedSamples()) +
                  " dropped=" + std::to_string(demods.droppedSamples()) +
                  " sent=" + std::to_string(demods.samplesSent()) + "\n";
        });
        return found ? out + "OK\n" : err("no demodulators");
    }
    if (cmd == "cleartrace" && args == 0) {
        sim.clearTrace();
        return "OK\n";
    }
    return err("bad command: " + line);
}

}  // namespace trlab
