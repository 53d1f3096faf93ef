/*
 * Pins down the text that the JSON writer produces for a calibration set, character by character
 * where layout matters. Sets are filled by hand, completed by addTrace and turned into a string by
 * one helper. The expected texts fix the member order, indentation, number format, the handling of
 * missing data and the commas between traces. Because clients may depend on this text, a changed
 * expectation here means a changed output format.
 */
#include "modules/calibration/calibration_json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "foundations/qx_exception.h"
#include "modules/module_log.h"

namespace trlab {
namespace {

using Complex = std::complex<double>;

// The buffer starts with an 'x' to show that the writer replaces earlier content; if it appended,
// each exact comparison would fail on the first character.
std::string json(const CalibTraces& set) {
    std::vector<std::uint8_t> out{'x'};
    writeCalibTraceJSON(set, out);
    return std::string(out.begin(), out.end());
}

// Without traces no header member is written at all, not even the comment set here, but both
// sections remain as an empty object and an empty list.
TEST(CalibrationJsonWriter, SetWithoutTracesHasAnEmptyHeader) {
    CalibTraces set;
    set.comment = "not written without traces";
    EXPECT_EQ(json(set),
              "{\n"
              "  \"HEADER\":\n"
              "  {\n"
              "  },\n"
              "  \"TRACES\":\n"
              "  [\n"
              "  ]\n"
              "}\n");
}

TEST(CalibrationJsonWriter, ExactTextOfASmallSet) {
    testing::ModuleLog log;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    CalibTraces set;
    set.mode = 8;  // LLL: the first three steps are named LOAD0..LOAD2
    set.device = "DEV2003";
    // A quote, a newline and a backslash, each of which needs an escape in a JSON string.
    set.comment = "say \"hi\"\n\\";
    set.compensationDelays = {1e-9, 2.5e-10};
    CalibTrace trace;
    // 0.1f is really about 0.1000000015. The writer gives eight significant digits, so the text
    // shows 0.1.
    trace.voltageRanges = {0.1f, 1.0f};
    trace.currentRanges = {1e-3f};
    // JSON has no infinity; the writer puts null for it.
    trace.extCurrentGain = std::numeric_limits<float>::infinity();
    trace.shortRL = {0.5, -2e-6};
    trace.frequencies = {1000.0, 10000.0};
    trace.step0 = {{1, 0}, {2, 0.5}};
    // One NaN real part at the second point drops the whole step, so no LOAD1 appears in the
    // expected text.
    trace.step1 = {{1, 0}, {nan, 0}};  // a point without data: the step is left out
    // Shows the rounding to eight digits, 3.1415927, and the exponent form 1e+20. This step is
    // also written ahead of step0, so LOAD2 precedes LOAD0.
    trace.step2 = {{3.14159265358979, 1e20}, {-1, 0}};
    trace.commonMode = {{0, 0}, {0, 0}};
    trace.short2pt = {{1, nan}, {1, 1}};  // only a NaN real part marks missing data
    set.addTrace(trace);  // pads the two-terminal load step with missing data

    // The separators differ by level: list elements are parted by " ,", the two halves of a
    // complex pair by ", ". The padded two-terminal load step has no line, just as LOAD1 has none.
    EXPECT_EQ(json(set),
              "{\n"
              "  \"HEADER\":\n"
              "  {\n"
              "    \"MODE\": \"LLL\",\n"
              "    \"VERSION\": 1,\n"
              "    \"TIME\": \"\",\n"
              "    \"DEVICE\": \"DEV2003\",\n"
              "    \"COMMENT\": \"say \\\"hi\\\"\\n\\\\\",\n"
              "    \"PREAMP\": \"\",\n"
              "    \"LASTINTERNALCALIB\": \"\",\n"
              "    \"START\": 1000,\n"
              "    \"STOP\": 10000,\n"
              "    \"POINTS\": 2,\n"
              "    \"COMPDELAY\": [1e-09 ,2.5e-10]\n"
              "  },\n"
              "  \"TRACES\":\n"
              "  [\n"
              "    {\n"
              "      \"CONDITION\":\n"
              "      {\n"
              "        \"FLAGS\": 0,\n"
              "        \"VOLTAGECHANNEL\": 0,\n"
              "        \"VOLTAGERANGES\": [0.1 ,1],\n"
              "        \"CURRENTCHANNEL\": 0,\n"
              "        \"CURRENTRANGES\": [0.001],\n"
              "        \"OUTPUTCHANNEL\": 0,\n"
              "        \"EXTVOLTAGEGAIN\": 1,\n"
              "        \"EXTCURRENTGAIN\": null,\n"
              "        \"VOLTAGEOFFSET\": 0,\n"
              "        \"CURRENTOFFSET\": 0,\n"
              "        \"SHORTRL\": [0.5, -2e-06],\n"
              "        \"OPENRC\": [0, 0],\n"
              "        \"LOADRC\": [0, 0],\n"
              "        \"SHORT2TRL\": [0, 0],\n"
              "        \"OPEN2TRC\": [0, 0],\n"
              "        \"LOAD2TRC\": [0, 0]\n"
              "      },\n"
              "      \"TRACE\":\n"
              "      {\n"
              "        \"FREQUENCY\": [1000 ,10000],\n"
              "        \"LOAD2\": [[3.1415927, 1e+20] ,[-1, 0]],\n"
              "        \"LOAD0\": [[1, 0] ,[2, 0.5]],\n"
              "        \"COMMONMODE\": [[0, 0] ,[0, 0]],\n"
              "        \"SHORT2PT\": [[1, null] ,[1, 1]]\n"
              "      }\n"
              "    }\n"
              "  ]\n"
              "}\n");
}

TEST(CalibrationJsonWriter, TracesAreSeparatedAndATraceWithoutStepsEndsAtFrequency) {
    testing::ModuleLog log;
    CalibTraces set;
    set.mode = 7;
    CalibTrace trace;
    trace.voltageRanges = {1.0f};
    trace.currentRanges = {1.0f};
    trace.frequencies = {5.0};
    // Only the frequency is given, so no step has data and FREQUENCY must be the last member,
    // without a comma after it.
    set.addTrace(trace);  // every step padded with missing data
    // The same trace again: the set keeps both, which gives the text a place where two traces
    // meet.
    set.addTrace(trace);
    const std::string text = json(set);
    // Between traces the closing brace carries a comma; the next check shows that the last one
    // does not.
    EXPECT_NE(text.find("        \"FREQUENCY\": [5]\n      }\n    },\n    {\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("      }\n    }\n  ]\n}\n"), std::string::npos) << text;

    // Mode 9 has no name, and a header without a valid mode is refused with an exception rather
    // than written.
    set.mode = 9;
    EXPECT_THROW(json(set), QXException);
}

}  // namespace
}  // namespace trlab
