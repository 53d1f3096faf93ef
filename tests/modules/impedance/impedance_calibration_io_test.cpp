#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "device/state/value_reply.h"
#include "modules/calibration/calibration_blob.h"
#include "modules/calibration/calibration_files.h"
#include "modules/calibration/calibration_json_writer.h"
#include "modules/impedance/impedance_features.h"
#include "modules/impedance/server_module_impedance.h"
#include "modules/module_log.h"
#include "modules/module_param_ids.h"
#include "modules/recording_node_wrapper.h"
#include "support/private_home.h"

namespace trlab {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Complex = std::complex<double>;
using CalibWrite = ServerModuleImpedance::CalibWrite;

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}
std::string textOf(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// A short-load user calibration: through a cable of `cable` Ohm in series the short reads
// `cable` and the 100 Ohm load reads 100 + `cable`.
std::string userDocument(double cable, const std::string& comment = "cable") {
    const std::string s = std::to_string(cable);
    const std::string l = std::to_string(100 + cable);
    return R"({"HEADER": {"MODE": "SL", "DEVICE": "dev1234", "COMMENT": ")" + comment +
           R"(", "TIME": "t0"},
  "TRACES": [{"CONDITION": {"VOLTAGERANGES": [1], "CURRENTRANGES": [1], "LOADRC": [100, 0]},
              "TRACE": {"FREQUENCY": [100, 100000],
                        "SHORT": [[)" +
           s + ", 0], [" + s + R"(, 0]],
                        "LOAD": [[)" +
           l + ", 0], [" + l + R"(, 0]]}}]})";
}

// An internal set with one trace for 1 V and 1 mA that leaves a measurement as it is (an
// ideal short, open and 100 Ohm load).
CalibTraces internalSet() {
    CalibTraces set;
    set.mode = ImpedanceCalibModeInternal;
    set.device = "dev1234";
    set.comment = "factory";
    CalibTrace trace;
    trace.voltageRanges = {1.0f};
    trace.currentRanges = {0.001f};
    trace.frequencies = {100, 1000};
    trace.loadRC = {100, 0};
    trace.step0 = {{0, 0}, {0, 0}};
    trace.step1 = {{1e15, 0}, {1e15, 0}};
    trace.step2 = {{100, 0}, {100, 0}};
    set.addTrace(trace);
    return set;
}

Bytes blobOf(const CalibTraces& set) {
    Bytes out;
    writeCalibTraceBlob(set, out);
    return out;
}

bool contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& line : lines) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

QXDemodSample sample(std::uint64_t ts, double x) {
    QXDemodSample s{};
    s.timeStamp = ts;
    s.x = x;
    s.frequency = 1000.0;
    return s;
}

// A module of channel 0 of DEV1234 in a private home, enabled, with a target and an
// amplifier whose gains are 1 x 1, so that a voltage sample of x over a current sample of 1
// reads x Ohm.
class ImpedanceCalibrationIoTest : public ::testing::Test {
  protected:
    void SetUp() override { module = makeModule(); }

    std::shared_ptr<ServerModuleImpedance> makeModule(const std::string& device = "DEV1234") {
        auto m = std::make_shared<ServerModuleImpedance>(device, 0, testing::impedanceFeatures(2),
                                                         "KT5");
        m->setTarget(target);
        m->setNodeWrapperMap(testing::recordingMap(m->getNodePaths(), writes));
        m->setParamBool(kModuleTAmpAvailable, 0, 0, true);     // XPORTS/0/TAMP/AVAILABLE
        m->setParamInt64(kModuleImpsAutoInputRange, 0, 0, 0);  // manual input ranges
        m->setParamBool(kModuleImpsEnable, 0, 0, true);
        m->updateDeviceNodes();
        m->gate() = TimestampGate{};       // the settling of the range is not looked at here
        m->setParamBool(kModuleImpsCurrentInvert, 0, 0, false);  // CURRENT/INVERT
        m->setParamBool(kModuleImpsVoltageInvert, 0, 0, false);  // VOLTAGE/INVERT
        m->setParamInt64(kModuleTAmpCurrentGain, 0, 0, 1);
        m->setParamInt64(kModuleTAmpVoltageGain, 0, 0, 1);
        return m;
    }

    std::string read(int paramId) {
        Bytes out;
        module->getVectorData(out, paramId);
        return textOf(out);
    }
    bool valid(int paramId) { return module->getParamBool(paramId, 0).second; }

    // Z of one voltage sample of `x` over a current sample of 1.
    double measure(double x) {
        module->onDemodSample(sample(++ts, x), 3);
        module->onDemodSample(sample(ts, 1.0), 0);
        module->processSamples();
        return target->samples.empty() ? -1.0 : target->samples.back().realZ;
    }

    fs::path folder() const { return home.root() / ".config/Tessaro Labs/Corvane/veRodove"; }

    testing::PrivateHome home;
    testing::ModuleLog log;
    std::vector<testing::NodeWrite> writes;
    std::uint64_t ts = 0;
    std::shared_ptr<TargetNodeWrapperImpedance> target =
        std::make_shared<TargetNodeWrapperImpedance>();
    std::shared_ptr<ServerModuleImpedance> module;
};

TEST_F(ImpedanceCalibrationIoTest, UserJsonIsTakenPublishedAndCorrects) {
    module->setParamBool(kModuleImpsCalibUserEnable, 0, 0, true);  // CALIB/USER/ENABLE
    EXPECT_TRUE(module->setParamVector(kModuleImpsCalibUserData, 0, 0, bytesOf(userDocument(10))));
    EXPECT_TRUE(contains(log.texts(logging::status), "Received user calib data: "));
    EXPECT_TRUE(valid(kModuleImpsCalibUserValid));
    EXPECT_EQ(read(kModuleImpsCalibUserInfo),
              "Mode: SL\nTime: t0\nDevice: dev1234\nVersion: 1\nUser Traces: 1\nComment: cable"
              "\nFreq Start: 1000 Hz\nFreq Stop: 10000 Hz\nFreq Points: 2");
    Bytes json;
    writeCalibTraceJSON(module->userCalib(), json);
    EXPECT_EQ(read(kModuleImpsCalibUserData), textOf(json));
    EXPECT_NEAR(measure(60.0), 50.0, 1e-9);

    // A new set at the same frequency is used at once, not the terms cached for the old one.
    EXPECT_TRUE(module->setParamVector(kModuleImpsCalibUserData, 0, 0, bytesOf(userDocument(20))));
    EXPECT_NEAR(measure(70.0), 50.0, 1e-9);
}

TEST_F(ImpedanceCalibrationIoTest, RefusedDocumentsKeepTheSetInUse) {
    struct Case {
        int dataParamId;
        std::string document;
        std::string info;  // the start of the INFO line
    };
    const Case cases[] = {
        {kModuleImpsCalibUserData, "{\"HEADER\": ", "Error parsing JSON compensation data: "},
        {kModuleImpsCalibUserData, R"({"TRACES": [{"CONDITION": {"VOLTAGERANGES": []}}]})",
         "Error parsing JSON compensation data: "},
        {kModuleImpsCalibUserData, R"({"TRACES": [{"CONDITION": {"FLAGS": "x"}}]})",
         "Error parsing JSON compensation data: "},
        {kModuleImpsCalibInternalData, R"({"TRACES": [{"CONDITION": {"FLAGS": "x"}}]})",
         "Error parsing JSON calibration data: "},
        {kModuleImpsCalibInternalData, R"({"HEADER": {"MODE": "INTERNAL", "DEVICE": "DEV13"}})",
         "Error reading calibration data: Internal calibration cannot be transferred between "
         "devices."},
    };
    for (const Case& c : cases) {
        const bool internal = c.dataParamId == kModuleImpsCalibInternalData;
        const int validParamId =
            internal ? kModuleImpsCalibInternalValid : kModuleImpsCalibUserValid;
        const int infoParamId = internal ? kModuleImpsCalibInternalInfo : kModuleImpsCalibUserInfo;
        const std::string good =
            internal ? R"({"HEADER": {"MODE": "INTERNAL", "DEVICE": "DEV1234", "COMMENT": "kept"},
                          "TRACES": [{"CONDITION": {"VOLTAGERANGES": [1], "CURRENTRANGES": [1]},
                                      "TRACE": {"FREQUENCY": [100]}}]})"
                     : userDocument(10, "kept");
        ASSERT_EQ(module->writeCalibJson(c.dataParamId, bytesOf(good)), CalibWrite::Taken);
        const std::string before = read(c.dataParamId);

        EXPECT_EQ(module->writeCalibJson(c.dataParamId, bytesOf(c.document)), CalibWrite::Refused)
            << c.document;
        EXPECT_FALSE(valid(validParamId)) << c.document;
        EXPECT_EQ(read(infoParamId).rfind(c.info, 0), 0u) << read(infoParamId);
        EXPECT_EQ(log.texts(logging::error).back(), read(infoParamId));
        EXPECT_EQ(read(c.dataParamId), before) << "the set in use stays: " << c.document;
    }
}

TEST_F(ImpedanceCalibrationIoTest, TextsAClientCouldNotReadBackAreRefused) {
    ASSERT_EQ(module->writeCalibJson(kModuleImpsCalibUserData, bytesOf(userDocument(10, "kept"))),
              CalibWrite::Taken);
    const std::string before = read(kModuleImpsCalibUserData);
    module->setCalibTextLimit(before.size() + 10);

    EXPECT_EQ(module->writeCalibJson(kModuleImpsCalibUserData,
                                     bytesOf(userDocument(10, std::string(40, 'c')))),
              CalibWrite::TooLarge);
    EXPECT_FALSE(valid(kModuleImpsCalibUserValid));
    EXPECT_EQ(read(kModuleImpsCalibUserData), before);
    EXPECT_EQ(read(kModuleImpsCalibUserInfo)
                  .rfind("Error reading compensation data: Calibration data too large", 0),
              0u);
    EXPECT_LE(read(kModuleImpsCalibUserInfo).size(), before.size() + 10);

    // An error line quoting a long client text is cut for INFO, whole in the log.
    const std::string bad =
        R"({"TRACES": [{"CONDITION": {"FLAGS": ")" + std::string(5000, 'x') + "\"}}]}";
    module->setCalibTextLimit(bad.size());
    EXPECT_EQ(module->writeCalibJson(kModuleImpsCalibUserData, bytesOf(bad)), CalibWrite::Refused);
    EXPECT_EQ(read(kModuleImpsCalibUserInfo).size(), bad.size());
    EXPECT_GT(log.texts(logging::error).back().size(), bad.size());
}

// A text longer than any answer can carry is refused before it is parsed (parsing a few
// megabytes held the device's loop for seconds and took a gigabyte): nothing of it is read,
// and the set in use stays.
TEST_F(ImpedanceCalibrationIoTest, OversizedTextsAreRefusedUnread) {
    const std::string internalDoc =
        R"({"HEADER": {"MODE": "INTERNAL", "DEVICE": "DEV1234", "COMMENT": "kept"},
            "TRACES": [{"CONDITION": {"VOLTAGERANGES": [1], "CURRENTRANGES": [1]},
                        "TRACE": {"FREQUENCY": [100]}}]})";
    const std::size_t limit = kLargestByteArrayReply;
    for (const int paramId : {kModuleImpsCalibUserData, kModuleImpsCalibInternalData}) {
        const bool internal = paramId == kModuleImpsCalibInternalData;
        const std::string doc = internal ? internalDoc : userDocument(10, "kept");
        ASSERT_EQ(module->writeCalibJson(paramId, bytesOf(doc)), CalibWrite::Taken);
        const std::string before = read(paramId);

        // Padding after the document is valid JSON: only the length can refuse it.
        const std::string padded = doc + std::string(limit + 1 - doc.size(), ' ');
        const std::size_t statusLines = log.texts(logging::status).size();
        EXPECT_EQ(module->writeCalibJson(paramId, bytesOf(padded)), CalibWrite::TooLarge);
        const auto status = log.texts(logging::status);
        EXPECT_FALSE(contains(std::vector<std::string>(status.begin() + statusLines, status.end()),
                              "Found device: "))
            << "the text is not parsed";
        EXPECT_FALSE(valid(internal ? kModuleImpsCalibInternalValid : kModuleImpsCalibUserValid));
        const std::string info =
            read(internal ? kModuleImpsCalibInternalInfo : kModuleImpsCalibUserInfo);
        EXPECT_EQ(info, std::string(internal ? "Error reading calibration data: "
                                             : "Error reading compensation data: ") +
                            "Calibration text too large: " + std::to_string(limit + 1) +
                            " bytes received, at most " + std::to_string(limit) +
                            " (what a client can read back) are taken.");
        EXPECT_EQ(log.texts(logging::error).back(), info);
        EXPECT_EQ(read(paramId), before);

        // One byte less is read as usual.
        EXPECT_EQ(module->writeCalibJson(paramId, bytesOf(padded.substr(0, limit))),
                  CalibWrite::Taken);
        EXPECT_EQ(read(paramId), before);
    }
}

TEST_F(ImpedanceCalibrationIoTest, BlobLoadsPublishAndFailedLoadsKeepTheSet) {
    module->loadInternalCalibration(blobOf(internalSet()));
    EXPECT_TRUE(valid(kModuleImpsCalibInternalValid));
    EXPECT_EQ(read(kModuleImpsCalibInternalInfo),
              "Mode: 16\nTime: \nDevice: dev1234\nVersion: 1\n"
              "Internal Traces: 1\nOpen Model: 0\nComment: factory");
    EXPECT_TRUE(contains(log.texts(logging::status), "Loaded calibration data."));
    const std::string internalJson = read(kModuleImpsCalibInternalData);

    Bytes truncated = blobOf(internalSet());
    truncated.pop_back();
    module->loadInternalCalibration(truncated);
    EXPECT_FALSE(valid(kModuleImpsCalibInternalValid));
    EXPECT_EQ(read(kModuleImpsCalibInternalInfo),
              "Loading of calibration data failed. Illegal length of calibration blob.");
    EXPECT_EQ(read(kModuleImpsCalibInternalData), internalJson);

    // A user blob with a mode that has no name: refused before it is taken, so reading the
    // user set back still works.
    CalibTraces user = internalSet();
    user.mode = ImpedanceCalibModeSOL;
    module->loadUserCalibration(blobOf(user));
    EXPECT_TRUE(valid(kModuleImpsCalibUserValid));
    const std::string userJson = read(kModuleImpsCalibUserData);
    user.mode = 99;
    module->loadUserCalibration(blobOf(user));
    EXPECT_FALSE(valid(kModuleImpsCalibUserValid));
    EXPECT_EQ(read(kModuleImpsCalibUserInfo).rfind("Loading of calibration data failed. ", 0), 0u);
    EXPECT_EQ(read(kModuleImpsCalibUserData), userJson);

    // Blobs read back from a device's flash take the same road.
    module->setParamVector(kModuleRawImpedanceCalibInternalData, 0, 0, Bytes{});
    EXPECT_TRUE(contains(log.texts(logging::status),
                         "Impedance module 0: got internal calibration data from flash buffer, "
                         "size=0"));
    user.mode = ImpedanceCalibModeSO;
    EXPECT_FALSE(module->setParamVector(kModuleRawImpedanceCalibUserData, 0, 0, blobOf(user)));
    EXPECT_TRUE(valid(kModuleImpsCalibUserValid));

    Bytes untouched{1, 2};
    module->getVectorData(untouched, 3);
    EXPECT_EQ(untouched, (Bytes{1, 2}));
    EXPECT_EQ(log.texts(logging::warning).back(),
              "Unsupported node kind for vector data in impedance module.");
}

// A lab reloads its internal calibration: the new set holds the trace for the present
// ranges at another index (or has fewer traces) than the set loaded before, and it is the
// new set's trace for those ranges that corrects, whether the set came as a client's JSON
// or as a blob.
TEST_F(ImpedanceCalibrationIoTest, AReloadedInternalSetCorrectsWithItsOwnTraceForTheRanges) {
    const std::vector<double> frequencies = {100, 1000, 10000, 100000};
    auto trace = [&](float range, Complex shortZ, Complex openZ, Complex loadZ) {
        CalibTrace t;
        t.voltageRanges = {range};
        t.currentRanges = {range};
        t.frequencies = frequencies;
        t.loadRC = {100, 0};
        t.step0.assign(frequencies.size(), shortZ);
        t.step1.assign(frequencies.size(), openZ);
        t.step2.assign(frequencies.size(), loadZ);
        return t;
    };
    // The trace for the present ranges (2 V, 2 A): it reads 10 % high with 1 Ohm in series,
    // so a measured 56 Ohm is 50 Ohm. The other one, for larger ranges, corrects nothing.
    const CalibTrace fitting = trace(2.0f, {1, 0}, {1.1e9, 0}, {111, 0});
    const CalibTrace larger = trace(10.0f, {0, 0}, {1e15, 0}, {100, 0});
    auto setOf = [](const std::vector<CalibTrace>& traces) {
        CalibTraces set;
        set.mode = ImpedanceCalibModeInternal;
        set.device = "dev1234";
        for (const CalibTrace& t : traces) {
            set.addTrace(t);
        }
        return set;
    };
    const CalibTraces first = setOf({larger, fitting});
    const CalibTraces reordered[] = {setOf({fitting, larger}), setOf({fitting})};

    struct Road {
        const char* name;
        std::function<void(ServerModuleImpedance&, const CalibTraces&)> load;
    };
    const Road roads[] = {
        {"blob", [](ServerModuleImpedance& m, const CalibTraces& set) {
             m.loadInternalCalibration(blobOf(set));
         }},
        {"JSON", [](ServerModuleImpedance& m, const CalibTraces& set) {
             Bytes json;
             writeCalibTraceJSON(set, json);
             ASSERT_EQ(m.writeCalibJson(kModuleImpsCalibInternalData, json), CalibWrite::Taken);
         }},
    };
    for (const Road& road : roads) {
        for (const CalibTraces& second : reordered) {
            SCOPED_TRACE(::testing::Message() << road.name << ", " << second.traces.size()
                                              << " trace(s)");
            module = makeModule();
            module->setInputRanges(1.0, 1.0);
            road.load(*module, first);
            EXPECT_NEAR(measure(56.0), 50.0, 1e-4);
            road.load(*module, second);
            EXPECT_EQ(module->selectedCalib().internalIndex, 0u);
            EXPECT_TRUE(module->getParamBool(kModuleImpsCalibInternalActive, 0)
                            .second);  // CALIB/INTERNAL/ACTIVE
            EXPECT_NEAR(measure(56.0), 50.0, 1e-4);
        }
    }

    // Reloaded while the channel is disabled: the selection is made when it is enabled again.
    module = makeModule();
    module->setInputRanges(1.0, 1.0);
    module->loadInternalCalibration(blobOf(first));
    EXPECT_NEAR(measure(56.0), 50.0, 1e-4);
    module->setParamBool(kModuleImpsEnable, 0, 0, false);
    module->loadInternalCalibration(blobOf(reordered[0]));
    module->setParamBool(kModuleImpsEnable, 0, 0, true);
    EXPECT_EQ(module->selectedCalib().internalFlag, 1);
    EXPECT_EQ(module->selectedCalib().internalIndex, 0u);
}

TEST_F(ImpedanceCalibrationIoTest, StoreWritesTheFilesANewModuleLoads) {
    EXPECT_TRUE(contains(log.texts(logging::status),
                         "No internal impedance calibration data found in " +
                             (folder() / "InternalCalibration_DEV1234.cal").string()));
    EXPECT_TRUE(contains(log.texts(logging::status),
                         "No user impedance calibration data found in " +
                             (folder() / "UserCalibration_DEV1234.cal").string()));

    // USER/STORE only returns to 0: the user set is stored with the internal one.
    EXPECT_EQ(module->setParamBool(kModuleImpsCalibUserStore, 0, 0, true),
              (ModuleBool{true, false}));
    EXPECT_FALSE(fs::exists(folder()));

    // Only the internal set has traces: its file is written, the user file is not.
    module->loadInternalCalibration(blobOf(internalSet()));
    EXPECT_EQ(module->setParamBool(kModuleImpsCalibInternalStore, 0, 0, true),
              (ModuleBool{true, false}));
    EXPECT_TRUE(fs::exists(folder() / "InternalCalibration_DEV1234.cal"));
    EXPECT_FALSE(fs::exists(folder() / "UserCalibration_DEV1234.cal"));
    EXPECT_EQ(log.texts(logging::error).back(),
              "No calibration data available. Will not create any calibration file.");

    ASSERT_EQ(module->writeCalibJson(kModuleImpsCalibUserData, bytesOf(userDocument(10))),
              CalibWrite::Taken);
    module->setParamBool(kModuleImpsCalibInternalStore, 0, 0, true);
    EXPECT_TRUE(fs::exists(folder() / "UserCalibration_DEV1234.cal"));
    const std::string internalJson = read(kModuleImpsCalibInternalData);
    const std::string userJson = read(kModuleImpsCalibUserData);

    module = makeModule();
    EXPECT_TRUE(valid(kModuleImpsCalibInternalValid));
    EXPECT_TRUE(valid(kModuleImpsCalibUserValid));
    EXPECT_EQ(read(kModuleImpsCalibInternalData), internalJson);
    EXPECT_EQ(read(kModuleImpsCalibUserData), userJson);
    EXPECT_EQ(read(kModuleImpsCalibUserInfo).rfind("Mode: SL\n", 0), 0u);
    module->setParamBool(kModuleImpsCalibUserEnable, 0, 0, true);
    EXPECT_NEAR(measure(60.0), 50.0, 1e-9);
}

// With the log summing as in a run: three instruments brought up without calibration files
// write each missing file's line with its path, and a store of two empty sets writes its line
// for each set, at once. Before, the first line alone came, and the others only as a sum
// with the latest path.
TEST_F(ImpedanceCalibrationIoTest, EachInstrumentsCalibrationLinesAreWrittenWhole) {
    ProcessLogSummary().clear();
    log.lines.clear();
    std::vector<std::shared_ptr<ServerModuleImpedance>> modules;
    std::vector<std::string> expected;
    for (const std::string device : {"DEV1001", "DEV1002", "DEV1003"}) {
        modules.push_back(makeModule(device));
        for (const std::string kind : {"Internal", "User"}) {
            expected.push_back("No " + std::string(kind == "User" ? "user" : "internal") +
                               " impedance calibration data found in " +
                               (folder() / (kind + "Calibration_" + device + ".cal")).string());
        }
    }
    std::vector<std::string> missing;
    for (const std::string& text : log.texts(logging::status)) {
        if (text.find("impedance calibration data") != std::string::npos) {
            missing.push_back(text);
        }
    }
    EXPECT_EQ(missing, expected);

    log.lines.clear();
    EXPECT_EQ(modules[0]->setParamBool(kModuleImpsCalibInternalStore, 0, 0, true),
              (ModuleBool{true, false}));
    const std::string empty =
        "No calibration data available. Will not create any calibration file.";
    EXPECT_EQ(log.texts(logging::error), (std::vector<std::string>{empty, empty}));
}

TEST_F(ImpedanceCalibrationIoTest, FailedSaveAndLoadTellInfo) {
    // A file where the folder should be: the save fails, says so in INFO, and the store
    // request still returns to 0.
    fs::create_directories(folder().parent_path());
    std::ofstream(folder()) << "not a folder";
    module->loadInternalCalibration(blobOf(internalSet()));
    EXPECT_EQ(module->setParamBool(kModuleImpsCalibInternalStore, 0, 0, true),
              (ModuleBool{true, false}));
    EXPECT_EQ(read(kModuleImpsCalibInternalInfo).rfind("Saving of calibration data failed. ", 0),
              0u)
        << read(kModuleImpsCalibInternalInfo);

    // Without any home the lookup fails at creation and INFO says why.
    ::unsetenv("HOME");
    module = makeModule();
    EXPECT_EQ(read(kModuleImpsCalibInternalInfo),
              "Loading of calibration data failed. Could not identify/create the user setting "
              "directory or directory is not accessible.");
    EXPECT_FALSE(valid(kModuleImpsCalibInternalValid));
}

}  // namespace
}  // namespace trlab
