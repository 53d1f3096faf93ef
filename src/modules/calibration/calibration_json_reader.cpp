/*
 * Turns calibration JSON into a CalibTraces set. parseCalibTraceJSON checks size, depth and syntax
 * in that order, then walks the document with callbacks: readHeader fills the header,
 * readCondition and readSteps fill one trace at a time, and storedBytes charges that trace against
 * a budget before it joins the set. numberOf throws for text that does not convert, while a
 * complex value without exactly two parts becomes NaN with a log line. Member names are compared
 * without regard to case, and unknown ones are skipped.
 */
#include "modules/calibration/calibration_json_reader.h"

#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/property_tree/stream_translator.hpp>
#include <cctype>
#include <charconv>
#include <cmath>
#include <complex>
#include <cstdio>
#include <limits>
#include <locale>
#include <optional>
#include <string_view>

#include "foundations/json_view.h"
#include "foundations/log_summary.h"
#include "foundations/qx_exception.h"

namespace trlab {
namespace {

using Complex = std::complex<double>;
using Node = JsonView;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool is(const std::string& name, const char* expected) {
    return boost::algorithm::iequals(name, expected);
}

// Refuses nesting deeper than the limit before the recursive parser sees the text.
void checkDepth(const std::vector<std::uint8_t>& bytes) {
    // A single pass without recursion, so deep nesting costs no stack here. The 16th open bracket
    // passes and the 17th throws. The kinds of brackets are not compared, and brackets left open
    // at the end are not reported by this pass.
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const std::uint8_t c : bytes) {
        if (inString) {
            // The character after a backslash is passed over, so an escaped quote does not end the
            // string; otherwise a bracket later in the same string would be counted as nesting.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > kMaxCalibJsonDepth) {
                throw CalibJsonError("JSON nested too deeply.");
            }
        } else if (c == '}' || c == ']') {
            if (--depth < 0) {
                throw CalibJsonError("JSON brackets do not match.");
            }
        }
    }
}

// The member's text converted by the property tree's stream conversion for T; null (the
// writer's form of a value without a number) reads as NaN where T is floating point. A
// number written as such takes a shortcut to the same correctly rounded value.
template <typename T>
T numberOf(const Node& node, const std::string& name) {
    const std::string text = node.data();
    if constexpr (std::is_floating_point_v<T>) {
        if (text == "null") {
            return std::numeric_limits<T>::quiet_NaN();
        }
        if (node.isNumber()) {
            T value{};
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            // The shortcut counts only when it used up the whole text; otherwise the stream
            // conversion below decides.
            if (error == std::errc() && end == text.data() + text.size()) {
                return value;
            }
        }
    }
    // Integers and numbers written as JSON strings are converted here. The text null also arrives
    // here when T is an integer type, and is refused because such a type has no NaN. Trailing
    // characters, as in 12abc, make the conversion fail too.
    boost::property_tree::stream_translator<char, std::char_traits<char>,
                                                  std::allocator<char>, T>
        translate{std::locale()};
    const auto value = translate.get_value(text);
    if (!value) {
        throw CalibJsonError("Illegal number in JSON member " + name + ": '" +
                             escapeControlCharacters(text) + "'");
    }
    return *value;
}

// Escapes on the way in, so the texts of the header are held in their XML form.
std::string textOf(const Node& node) {
    std::string text = node.data();
    escapeXml(text);
    return text;
}

// Gives a value for exactly two parts: [1, 2] becomes 1 + 2i, while [1] and [1, 2, 3] give
// nullopt. A part that is not a number throws from numberOf instead, so callers meet two kinds of
// failure.
std::optional<Complex> pairOf(const Node& node, const std::string& name) {
    std::optional<Node> parts[2];
    std::size_t count = 0;
    node.forEach([&](const std::string&, const Node& part) {
        // Parts beyond the second are counted but not kept, which stays inside the array and still
        // lets the test below notice a list that is too long.
        if (count < 2) {
            parts[count] = part;
        }
        ++count;
    });
    if (count != 2) {
        return std::nullopt;
    }
    // Read in a statement of its own because the evaluation order of function arguments is not
    // fixed; with both parts bad, the error is about the first.
    const double re = numberOf<double>(*parts[0], name);
    return Complex(re, numberOf<double>(*parts[1], name));
}

// A wrong number of parts costs this one value and a log line, and reading goes on with the next
// member.
Complex complexOf(const Node& node, const std::string& name) {
    if (auto value = pairOf(node, name)) {
        return *value;
    }
    QX_LOG_SUMMED(LogSummaryKind::ModuleFailed) << "Illegal data pair in JSON.";
    return {kNaN, kNaN};
}

void appendComplexList(const Node& node, const std::string& name, std::vector<Complex>& out) {
    node.forEach([&](const std::string&, const Node& element) {
        if (auto value = pairOf(element, name)) {
            out.push_back(*value);
        } else {
            QX_LOG_SUMMED(LogSummaryKind::ModuleFailed) << "Illegal impedance value in JSON.";
            // The placeholder keeps the following values at their index. Without it, one bad pair
            // would shift each later value to the frequency before its own.
            out.emplace_back(kNaN, kNaN);
        }
    });
}

template <typename T>
void appendNumbers(const Node& node, const std::string& name, std::vector<T>& out) {
    node.forEach([&](const std::string&, const Node& element) {
        out.push_back(numberOf<T>(element, name));
    });
}

// Case does not matter, so "sol" gives 7; a text that is not in the table gives 0.
std::uint32_t modeOf(const std::string& text) {
    static const std::pair<const char*, std::uint32_t> modes[] = {
        {"INTERNAL", 16}, {"SOL", 7}, {"OL", 6}, {"SL", 5}, {"L", 4}, {"SO", 3}, {"LLL", 8}};
    for (const auto& [name, mode] : modes) {
        if (is(text, name)) {
            return mode;
        }
    }
    return 0;
}

void readHeader(const Node& node, CalibTraces& set, const std::string& deviceName) {
    // Collecting into a fresh header gives members missing from the text their defaults instead of
    // the set's previous values. An exception part-way leaves the set's header as it was.
    CalibTraces header;
    node.forEach([&](const std::string& name, const Node& member) {
        if (is(name, "MODE")) {
            header.mode = modeOf(textOf(member));
        } else if (is(name, "VERSION")) {
            header.version = numberOf<std::uint32_t>(member, name);
        } else if (is(name, "DEVICE")) {
            header.device = textOf(member);
            // The name comes from the document, so control characters are made visible; a newline
            // in it could otherwise split the log entry.
            QX_LOG_SUMMED(LogSummaryKind::ImpedanceCalibration)
                << "Found device: " << escapeControlCharacters(header.device);
            if (header.mode == ImpedanceCalibModeInternal &&
                !boost::algorithm::iequals(header.device, deviceName)) {
                QX_THROW(QXException("Internal calibration cannot be transferred between devices."));
            }
        } else if (is(name, "TIME")) {
            header.time = textOf(member);
        } else if (is(name, "COMMENT")) {
            header.comment = textOf(member);
        } else if (is(name, "PREAMP")) {
            header.preamp = textOf(member);
        } else if (is(name, "LASTINTERNALCALIB")) {
            header.lastInternalCalibration = textOf(member);
        } else if (is(name, "START")) {
            header.start = numberOf<double>(member, name);
        } else if (is(name, "STOP")) {
            header.stop = numberOf<double>(member, name);
        } else if (is(name, "POINTS")) {
            header.points = static_cast<std::uint64_t>(numberOf<std::int64_t>(member, name));
        } else if (is(name, "COMPDELAY")) {
            // Appends where the members above overwrite: a repeated COMPDELAY makes the list
            // longer, while a repeated STOP replaces the earlier value.
            appendNumbers(member, name, header.compensationDelays);
        }
    });
    // The assignment below replaces the whole set, so its traces are moved over first. Without
    // this, a HEADER that follows TRACES would wipe the traces just read.
    header.traces = std::move(set.traces);
    set = std::move(header);
}

void readCondition(const Node& node, CalibTrace& trace) {
    // These record which of the three 2t members were present. They are evaluated after the loop
    // because the members may come in any order.
    bool short2t = false;
    bool open2t = false;
    bool load2t = false;
    node.forEach([&](const std::string& name, const Node& member) {
        if (is(name, "FLAGS")) {
            trace.flags = numberOf<std::uint32_t>(member, name);
        } else if (is(name, "VOLTAGECHANNEL")) {
            trace.voltageChannel = numberOf<std::uint32_t>(member, name);
        } else if (is(name, "CURRENTCHANNEL")) {
            trace.currentChannel = numberOf<std::uint32_t>(member, name);
        } else if (is(name, "OUTPUTCHANNEL")) {
            trace.outputChannel = numberOf<std::uint32_t>(member, name);
        } else if (is(name, "VOLTAGERANGES") || is(name, "CURRENTRANGES")) {
            auto& ranges = is(name, "VOLTAGERANGES") ? trace.voltageRanges : trace.currentRanges;
            // A member without children is taken as one number, one with children as a list of
            // numbers; both add to the same vector.
            if (member.empty()) {
                ranges.push_back(numberOf<float>(member, name));
            } else {
                appendNumbers(member, name, ranges);
            }
        } else if (is(name, "EXTVOLTAGEGAIN")) {
            trace.extVoltageGain = numberOf<float>(member, name);
        } else if (is(name, "EXTCURRENTGAIN")) {
            trace.extCurrentGain = numberOf<float>(member, name);
        } else if (is(name, "VOLTAGEOFFSET")) {
            trace.voltageOffset = numberOf<double>(member, name);
        } else if (is(name, "CURRENTOFFSET")) {
            trace.currentOffset = numberOf<double>(member, name);
        } else if (is(name, "SHORTRL")) {
            trace.shortRL = complexOf(member, name);
        } else if (is(name, "OPENRC")) {
            trace.openRC = complexOf(member, name);
        } else if (is(name, "LOADRC")) {
            trace.loadRC = complexOf(member, name);
        } else if (is(name, "SHORT2TRL")) {
            trace.short2tRL = complexOf(member, name);
            short2t = true;
        } else if (is(name, "OPEN2TRC")) {
            trace.open2tRC = complexOf(member, name);
            open2t = true;
        } else if (is(name, "LOAD2TRC")) {
            trace.load2tRC = complexOf(member, name);
            load2t = true;
        }
    });
    // The 2t values count only as a complete group. If SHORT2TRL is given but OPEN2TRC is not, the
    // SHORT2TRL value just read is overwritten by shortRL, and the other two are copied likewise,
    // so the two sources are not mixed.
    if (!(short2t && open2t && load2t)) {
        trace.short2tRL = trace.shortRL;
        trace.open2tRC = trace.openRC;
        trace.load2tRC = trace.loadRC;
    }
}

// Each of the first three steps answers to two names. The lists append, so a trace with both SHORT
// and LOAD0 ends up with both, one after the other, in step0.
void readSteps(const Node& node, CalibTrace& trace) {
    node.forEach([&](const std::string& name, const Node& member) {
        if (is(name, "FREQUENCY")) {
            appendNumbers(member, name, trace.frequencies);
        } else if (is(name, "SHORT") || is(name, "LOAD0")) {
            appendComplexList(member, name, trace.step0);
        } else if (is(name, "OPEN") || is(name, "LOAD1")) {
            appendComplexList(member, name, trace.step1);
        } else if (is(name, "LOAD") || is(name, "LOAD2")) {
            appendComplexList(member, name, trace.step2);
        } else if (is(name, "COMMONMODE")) {
            appendComplexList(member, name, trace.commonMode);
        } else if (is(name, "SHORT2PT")) {
            appendComplexList(member, name, trace.short2pt);
        } else if (is(name, "LOAD2PT")) {
            appendComplexList(member, name, trace.load2pt);
        }
    });
}

// What a trace takes in memory once stored: its ranges, its frequencies, every step padded
// to the frequency count, and the coefficients of the five interpolated steps.
std::size_t storedBytes(const CalibTrace& trace) {
    const std::size_t points = trace.frequencies.size();
    std::size_t steps = 0;
    for (const auto* step : {&trace.step0, &trace.step1, &trace.step2, &trace.commonMode,
                             &trace.short2pt, &trace.load2pt}) {
        // A short step is charged at its padded length and a long one at its own: with 10
        // frequencies, a step of 4 values counts as 10 and one of 12 as 12.
        steps += std::max(step->size(), points);
    }
    // Each interpolated step is charged three complex coefficients per frequency. With 16-byte
    // complex values, one frequency without step values costs 8 + 15 * 16 = 248 bytes, plus 6 * 16
    // = 96 for the padded steps: 344 on top of the CalibTrace itself.
    return sizeof(CalibTrace) +
           (trace.voltageRanges.size() + trace.currentRanges.size()) * sizeof(float) +
           points * (sizeof(double) + 5 * 3 * sizeof(Complex)) + steps * sizeof(Complex);
}

}  // namespace

void escapeXml(std::string& text) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    std::string out;
    out.reserve(text.size());
    // Builds a new string, since a replacement is longer than the character it stands for.
    // Escaping a less-than sign twice gives the same result as once: the ampersand written the
    // first time is followed by lt, so the second pass leaves it alone.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else if (c != '&') {
            out += c;
        } else {
            const std::string_view rest = std::string_view(text).substr(i + 1);
            bool entity = rest.starts_with("gt") || rest.starts_with("lt") || rest.starts_with("amp");
            if (!entity && rest.starts_with("#x")) {
                std::size_t k = 2;
                while (k < rest.size() && hex(rest[k])) {
                    ++k;
                }
                entity = k > 2 && k < rest.size() && rest[k] == ';' && rest[k - 1] != '0';
            } else if (!entity && rest.starts_with("#")) {
                for (std::size_t k = 1; k < rest.size() && digit(rest[k]) && !entity; ++k) {
                    entity = rest[k] != '0';
                }
            }
            out += entity ? "&" : "&amp;";
        }
    }
    text = std::move(out);
}

std::string escapeControlCharacters(const std::string& text) {
    std::string out;
    for (const char ch : text) {
        // Without the cast, bytes from 0x80 up could be negative and fall under the test for
        // control characters; with it, UTF-8 text passes through unchanged.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7f) {
            // Holds a backslash, an x, two hex digits and the terminator, five bytes in all: byte
            // 0x1b is shown as \x1b.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += ch;
        }
    }
    return out;
}

void parseCalibTraceJSON(CalibTraces& set, const std::vector<std::uint8_t>& bytes,
                         const std::string& deviceName) {
    if (bytes.empty()) {
        return;
    }
    // Comes before the passes over the text, so an oversized document costs no more than this
    // comparison.
    if (bytes.size() > kMaxCalibJsonBytes) {
        throw CalibJsonError("JSON document too large.");
    }
    checkDepth(bytes);
    // The text is checked whole before anything is taken from it, then read in place: no
    // tree of the document is built, so reading costs no more than the set it fills.
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The view reads from bytes, which must stay unchanged until the walk below is over. The
    // lambda lets root be initialised in one go while a syntax error is rethrown as the error type
    // callers expect.
    Node root = [&] {
        try {
            return JsonView::check(text, kMaxCalibJsonDepth);
        } catch (const JsonSyntaxError& e) {
            throw CalibJsonError(e.what());
        }
    }();
    // Cleared only now, so a document refused for its size, nesting or syntax leaves the old
    // traces in place.
    set.traces.clear();
    // Few bytes of text can stand for many bytes of stored trace (a bare frequency point
    // is padded with six steps and gets interpolation coefficients): the stored size is
    // bounded by the text's before a trace is stored.
    const std::size_t budget =
        kCalibJsonMemoryPerTextByte * bytes.size() + kCalibJsonMemoryAllowance;
    // Adds up over the whole document, so many small traces meet the same limit as one large
    // trace. For 1000 bytes of text the budget is 16 * 1000 + 1048576 = 1064576 bytes.
    std::size_t stored = 0;
    root.forEach([&](const std::string& name, const Node& member) {
        if (is(name, "HEADER")) {
            readHeader(member, set, deviceName);
        } else if (is(name, "TRACES")) {
            member.forEach([&](const std::string&, const Node& element) {
                // Built anew for each element, so nothing carries over from the trace before.
                // CONDITION and TRACE fill different fields and may come in either order.
                CalibTrace trace;
                element.forEach([&](const std::string& part, const Node& value) {
                    if (is(part, "CONDITION")) {
                        readCondition(value, trace);
                    } else if (is(part, "TRACE")) {
                        readSteps(value, trace);
                    }
                });
                // Charged once the trace has been read completely, because the padding depends on
                // the final number of frequencies, which may follow the steps in the text.
                stored += storedBytes(trace);
                if (stored > budget) {
                    throw CalibJsonError(
                        "Calibration traces too large for their text: they would take more "
                        "than " + std::to_string(budget) + " bytes in memory for " +
                        std::to_string(bytes.size()) + " bytes of JSON.");
                }
                // Traces added before a later one fails stay in the set; the exception does not
                // undo them.
                set.addTrace(std::move(trace));
            });
        }
    });
}

}  // namespace trlab
