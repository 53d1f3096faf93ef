/*
 * Checks how JSON text from a client becomes a calibration set. Small helpers turn strings into
 * bytes, parse them and write a set back as text, so that most checks can be stated as text in and
 * values out. The tests cover the round trip through JSON and the binary blob, the tolerated
 * variations, the rule that ties internal data to its device, the errors for bad documents and the
 * bound on stored data. Malformed or oversized input ends in CalibJsonError, whereas internal data
 * for another device ends in a QXException with its own message.
 */
#include "modules/calibration/calibration_json_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "foundations/qx_exception.h"
#include "modules/calibration/calibration_blob.h"
#include "modules/calibration/calibration_json_writer.h"
#include "modules/module_log.h"

namespace trlab {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Text is a handy form for comparing whole sets: missing values are written as null and compare
// equal, while NaN fields never equal each other.
std::string jsonOf(const CalibTraces& set) {
    Bytes out;
    writeCalibTraceJSON(set, out);
    return std::string(out.begin(), out.end());
}

// Starts from a fresh set each time. Tests that care about what was in the set before call the
// parser directly instead.
CalibTraces parsed(const std::string& text, const std::string& device = "DEV12") {
    CalibTraces set;
    parseCalibTraceJSON(set, bytesOf(text), device);
    return set;
}

// A minimal trace that the parser keeps: one range of each kind, and two SHORT points matching the
// two frequencies. Tests paste it into larger documents.
const char* const kTrace =
    R"({"CONDITION": {"VOLTAGERANGES": [1], "CURRENTRANGES": [0.1]},
        "TRACE": {"FREQUENCY": [10, 20], "SHORT": [[1, 2], [3, 4]]}})";

TEST(CalibrationJsonReader, RoundTripsThroughJsonAndBlob) {
    testing::ModuleLog log;
    CalibTraces set;
    set.mode = 7;
    set.version = 2;
    set.device = "DEV12";
    set.comment = "fixture A";
    set.compensationDelays = {1e-9};
    CalibTrace trace;
    trace.flags = 3;
    trace.voltageRanges = {0.1f, 1.0f};
    trace.currentRanges = {1e-3f};
    trace.extCurrentGain = std::numeric_limits<float>::infinity();  // written as null
    trace.shortRL = {0.5, -2e-6};
    trace.short2tRL = {1, 1};
    trace.frequencies = {1000.0, 2000.0, 4000.0};
    trace.step0 = {{1, 0}, {2, 0.5}, {3, 1}};
    // step1 is left out on purpose, so the round trip also covers a step that holds only padding.
    trace.step2 = {{1, 1}, {1, 2}, {1, 3}};
    set.addTrace(trace);

    const std::string first = jsonOf(set);
    const CalibTraces fromJson = parsed(first);
    ASSERT_EQ(fromJson.traces.size(), 1u);
    // Infinity has no JSON form, so it is written as null and comes back as NaN. Written again, it
    // is null once more, which is why the texts still agree.
    EXPECT_TRUE(std::isnan(fromJson.traces[0].extCurrentGain));
    EXPECT_EQ(fromJson.traces[0].short2tRL, std::complex<double>(1, 1));
    EXPECT_EQ(jsonOf(fromJson), first);

    Bytes blob;
    // The same set now takes the binary route; equal text at the end shows that the blob loses
    // nothing the JSON can express.
    writeCalibTraceBlob(fromJson, blob);
    CalibTraces fromBlob;
    parseCalibTraceBlob(fromBlob, blob);
    EXPECT_EQ(jsonOf(fromBlob), first);
}

TEST(CalibrationJsonReader, ToleratesCaseOrderAndShortForms) {
    testing::ModuleLog log;
    // Keys come in lower and mixed case, the traces precede the header, and an unknown member
    // holds a nested object; none of this may disturb the result.
    CalibTraces set = parsed(std::string(R"({"traces": [)") + kTrace + R"(],
        "header": {"mode": "sol", "Comment": "a<b & c &amp; &#x1f; &#x10; &#0;",
                   "points": 7, "unknown": {"x": 1}}})");
    EXPECT_EQ(set.mode, 7u);
    // The stated 7 is kept although the trace has only two frequencies.
    EXPECT_EQ(set.points, 7u);
    // Markup characters in the comment are escaped once. "<" and a bare "&" are replaced, "&amp;"
    // and "&#x1f;" count as escaped already and stay, but the "&" of "&#x10;" and "&#0;" is
    // escaped like a bare one.
    EXPECT_EQ(set.comment, "a&lt;b &amp; c &amp; &#x1f; &amp;#x10; &amp;#0;");
    ASSERT_EQ(set.traces.size(), 1u);
    EXPECT_EQ(set.traces[0].step0[1], std::complex<double>(3, 4));

    // A single number stands for a list of one range, and the unknown mode text gives mode 0.
    // OPENRC and the LOAD point have three numbers where two are needed.
    set = parsed(R"({"HEADER": {"MODE": "xyz"}, "TRACES": [{"CONDITION": {"VOLTAGERANGES": 1,
        "CURRENTRANGES": 2, "SHORTRL": [1, 2], "SHORT2TRL": [9, 9], "OPENRC": [1, 2, 3]},
        "TRACE": {"FREQUENCY": [5], "LOAD": [[1, 2, 3]]}}]})");
    EXPECT_EQ(set.mode, 0u);
    ASSERT_EQ(set.traces.size(), 1u);
    const CalibTrace& t = set.traces[0];
    EXPECT_EQ(t.voltageRanges, std::vector<float>{1.0f});
    // SHORT2TRL is given without its two companions, so 9, 9 is not used and the value equals
    // SHORTRL.
    EXPECT_EQ(t.short2tRL, std::complex<double>(1, 2)) << "one two-terminal value alone is dropped";
    // Values of the wrong length become NaN and are logged; they do not reject the trace or the
    // document.
    EXPECT_TRUE(std::isnan(t.openRC.real()));
    EXPECT_TRUE(std::isnan(t.step2[0].imag()));
    EXPECT_EQ(log.texts(logging::error),
              (std::vector<std::string>{"Illegal data pair in JSON.", "Illegal impedance value in JSON."}));

    // Without HEADER the header stays as it was.
    CalibTraces kept;
    kept.comment = "kept";
    parseCalibTraceJSON(kept, bytesOf(std::string(R"({"TRACES": [)") + kTrace + "]}"), "DEV1");
    EXPECT_EQ(kept.comment, "kept");
    EXPECT_EQ(kept.traces.size(), 1u);
}

TEST(CalibrationJsonReader, InternalDataOnlyForItsOwnDevice) {
    testing::ModuleLog log;
    const std::string doc = R"({"HEADER": {"MODE": "INTERNAL", "DEVICE": "dev12"}})";
    // The device comparison ignores case, yet the name is stored as the client wrote it.
    EXPECT_EQ(parsed(doc, "DEV12").device, "dev12");
    try {
        parsed(doc, "DEV13");
        ADD_FAILURE();
    } catch (const QXException& e) {
        EXPECT_STREQ(e.what(), "Internal calibration cannot be transferred between devices.");
    }
    // Only a MODE of "INTERNAL" read before DEVICE ties the document to its instrument (as
    // the client documentation says): other modes, or DEVICE first, name any instrument.
    EXPECT_NO_THROW(parsed(R"({"HEADER": {"DEVICE": "dev12", "MODE": "INTERNAL"}})", "DEV13"));
    EXPECT_NO_THROW(parsed(R"({"HEADER": {"MODE": "SOL", "DEVICE": "dev12"}})", "DEV13"));
    // The client's text reaches the log with its control characters shown, not acted on.
    parsed(R"({"HEADER": {"DEVICE": "x\nFAKE LINE\u001b[2J"}})");
    // The newline and the escape character appear as visible text, so the client cannot start a
    // new log line or send a terminal sequence.
    EXPECT_EQ(log.texts(logging::status).back(), "Found device: x\\nFAKE LINE\\x1b[2J");
}

TEST(CalibrationJsonReader, BadDocumentsGiveOnlyTheReadError) {
    testing::ModuleLog log;
    // A hundred nested arrays test the depth limit; the last case reverses the order, so the text
    // closes brackets it never opened.
    const std::string deep = std::string(100, '[') + std::string(100, ']');
    // Among the cases are a cut-off document, an empty range list, text or lists where a number
    // belongs, and 1e999, which exceeds the range of a double.
    const std::string cases[] = {
        R"({"HEADER": )",
        R"({"TRACES": [{"CONDITION": {"VOLTAGERANGES": []}}]})",
        R"({"TRACES": [{"CONDITION": {"FLAGS": "x"}}]})",
        R"({"HEADER": {"START": "1e999"}})",
        R"({"HEADER": {"POINTS": [1, 2]}})",
        R"({"TRACES": [{"TRACE": {"FREQUENCY": [[1]]}}]})",
        R"({"TRACES": [{"TRACE": {"SHORT": [["a", 1]]}}]})",
        "{\"HEADER\": " + deep + "}",
        std::string(100, ']') + std::string(100, '['),
    };
    for (const std::string& doc : cases) {
        SCOPED_TRACE(doc);
        CalibTraces set;
        EXPECT_THROW(parseCalibTraceJSON(set, bytesOf(doc), "DEV1"), CalibJsonError);
    }
    CalibTraces set;
    // One byte above the size cap. Blanks alone would be cheap to skip, so it is the length that
    // counts here.
    Bytes huge(kMaxCalibJsonBytes + 1, ' ');
    EXPECT_THROW(parseCalibTraceJSON(set, huge, "DEV1"), CalibJsonError);
    set.comment = "unchanged";
    // Empty input is no error: the call returns and leaves the set as it was.
    parseCalibTraceJSON(set, {}, "DEV1");
    EXPECT_EQ(set.comment, "unchanged");
}

// The stored traces are bounded by the text: bare frequency points (two bytes of text, some
// 350 bytes stored with their padded steps and coefficients) are refused before they are
// stored, while points with their step values, written as tersely as JSON allows, are taken.
TEST(CalibrationJsonReader, StoredTracesAreBoundedByTheText) {
    testing::ModuleLog log;
    // Builds a document without any blanks. Each step array gets as many points as the frequency
    // list, so size is the only thing that varies.
    auto document = [](int points, bool withSteps) {
        std::string freq;
        std::string step;
        for (int p = 0; p < points; ++p) {
            freq += p == 0 ? "1" : ",1";
            step += p == 0 ? "[0,0]" : ",[0,0]";
        }
        std::string doc = R"({"TRACES":[{"CONDITION":{"VOLTAGERANGES":[1],"CURRENTRANGES":[1]},)"
                          R"("TRACE":{"FREQUENCY":[)" + freq + "]";
        if (withSteps) {
            for (const char* name : {"SHORT", "OPEN", "LOAD", "COMMONMODE", "SHORT2PT", "LOAD2PT"}) {
                doc += std::string(",\"") + name + "\":[" + step + "]";
            }
        }
        return doc + "}}]}";
    };
    CalibTraces set;
    try {
        // Some 200 kB of text would grow to about 35 MB of stored points at 350 bytes each.
        parseCalibTraceJSON(set, bytesOf(document(100000, false)), "DEV1");
        ADD_FAILURE();
    } catch (const CalibJsonError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Calibration traces too large for their text", 0), 0u)
            << e.what();
    }
    // The refusal comes before anything is added, so the set can be used again below.
    EXPECT_TRUE(set.traces.empty());

    // Here a point takes 2 bytes of frequency and 6 bytes in each of six steps, 38 in total, or
    // about 1.1 MB for 30000 points. That is enough text to justify what is stored.
    const std::string full = document(30000, true);
    parseCalibTraceJSON(set, bytesOf(full), "DEV1");
    ASSERT_EQ(set.traces.size(), 1u);
    EXPECT_EQ(set.traces[0].step2.size(), 30000u);
}

}  // namespace
}  // namespace trlab
