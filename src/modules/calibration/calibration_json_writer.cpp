/*
 * Builds the JSON text of a calibration set in memory, line by line, and hands it over as bytes.
 * Small helpers turn one value at a time into JSON text: numbers, complex pairs, lists and escaped
 * strings. A JsonLines object collects these texts and keeps the indentation, so its open and
 * close calls have to pair up. The header is written first, then writeTrace adds one object per
 * trace. Commas are decided by the caller, which tells each member or closing bracket whether
 * something follows.
 */
#include "modules/calibration/calibration_json_writer.h"

#include <cmath>
#include <complex>
#include <cstdio>
#include <string>

namespace trlab {
namespace {

using Complex = std::complex<double>;

// Eight significant digits also hide the noise of widened floats: 0.1f becomes 0.10000000149 as a
// double and prints as "0.1". The longest result, such as "-1.2345678e-308", is far shorter than
// the 32 bytes.
std::string number(double value) {
    if (!std::isfinite(value)) {
        return "null";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.8g", value);
    return text;
}

std::string complexValue(const Complex& value) {
    return "[" + number(value.real()) + ", " + number(value.imag()) + "]";
}

// Integers and floats are widened to double first, so that one format serves both. The values 1
// and 2.5 give "[1 ,2.5]", with the space before the comma, unlike the ", " inside a complex pair;
// an empty vector gives "[]".
template <typename T>
std::string numberList(const std::vector<T>& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        text += (i == 0 ? "" : " ,") + number(static_cast<double>(values[i]));
    }
    return text + "]";
}

std::string complexList(const std::vector<Complex>& values) {
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        text += (i == 0 ? "" : " ,") + complexValue(values[i]);
    }
    return text + "]";
}

// Returns the value in double quotes with the escapes JSON requires. Bytes from 0x20 up, including
// the parts of UTF-8 sequences, are copied as they are.
std::string quoted(const std::string& value) {
    std::string text = "\"";
    for (const char ch : value) {
        // A plain char may be signed; a byte such as 0xC3 would then be negative, pass the test
        // for c < 0x20 and be escaped as a control character.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                text += "\\\"";
                break;
            case '\\':
                text += "\\\\";
                break;
            case '\b':
                text += "\\b";
                break;
            case '\f':
                text += "\\f";
                break;
            case '\n':
                text += "\\n";
                break;
            case '\r':
                text += "\\r";
                break;
            case '\t':
                text += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    text += escaped;
                } else {
                    text += ch;
                }
        }
    }
    return text + "\"";
}

// Tests the real part because the no-data marker is (NaN, 0). A NaN imaginary part or an infinity
// does not drop the vector; number turns it into null. An empty vector counts as complete and is
// written as "[]".
bool complete(const std::vector<Complex>& steps) {
    for (const Complex& value : steps) {
        if (std::isnan(value.real())) {
            return false;
        }
    }
    return true;
}

// The document's lines with their indentation.
class JsonLines {
  public:
    void line(const std::string& text) {
        text_.append(static_cast<std::size_t>(indent_), ' ');
        text_ += text;
        text_ += '\n';
    }
    // Name and bracket go on separate lines, the bracket at the same indentation as the name; the
    // contents follow two spaces further in.
    void openNamed(const std::string& name, const char* bracket) {
        line("\"" + name + "\":");
        openUnnamed(bracket);
    }
    void openUnnamed(const char* bracket) {
        line(bracket);
        indent_ += 2;
    }
    void close(const char* bracket, const char* separator) {
        // The indentation goes back before the bracket is written, so that it lines up with its
        // opening bracket.
        indent_ -= 2;
        line(std::string(bracket) + separator);
    }
    void member(const std::string& name, const std::string& value, bool last) {
        line("\"" + name + "\": " + value + (last ? "" : ","));
    }
    std::string& text() { return text_; }

  private:
    std::string text_;
    int indent_ = 0;
};

// Writes one element of the TRACES array: the CONDITION object with the scalar settings, then the
// TRACE object with the frequencies and the step vectors that have data. The set is needed for its
// mode, which decides the step names.
void writeTrace(JsonLines& json, const CalibTraces& set, const CalibTrace& trace, bool last) {
    json.openUnnamed("{");
    json.openNamed("CONDITION", "{");
    json.member("FLAGS", std::to_string(trace.flags), false);
    json.member("VOLTAGECHANNEL", std::to_string(trace.voltageChannel), false);
    json.member("VOLTAGERANGES", numberList(trace.voltageRanges), false);
    json.member("CURRENTCHANNEL", std::to_string(trace.currentChannel), false);
    json.member("CURRENTRANGES", numberList(trace.currentRanges), false);
    json.member("OUTPUTCHANNEL", std::to_string(trace.outputChannel), false);
    json.member("EXTVOLTAGEGAIN", number(trace.extVoltageGain), false);
    json.member("EXTCURRENTGAIN", number(trace.extCurrentGain), false);
    json.member("VOLTAGEOFFSET", number(trace.voltageOffset), false);
    json.member("CURRENTOFFSET", number(trace.currentOffset), false);
    json.member("SHORTRL", complexValue(trace.shortRL), false);
    json.member("OPENRC", complexValue(trace.openRC), false);
    json.member("LOADRC", complexValue(trace.loadRC), false);
    json.member("SHORT2TRL", complexValue(trace.short2tRL), false);
    json.member("OPEN2TRC", complexValue(trace.open2tRC), false);
    json.member("LOAD2TRC", complexValue(trace.load2tRC), true);
    json.close("}", ",");

    struct Step {
        std::uint64_t index;
        const std::vector<Complex>* values;
    };
    // This is the order in the document. The index is the step number that impedanceStep2String
    // translates, so in LLL mode the first three become LOAD2, LOAD1 and LOAD0, otherwise LOAD,
    // OPEN and SHORT.
    const Step order[] = {{2, &trace.step2},      {1, &trace.step1},    {0, &trace.step0},
                          {8, &trace.commonMode}, {9, &trace.short2pt}, {10, &trace.load2pt}};
    // The vectors to write are gathered first, because the last member must have no comma and a
    // vector at the end may be left out. The pointers refer to the local array above and end with
    // it.
    std::vector<const Step*> written;
    for (const Step& step : order) {
        if (complete(*step.values)) {
            written.push_back(&step);
        }
    }
    json.openNamed("TRACE", "{");
    // With no complete step vector, FREQUENCY is itself the last member.
    json.member("FREQUENCY", numberList(trace.frequencies), written.empty());
    for (std::size_t i = 0; i < written.size(); ++i) {
        json.member(impedanceStep2String(set.mode, written[i]->index),
                    complexList(*written[i]->values), i + 1 == written.size());
    }
    json.close("}", "");
    json.close("}", last ? "" : ",");
}

}  // namespace

// The text is finished before out is touched, so an exception from the mode or step names leaves
// out as it was.
void writeCalibTraceJSON(const CalibTraces& set, std::vector<std::uint8_t>& out) {
    JsonLines json;
    json.openUnnamed("{");
    json.openNamed("HEADER", "{");
    // A set without traces gets an empty HEADER object and an empty TRACES array; its mode is then
    // not looked at and cannot throw.
    if (!set.traces.empty()) {
        json.member("MODE", quoted(impedanceCalibrationModeToString(set.mode)), false);
        json.member("VERSION", std::to_string(set.version), false);
        json.member("TIME", quoted(set.time), false);
        json.member("DEVICE", quoted(set.device), false);
        json.member("COMMENT", quoted(set.comment), false);
        json.member("PREAMP", quoted(set.preamp), false);
        json.member("LASTINTERNALCALIB", quoted(set.lastInternalCalibration), false);
        json.member("START", number(set.start), false);
        json.member("STOP", number(set.stop), false);
        json.member("POINTS", std::to_string(static_cast<std::int64_t>(set.points)), false);
        json.member("COMPDELAY", numberList(set.compensationDelays), true);
    }
    json.close("}", ",");
    json.openNamed("TRACES", "[");
    for (std::size_t i = 0; i < set.traces.size(); ++i) {
        writeTrace(json, set, set.traces[i], i + 1 == set.traces.size());
    }
    json.close("]", "");
    json.close("}", "");
    const std::string& text = json.text();
    out.assign(text.begin(), text.end());
}

}  // namespace trlab
