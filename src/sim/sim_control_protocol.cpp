/*
 * Carries out one text command on a rack of simulated instruments and returns the answer as text.
 * `SimControlExecute` splits the line into words, answers `list` and `help` itself, and otherwise
 * finds the command in a table and the instrument by the second word. The command's function
 * checks its own arguments and then acts on the instrument, often through `withArea`, which tells
 * whether the instrument has the area concerned. Answers end in an OK line or are a single ERR
 * line; a function that returns nothing has its line reported as a bad command.
 */
#include "sim/sim_control_protocol.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <sstream>
#include <utility>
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

// Splits at white space, so runs of blanks count as one and a blank line gives no words. Text
// whose spacing matters has to be taken from the line itself, as `print` does.
std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) {
        out.push_back(w);
    }
    return out;
}

// Takes decimal, or hexadecimal after 0x: "0x1F" is 31, while "010" is ten, not octal. The whole
// text must be used up, so "12ms", a sign, a bare "0x" and a value beyond 64 bits all fail.
bool parseNumber(const std::string& text, uint64_t& value) {
    int base = 10;
    const char* begin = text.data();
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        // `from_chars` does not accept the 0x prefix, even in base 16, so it is stepped over here.
        begin += 2;
    }
    const char* end = text.data() + text.size();
    const auto r = std::from_chars(begin, end, value, base);
    return r.ec == std::errc() && r.ptr == end && begin != end;
}

// `from_chars` reads "inf" and "nan" as numbers; the last test turns them down, so callers deal
// with finite values only. Trailing text such as the unit in "1.5V" fails too.
bool parseDouble(const std::string& text, double& value) {
    const char* end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, value);
    return r.ec == std::errc() && r.ptr == end && std::isfinite(value);
}

// `on` is left as it was when the word is none of the four.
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

// Pads to eight digits, so 31 gives 0x0000001f; with the terminator that is 11 of the buffer's 16
// characters.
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
    // Starts from an empty vector; after a failure further on, `bytes` holds the pairs read so far
    // and is not to be used.
    bytes.clear();
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        uint8_t b = 0;
        const auto r = std::from_chars(text.data() + i, text.data() + i + 2, b, 16);
        // The end pointer has to be checked as well: for "1g" the conversion succeeds with the
        // value 1 but stops after one digit.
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

// The last line of an answer that succeeded; commands with output put their lines in front of it.
const std::string kOk = "OK\n";

// The value a name stands for in `table`; null for a name it does not hold.
template <class T, std::size_t N>
const T* lookup(const std::pair<const char*, T> (&table)[N], const std::string& name) {
    // Compares whole names, case included. The pointer returned leads into the table, so the
    // callers keep their tables static.
    for (const auto& entry : table) {
        if (name == entry.first) {
            return &entry.second;
        }
    }
    return nullptr;
}

// Runs `fn` on the demodulator sample area and makes the answer from whether there is one; without
// it `fn` is not called. The cast relies on the area registered under this name being of that
// type, as do the other casts after `withArea`.
template <class Fn>
std::string withDemodSamples(SimInstrument& sim, Fn fn) {
    const bool found = sim.withArea("demod-samples", [&](SimArea& area, SimAreaContext&) {
        fn(static_cast<SimDemodSampleArea&>(area));
    });
    return found ? kOk : err("no demodulators");
}

// A command line that names an instrument: its words (the command, the instrument's name and
// `args` words more) and the instrument.
struct Command {
    // The references are to objects of `SimControlExecute` and its rack, so a Command must not be
    // kept after the call. The first argument is w[2], and w[2 + k] may be read only where `args`
    // is above k.
    const std::string& line;
    const std::vector<std::string>& w;
    SimDeviceServer& server;
    SimInstrument& sim;
    std::size_t args;
};

// A command's answer; nothing where the words are not the command's arguments.
using Answer = std::optional<std::string>;

Answer plug(const Command& c) {
    if (c.args != 0) {
        return std::nullopt;
    }
    return c.server.plug() ? kOk : err("cannot create the socket");
}

Answer unplug(const Command& c) {
    if (c.args != 0) {
        return std::nullopt;
    }
    // The answer is OK whether or not the instrument was plugged in before.
    c.server.unplug();
    return kOk;
}

// A command whose one argument (on|off) is given to `set`.
Answer switchCommand(const Command& c, void (SimInstrument::*set)(bool)) {
    bool on = false;
    // The count is tested first because w[2] exists only with at least one argument; the other
    // commands keep the same order.
    if (c.args != 1 || !parseSwitch(c.w[2], on)) {
        return std::nullopt;
    }
    (c.sim.*set)(on);
    return kOk;
}

Answer image(const Command& c) {
    return switchCommand(c, &SimInstrument::setImageRunning);
}

Answer mute(const Command& c) {
    return switchCommand(c, &SimInstrument::setInMuted);
}

Answer fault(const Command& c) {
    if (c.args != 1) {
        return std::nullopt;
    }
    static const std::pair<const char*, SimInFault> kFaults[] = {
        {"counter", SimInFault::kWrongCounter},
        {"space", SimInFault::kNonZeroSpace},
        {"address", SimInFault::kInvalidAddress},
        {"length", SimInFault::kLongLength}};
    const SimInFault* found = lookup(kFaults, c.w[2]);
    // A wrong number of words gives the general bad-command answer, while a well-formed command
    // with an unknown name gets an answer that says which word was wrong.
    if (found == nullptr) {
        return err("unknown fault " + c.w[2]);
    }
    c.sim.injectInFault(*found);
    return kOk;
}

Answer ioctlFail(const Command& c) {
    bool on = false;
    if (c.args != 2 || !parseSwitch(c.w[3], on)) {
        return std::nullopt;
    }
    if (c.w[2] == "all") {
        // Code 0 stands for all requests, which is why a typed 0 is refused below instead of
        // silently meaning "all".
        c.sim.setIoctlFailure(0, on);
        return kOk;
    }
    uint64_t number = 0;
    if (!parseNumber(c.w[2], number) || number == 0 || number > 0xFFFFFFFFu) {
        return err("bad control code " + c.w[2]);
    }
    // Either the whole code or the driver's function number.
    const uint32_t code = number < 0x1000 ? SimIoctlCode(static_cast<uint32_t>(number))
                                          : static_cast<uint32_t>(number);
    // Function numbers have 12 bits, so 0x800 is expanded by `SimIoctlCode` while 0x222000, being
    // 0x1000 or more, is used as it stands.
    c.sim.setIoctlFailure(code, on);
    return kOk;
}

Answer crcFail(const Command& c) {
    uint64_t count = 0;
    // A count of 0 is accepted; the upper bound keeps the value well within `unsigned` for the
    // cast.
    if (c.args != 1 || !parseNumber(c.w[2], count) || count >= 1000000) {
        return std::nullopt;
    }
    c.sim.failUploads(static_cast<unsigned>(count));
    return kOk;
}

Answer delay(const Command& c) {
    uint64_t ms = 0;
    // At most ten minutes, that limit included.
    if (c.args != 1 || !parseNumber(c.w[2], ms) || ms > 600000) {
        return std::nullopt;
    }
    c.sim.setAnswerDelay(std::chrono::milliseconds(ms));
    return kOk;
}

// Gives one line per entry, in the order the trace holds them: a read request as "R 0x00001000 64"
// with its length in decimal, a write as "W 0x00001000 0a1b" with its data in hex.
Answer trace(const Command& c) {
    if (c.args != 0) {
        return std::nullopt;
    }
    std::string out;
    for (const SimTraceEntry& e : c.sim.trace()) {
        if (e.kind == SimTraceEntry::Kind::kReadRequest) {
            out += "R " + hex(e.address) + " " + std::to_string(e.length) + "\n";
            continue;
        }
        out += "W " + hex(e.address) + " ";
        static const char* digits = "0123456789abcdef";
        for (uint8_t b : e.data) {
            // The high half of the byte comes first, so 0xa5 is written "a5", the order
            // `parseHexBytes` reads.
            out += digits[b >> 4];
            out += digits[b & 15];
        }
        out += "\n";
    }
    return out + kOk;
}

Answer clearTrace(const Command& c) {
    if (c.args != 0) {
        return std::nullopt;
    }
    c.sim.clearTrace();
    return kOk;
}

Answer push(const Command& c) {
    uint64_t address = 0;
    if (c.args != 2 || !parseNumber(c.w[2], address)) {
        return std::nullopt;
    }
    std::vector<uint8_t> bytes;
    // The IN stream carries whole 32-bit words.
    if (!parseHexBytes(c.w[3], bytes) || bytes.empty() || bytes.size() % 4 != 0 ||
        bytes.size() > SimInstrument::kMaxReadLength) {
        return err("bad bytes " + c.w[3]);
    }
    // The size is compared with the room left above the address, since address plus size could
    // wrap around for a huge 64-bit input. The first test keeps that subtraction from going below
    // zero. A block that ends exactly at the limit is accepted.
    if (address >= SimInstrument::kAddressLimit ||
        bytes.size() > SimInstrument::kAddressLimit - address) {
        return err("bad address " + c.w[2]);
    }
    c.sim.pushBlock(static_cast<uint32_t>(address), bytes);
    return kOk;
}

Answer print(const Command& c) {
    if (c.args < 1) {
        return std::nullopt;
    }
    // The text is the rest of the line after the name, as typed.
    const std::string& cmd = c.w[0];
    // The name is searched for after the command word, because a short name such as "p" would
    // otherwise be found inside "print". The final 1 skips a single separator, so further blanks
    // belong to the text: "print dev1  hello" gives at = 6 + 4 + 1 = 11 and the text " hello" with
    // its leading blank.
    const size_t at = c.line.find(c.w[1], c.line.find(cmd) + cmd.size()) + c.w[1].size() + 1;
    const std::string text = at < c.line.size() ? c.line.substr(at) : std::string();
    const bool found = c.sim.withArea("cpu", [&](SimArea& area, SimAreaContext& ctx) {
        static_cast<SimCpuArea&>(area).print(ctx, text);
    });
    return found ? kOk : err("no real-time CPU");
}

Answer cmdFault(const Command& c) {
    uint64_t code = 0;
    // The words are the kind in w[2], the code in w[3] and an optional delay in w[4]; the code
    // must fit 32 bits for the cast below.
    if ((c.args != 2 && c.args != 3) || !parseNumber(c.w[3], code) || code > 0xFFFFFFFFu) {
        return std::nullopt;
    }
    static const std::pair<const char*, SimCommandFault> kFaults[] = {
        {"late", SimCommandFault::kLate},
        {"length", SimCommandFault::kWrongLength},
        {"zero", SimCommandFault::kZeroTable}};
    // The delay in milliseconds when none is given; it is handed to `armFault` with whichever kind
    // was chosen.
    uint64_t lateBy = 5500;
    if (c.args == 3 && (!parseNumber(c.w[4], lateBy) || lateBy > 600000)) {
        return err("bad delay " + c.w[4]);
    }
    const SimCommandFault* kind = lookup(kFaults, c.w[2]);
    if (kind == nullptr) {
        return err("unknown command fault " + c.w[2]);
    }
    const bool found = c.sim.withArea("command", [&](SimArea& area, SimAreaContext&) {
        static_cast<SimCommandChannelArea&>(area).armFault(static_cast<uint32_t>(code), *kind,
                                                           std::chrono::milliseconds(lateBy));
    });
    return found ? kOk : err("no command channel");
}

Answer dut(const Command& c) {
    if (c.args < 1) {
        return std::nullopt;
    }
    // "off" counts only as the sole argument; followed by more words it is parsed as part of a
    // network.
    if (c.args == 1 && c.w[2] == "off") {
        return withDemodSamples(c.sim, [](SimDemodSampleArea& a) { a.setDeviceUnderTest({}); });
    }
    // The network may be typed with blanks, so its words are joined again with one blank between
    // them.
    std::string text = c.w[2];
    for (size_t k = 3; k < c.w.size(); ++k) {
        text += " " + c.w[k];
    }
    std::string why;
    std::optional<SimDeviceUnderTest> network = SimDeviceUnderTest::parse(text, why);
    // Returning here leaves the present device under test in place, and the parser's own reason
    // goes into the answer.
    if (!network) {
        return err("bad dut: " + why);
    }
    return withDemodSamples(c.sim, [&](SimDemodSampleArea& a) { a.setDeviceUnderTest(network); });
}

Answer signal(const Command& c) {
    if (c.args != 3 && c.args != 4) {
        return std::nullopt;
    }
    // Starts from the defaults each time, so leaving out the noise gives the default noise and not
    // that of the previous signal.
    SimTestSignal wanted;
    // The values are read into `wanted` and handed over only when all of them are good, so a bad
    // word changes nothing. Amplitude, frequency and phase may be negative; noise may not.
    if (!parseDouble(c.w[2], wanted.amplitude) || !parseDouble(c.w[3], wanted.frequency) ||
        !parseDouble(c.w[4], wanted.phase) || (c.args == 4 && !parseDouble(c.w[5], wanted.noise)) ||
        wanted.noise < 0.0) {
        return err("bad signal: " + c.line);
    }
    return withDemodSamples(c.sim, [&](SimDemodSampleArea& a) { a.setSignal(wanted); });
}

// Sets the levels in two places, but only the demodulator sample area decides the answer: an
// instrument without the "auxins" area is not reported for that.
Answer auxIn(const Command& c) {
    double v0 = 0.0;
    double v1 = 0.0;
    if (c.args != 2 || !parseDouble(c.w[2], v0) || !parseDouble(c.w[3], v1)) {
        return std::nullopt;
    }
    // The same two levels reach the first aux input's own samples.
    c.sim.withArea("auxins", [&](SimArea& area, SimAreaContext&) {
        // Input 0, channels 0 and 1.
        static_cast<SimAuxInArea&>(area).setLevel(0, 0, v0);
        static_cast<SimAuxInArea&>(area).setLevel(0, 1, v1);
    });
    return withDemodSamples(c.sim, [&](SimDemodSampleArea& a) { a.setAuxInputs(v0, v1); });
}

Answer dio(const Command& c) {
    uint64_t word = 0;
    // The range test comes before the cast, which would otherwise drop the upper bits without a
    // word.
    if (c.args != 1 || !parseNumber(c.w[2], word) || word > 0xFFFFFFFFu) {
        return std::nullopt;
    }
    return withDemodSamples(
        c.sim, [&](SimDemodSampleArea& a) { a.setDioWord(static_cast<uint32_t>(word)); });
}

Answer echoFault(const Command& c) {
    if (c.args != 1) {
        return std::nullopt;
    }
    static const std::pair<const char*, SimEchoFault> kEchoFaults[] = {
        {"drop", SimEchoFault::kDrop},
        {"reorder", SimEchoFault::kReorder},
        {"none", SimEchoFault::kNone}};
    const SimEchoFault* kind = lookup(kEchoFaults, c.w[2]);
    if (kind == nullptr) {
        return err("unknown echo fault " + c.w[2]);
    }
    // The fault is only armed here, so OK means that it was accepted, not that an echo has been
    // affected yet.
    const bool found = c.sim.withArea("status", [&](SimArea& area, SimAreaContext&) {
        static_cast<SimStatusArea&>(area).armEchoFault(*kind);
    });
    return found ? kOk : err("no status block");
}

Answer auxLevel(const Command& c) {
    uint64_t input = 0;
    if (c.args != 3 || !parseNumber(c.w[2], input) || input >= 1024) {
        return std::nullopt;
    }
    uint64_t channel = 0;
    double volts = 0.0;
    if (!parseNumber(c.w[3], channel) || !parseDouble(c.w[4], volts)) {
        return err("bad level " + c.line);
    }
    // `withArea` tells only whether the area exists, so the lambda reports through `set` whether
    // the input and channel do.
    bool set = false;
    const bool found = c.sim.withArea("auxins", [&](SimArea& area, SimAreaContext&) {
        set = static_cast<SimAuxInArea&>(area).setLevel(static_cast<uint32_t>(input),
                                                        static_cast<uint32_t>(channel), volts);
    });
    // The missing area is tested first, since `set` is also false when the lambda never ran.
    return !found ? err("no aux inputs") : set ? kOk : err("no such aux input");
}

Answer dioApply(const Command& c) {
    uint64_t port = 0;
    // A port that is not a number or is 1024 and above makes the whole command bad; a smaller one
    // the instrument lacks gets "no such DIO port" at the end.
    if (c.args != 2 || !parseNumber(c.w[2], port) || port >= 1024) {
        return std::nullopt;
    }
    uint64_t word = 0;
    if (!parseNumber(c.w[3], word) || word > 0xFFFFFFFFu) {
        return err("bad word " + c.w[3]);
    }
    bool set = false;
    const bool found = c.sim.withArea("dios", [&](SimArea& area, SimAreaContext&) {
        set = static_cast<SimDioArea&>(area).setApplied(static_cast<uint32_t>(port),
                                                        static_cast<uint32_t>(word));
    });
    return !found ? err("no DIO ports") : set ? kOk : err("no such DIO port");
}

Answer sampleRate(const Command& c) {
    // w[2] serves below as the name of the area and decides the cast, so no other name may get
    // past this test.
    if (c.args != 2 || (c.w[2] != "auxins" && c.w[2] != "dios")) {
        return std::nullopt;
    }
    double rate = 0.0;
    // A rate of 0 is valid and stops the stream.
    if (!parseDouble(c.w[3], rate) || rate < 0.0) {
        return err("bad rate " + c.w[3]);
    }
    const bool found = c.sim.withArea(c.w[2], [&](SimArea& area, SimAreaContext& ctx) {
        if (c.w[2] == "auxins") {
            static_cast<SimAuxInArea&>(area).setRate(ctx, rate);
        } else {
            static_cast<SimDioArea&>(area).setRate(ctx, rate);
        }
    });
    return found ? kOk : err("no " + c.w[2]);
}

Answer timestamp(const Command& c) {
    uint64_t ticks = 0;
    if (c.args != 1 || !parseNumber(c.w[2], ticks)) {
        return std::nullopt;
    }
    // Three separate statements with |= and not one || expression, which would stop at the first
    // area found and leave the others on the old count. One area is enough for OK.
    bool found = false;
    found |= c.sim.withArea("status", [&](SimArea& area, SimAreaContext& ctx) {
        static_cast<SimStatusArea&>(area).setTimestamp(ctx, ticks);
    });
    found |= c.sim.withArea("auxins", [&](SimArea& area, SimAreaContext& ctx) {
        static_cast<SimAuxInArea&>(area).setTimestamp(ctx, ticks);
    });
    found |= c.sim.withArea("dios", [&](SimArea& area, SimAreaContext& ctx) {
        static_cast<SimDioArea&>(area).setTimestamp(ctx, ticks);
    });
    return found ? kOk : err("no timestamp counter");
}

// With a kind, plugs it into the port; without, shows what is plugged there.
Answer accessory(const Command& c) {
    if (c.args != 1 && c.args != 2) {
        return std::nullopt;
    }
    uint64_t number = 0;
    // Keeps this value when only the port is given, in which case it is not used.
    SimAccessory kind = SimAccessory::kNone;
    if (!parseNumber(c.w[2], number) || number > 0xFFFFFFFFu) {
        return err("bad port " + c.w[2]);
    }
    // The kind is parsed before the area is entered, so an unknown name changes nothing on the
    // port.
    if (c.args == 2 && !SimParseAccessory(c.w[3], kind)) {
        return err("unknown accessory " + c.w[3]);
    }
    const auto port = static_cast<uint32_t>(number);
    bool known = false;
    std::string out;
    const bool found = c.sim.withArea("xports", [&](SimArea& area, SimAreaContext& ctx) {
        auto& xports = static_cast<SimXportArea&>(area);
        if (c.args == 2) {
            // Reports through `known` whether the port exists; `out` stays empty, so a successful
            // plug answers with OK alone.
            known = xports.plug(ctx, port, kind);
            return;
        }
        const SimAccessoryPorts& ports = xports.accessories();
        known = port < ports.portCount();
        out = std::string("plugged=") + SimAccessoryName(ports.plugged(port)) + "\n";
        // `applied` gives nothing unless a transimpedance amplifier is plugged in, so other kinds
        // show just the "plugged=" line. The values are those in effect, not writes still waiting
        // for an update.
        for (uint32_t reg = 0; reg < SimAccessoryPorts::kRegisterCount; ++reg) {
            if (const auto value = ports.applied(port, reg)) {
                out += "reg" + std::to_string(reg) + "=" + std::to_string(*value) + "\n";
            }
        }
    });
    // For a port out of range `out` has been filled with a "plugged=" line, which is dropped here
    // in favour of the error.
    return !found ? err("no accessory ports") : !known ? err("no such port " + c.w[2]) : out + kOk;
}

Answer fifo(const Command& c) {
    if (c.args != 0) {
        return std::nullopt;
    }
    std::string out;
    const bool found = c.sim.withArea("demod-samples", [&](SimArea& area, SimAreaContext&) {
        const auto& demods = static_cast<const SimDemodSampleArea&>(area);
        // Puts the three counters on one line, for example "held=3 dropped=0 sent=120".
        out = "held=" + std::to_string(demods.queuedSamples()) +
              " dropped=" + std::to_string(demods.droppedSamples()) +
              " sent=" + std::to_string(demods.samplesSent()) + "\n";
    });
    return found ? out + kOk : err("no demodulators");
}

// Every command with its arguments, as `help` lists them; a command of an instrument must be
// here to be taken at all, so the list cannot leave one out.
struct SimControlCommand {
    // `name` is what a command is found by. `arguments` and `meaning` are only text for `help`:
    // changing them does not change what is accepted, as each function checks its own words.
    const char* name;
    const char* arguments;
    const char* meaning;
    // Runs a command of an instrument; null for the rack's own (list and help).
    Answer (*run)(const Command&);
};
constexpr SimControlCommand kSimControlCommands[] = {
    {"list", "", "one line per instrument", nullptr},
    {"help", "", "this list", nullptr},
    {"plug", "<name>", "plug the instrument in", plug},
    {"unplug", "<name>", "pull it out", unplug},
    {"image", "<name> on|off", "run or clear its FPGA image", image},
    {"mute", "<name> on|off", "silence its data stream", mute},
    {"fault", "<name> counter|space|address|length", "spoil the next data packet", fault},
    {"ioctlfail", "<name> all|<code> on|off", "make driver requests fail", ioctlFail},
    {"crcfail", "<name> <count>", "the next uploads end in a checksum error", crcFail},
    {"delay", "<name> <ms>", "wait before each request of the host", delay},
    {"trace", "<name>", "what the host wrote, in order", trace},
    {"cleartrace", "<name>", "forget the trace", clearTrace},
    {"push", "<name> <address> <hex bytes>", "send these bytes for that register address", push},
    {"print", "<name> <text>", "the real-time CPU's program prints text", print},
    {"cmdfault", "<name> late|length|zero <code> [ms]",
     "spoil the next answer to device command <code>", cmdFault},
    {"dut", "<name> <network>|off", "a device under test on the impedance inputs", dut},
    {"signal", "<name> <amplitude> <frequency> <phase> [<noise>]",
     "the test signal (V peak, Hz, rad, noise V/sqrt(Hz)); a new frequency keeps the phase "
     "continuous, a new phase turns it by the difference",
     signal},
    {"auxin", "<name> <v0> <v1>", "the aux-input values the samples carry, V", auxIn},
    {"dio", "<name> <word>", "the DIO word the samples carry", dio},
    {"echofault", "<name> drop|reorder|none", "lose or hold back the next echo", echoFault},
    {"auxlevel", "<name> <input> <channel> <volts>", "the level applied to an aux input's channel",
     auxLevel},
    {"dioapply", "<name> <port> <word>", "the word applied from outside to a DIO port", dioApply},
    {"samplerate", "<name> auxins|dios <per second>", "start (0 stops) those sample streams",
     sampleRate},
    {"timestamp", "<name> <ticks>", "the timestamp counter goes on from <ticks>", timestamp},
    {"accessory", "<name> <port> [none|camp|tamp]",
     "plug or pull an amplifier; without a kind, show it", accessory},
    {"fifo", "<name>", "the demodulator sample FIFO: held, dropped and sent samples", fifo},
};

std::string listInstruments(SimRack& rack) {
    std::string out;
    for (const std::string& name : rack.names()) {
        SimDeviceServer* s = rack.find(name);
        // A name with no server behind it is left out of the list and does not end it.
        if (s == nullptr) {
            continue;
        }
        const SimInstrumentOptions& o = s->instrument().options();
        out += name + " serial=" + std::to_string(o.serial) +
               " type=" + SimDeviceTypeName(o.deviceType) +
               " plugged=" + (s->plugged() ? "1" : "0") +
               " image=" + (s->instrument().imageRunning() ? "1" : "0") + "\n";
    }
    return out + kOk;
}

std::string help() {
    std::string out;
    for (const SimControlCommand& c : kSimControlCommands) {
        std::string usage = c.name;
        if (*c.arguments != '\0') {
            usage += std::string(" ") + c.arguments;
        }
        // Pads to column 44 so that the meanings line up, but keeps at least two blanks after a
        // longer usage: "list" is filled to 44 characters, while the 55 of `signal` become 57.
        usage.resize(std::max<std::size_t>(usage.size() + 2, 44), ' ');
        out += usage + c.meaning + "\n";
    }
    return out + kOk;
}

// Returns the first entry with exactly this name, so a second entry of the same name would not be
// reached.
const SimControlCommand* findCommand(const std::string& name) {
    for (const SimControlCommand& c : kSimControlCommands) {
        if (name == c.name) {
            return &c;
        }
    }
    return nullptr;
}

}  // namespace

std::string SimControlExecute(SimRack& rack, const std::string& line) {
    const std::vector<std::string> w = words(line);
    if (w.empty()) {
        return err("empty command");
    }
    const std::string& cmd = w[0];
    // These two are answered before the table is searched, as they name no instrument and their
    // entries have a null `run` that must not be called. Further words after them are ignored.
    if (cmd == "list") {
        return listInstruments(rack);
    }
    if (cmd == "help") {
        return help();
    }
    const SimControlCommand* command = findCommand(cmd);
    // Tested before the instrument's name, so a mistyped command is reported as such even when it
    // stands alone.
    if (command == nullptr) {
        return err("unknown command " + cmd);
    }
    if (w.size() < 2) {
        return err("missing instrument name");
    }
    SimDeviceServer* server = rack.find(w[1]);
    if (server == nullptr) {
        return err("no instrument " + w[1]);
    }
    // At least two words are certain by now, so the subtraction for `args` cannot wrap around.
    const Answer answer = command->run({.line = line,
                                        .w = w,
                                        .server = *server,
                                        .sim = server->instrument(),
                                        .args = w.size() - 2});
    // An empty answer means that the words did not fit the command; the line is repeated as it was
    // typed.
    return answer ? *answer : err("bad command: " + line);
}

}  // namespace trlab
