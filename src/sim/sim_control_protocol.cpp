#include "sim/sim_control_protocol.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <sstream>
#include <vector>

#include "sim/sim_cpu_area.h"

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

std::string err(const std::string& why) {
    return "ERR " + why + "\n";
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
    static const char* const kCommands[] = {"plug",  "unplug",     "image",   "mute",
                                            "fault", "ioctlfail",  "crcfail", "delay",
                                            "trace", "cleartrace", "print",   "push"};
    if (std::find(std::begin(kCommands), std::end(kCommands), cmd) == std::end(kCommands)) {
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
    if (cmd == "cleartrace" && args == 0) {
        sim.clearTrace();
        return "OK\n";
    }
    return err("bad command: " + line);
}

}  // namespace trlab
