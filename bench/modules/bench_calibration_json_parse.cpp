// Memory and time of reading a client's calibration JSON of about the largest size the
// server takes (what one answer can carry). Reports the peak of heap memory in use while
// reading, as a multiple of the text's size ("peak_per_text_byte"), for a realistic set
// (traces with all six steps at 8 significant digits) and for a text of bare numbers (the
// densest a text can be). The property-tree reading that the reader replaced is measured on
// the same texts as the baseline.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "device/state/value_reply.h"
#include "foundations/logging.h"
#include "modules/calibration/calibration_json_reader.h"

namespace {

std::atomic<std::size_t> inUse{0};
std::atomic<std::size_t> peak{0};

void note(void* p) {
    const std::size_t now = inUse += malloc_usable_size(p);
    std::size_t seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
}

}  // namespace

void* operator new(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    note(p);
    return p;
}
void operator delete(void* p) noexcept {
    if (p != nullptr) {
        inUse -= malloc_usable_size(p);
        std::free(p);
    }
}
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.8g", v);
    return text;
}

// Traces of 200 points with every step, until the text nearly reaches the limit.
Bytes realisticDocument(std::size_t limit) {
    std::string doc = R"({"HEADER": {"MODE": "SOL", "DEVICE": "DEV1"}, "TRACES": [)";
    std::string trace;
    for (int t = 0;; ++t) {
        trace = std::string(t == 0 ? "" : ",") +
                R"({"CONDITION": {"VOLTAGERANGES": [1], "CURRENTRANGES": [0.001]}, "TRACE": {)";
        std::string freq = "\"FREQUENCY\": [";
        std::string steps[6];
        for (int p = 0; p < 200; ++p) {
            const char* sep = p == 0 ? "" : " ,";
            freq += sep + number(1000.0 + p * 123.456789);
            for (int s = 0; s < 6; ++s) {
                steps[s] += std::string(sep) + "[" + number(100.12345 + p * 0.0012345 + s) +
                            ", " + number(-1.2345678e-6 * (p + 1)) + "]";
            }
        }
        trace += freq + "]";
        const char* names[6] = {"LOAD", "OPEN", "SHORT", "COMMONMODE", "SHORT2PT", "LOAD2PT"};
        for (int s = 0; s < 6; ++s) {
            trace += std::string(", \"") + names[s] + "\": [" + steps[s] + "]";
        }
        trace += "}}";
        if (doc.size() + trace.size() + 2 > limit) {
            break;
        }
        doc += trace;
    }
    doc += "]}";
    return Bytes(doc.begin(), doc.end());
}

// One trace of points written as tersely as JSON allows: with all six steps ("[0,0]"),
// the densest text that is taken, or bare frequencies, which are refused.
Bytes denseDocument(std::size_t limit, bool withSteps) {
    const char* names[6] = {"SHORT", "OPEN", "LOAD", "COMMONMODE", "SHORT2PT", "LOAD2PT"};
    const std::size_t pointBytes = withSteps ? 38 : 2;
    const std::size_t points = (limit - 200) / pointBytes;
    std::string freq = "1";
    std::string step = "[0,0]";
    for (std::size_t p = 1; p < points; ++p) {
        freq += ",1";
        step += ",[0,0]";
    }
    std::string doc = R"({"TRACES": [{"CONDITION": {"VOLTAGERANGES": [1], "CURRENTRANGES": [1]},)"
                      R"( "TRACE": {"FREQUENCY": [)" + freq + "]";
    for (int s = 0; withSteps && s < 6; ++s) {
        doc += std::string(", \"") + names[s] + "\": [" + step + "]";
    }
    doc += "}}]}";
    return Bytes(doc.begin(), doc.end());
}

// 0: realistic, 1: tersest text with every step, 2: bare frequency points.
Bytes documentOf(int kind) {
    const std::size_t limit = trlab::kLargestByteArrayReply;
    return kind == 0 ? realisticDocument(limit) : denseDocument(limit, kind == 1);
}

void report(benchmark::State& state, const Bytes& doc, std::size_t before) {
    state.counters["text_bytes"] = static_cast<double>(doc.size());
    state.counters["peak_per_text_byte"] =
        static_cast<double>(peak.load() - before) / static_cast<double>(doc.size());
}

void BM_CalibrationJsonRead(benchmark::State& state) {
    const Bytes doc = documentOf(static_cast<int>(state.range(0)));
    trlab::logging::setLogLevel(trlab::logging::fatal);
    std::size_t before = 0;
    for (auto _ : state) {
        trlab::CalibTraces set;
        before = inUse.load();
        peak = before;
        try {
            trlab::parseCalibTraceJSON(set, doc, "DEV1");
        } catch (const trlab::CalibJsonError&) {
            state.counters["refused"] = 1;  // bare points: refused once they outgrow the text
        }
        benchmark::DoNotOptimize(set.traces.data());
    }
    report(state, doc, before);
}
BENCHMARK(BM_CalibrationJsonRead)->ArgName("doc")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// Baseline: the same text read into a property tree, as the reader did before.
void BM_PropertyTreeRead(benchmark::State& state) {
    const Bytes doc = documentOf(static_cast<int>(state.range(0)));
    std::size_t before = 0;
    for (auto _ : state) {
        before = inUse.load();
        peak = before;
        boost::property_tree::ptree root;
        std::istringstream stream(std::string(doc.begin(), doc.end()));
        boost::property_tree::read_json(stream, root);
        benchmark::DoNotOptimize(root.size());
    }
    report(state, doc, before);
}
BENCHMARK(BM_PropertyTreeRead)->ArgName("doc")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
