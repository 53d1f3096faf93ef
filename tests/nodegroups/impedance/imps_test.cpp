// The IMPS group against real impedance modules: one module per channel made before the
// channel's nodes and never doubled by a rebuild, values handed to the module and its answer
// kept and echoed, the routes that reach every module or only read one, module failures
// refused, the calibration byte nodes, and the SAMPLE node's delivery and get.
#include "nodegroups/impedance/imps.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/bringup/group_roots.h"
#include "foundations/buffer_fifo.h"
#include "foundations/log_summary.h"
#include "modules/impedance/impedance_features.h"
#include "modules/impedance/server_module_impedance.h"
#include "modules/module_log.h"
#include "modules/module_param_ids.h"
#include "nodegroups/group_fixture.h"
#include "nodegroups/impedance/imps_callbacks.h"
#include "nodegroups/impedance/imps_rows.h"
#include "nodegroups/impedance/imps_sample_target.h"
#include "support/stub_module.h"
#include "tree/value_record.h"

namespace trlab::testing {
namespace {

constexpr std::uint32_t kBase = 0x8160000;

class ThrowingModule : public StubModule {
  public:
    ThrowingModule() : StubModule({}, "impedance", 0) {}
    ModuleBool setParamBool(int, std::uint64_t, std::uint64_t, bool) override {
        throw std::runtime_error("module failed");
    }
    ModuleInt64 setParamInt64(int, std::uint64_t, std::uint64_t, std::int64_t) override {
        throw std::runtime_error("module failed");
    }
};

class ImpsTest : public GroupFixture {
  protected:
    // Each build maps its range anew (a rebuild maps it at another address).
    QXResult_enum buildImps(std::uint32_t channels, std::uint32_t iasChannels) {
        device.featureList = impedanceFeatures(iasChannels);
        const std::uint32_t base = kBase + 0x10000 * builds_++;
        return build<NodeDefs::KT5::Imps>(createImpsEPs, {{base, channels, 0x100}}, "IAS     ");
    }
    QXResult_enum buildImps(std::uint32_t channels = 1) { return buildImps(channels, channels); }

    std::vector<std::shared_ptr<ServerModuleImpedance>> impedanceModules() {
        std::vector<std::shared_ptr<ServerModuleImpedance>> found;
        for (const auto& m : device.modules) {
            if (auto imp = std::dynamic_pointer_cast<ServerModuleImpedance>(m)) {
                found.push_back(imp);
            }
        }
        return found;
    }

    std::uint32_t builds_ = 0;

    DeviceStateEPNodePtr ep(const std::string& path) {
        return DeviceStateEPNodesGet(device.deviceState->epNodes, epIdAt(device, path));
    }

    // The one reply a command wrote.
    Reply only() {
        std::vector<Reply> replies = drainReplies(device);
        EXPECT_EQ(replies.size(), 1u);
        return replies.empty() ? Reply{} : replies.front();
    }
    Reply get(const std::string& path) {
        EXPECT_EQ(getNode(device, path), QX_SUCCESS) << path;
        return only();
    }
};

TEST_F(ImpsTest, EachChannelGetsItsModuleFirstAndARebuildReplacesIt) {
    ASSERT_EQ(buildImps(2), QX_SUCCESS);
    auto modules = impedanceModules();
    ASSERT_EQ(modules.size(), 2u);
    EXPECT_EQ(modules[0]->instanceIndex(), 0u);
    EXPECT_EQ(modules[1]->instanceIndex(), 1u);
    // Channel 0's own node follows its module only; ENABLE, shared by all channels, both.
    EXPECT_EQ(ep("IMPS/0/FREQ")->modules, (ModuleList{modules[0]}));
    EXPECT_EQ(ep("IMPS/1/ENABLE")->modules.size(), 2u);
    // The calibration data nodes name no module path but reach their channel's module.
    EXPECT_EQ(ep("IMPS/1/CALIB/USER/DATA")->modules.at(0), modules[1]);
    EXPECT_TRUE(std::dynamic_pointer_cast<TargetNodeWrapperImpedanceKT5>(modules[1]->getTarget()));

    // The feature list is processed again: the group is cleared and built anew.
    {
        DispatcherTreeLocker locker(device.deviceState->tree);
        DeviceStateNodeGroup* group =
            DeviceStateGetNodeGroup<NodeDefs::KT5::Imps>(device, locker.getTree()->node);
        ASSERT_EQ(DeviceStateNodeGroupClear(device, group, locker.getTree()->node), QX_SUCCESS);
    }
    ASSERT_EQ(buildImps(2), QX_SUCCESS);
    ASSERT_EQ(impedanceModules().size(), 2u);
    drainReplies(device);
    EXPECT_EQ(setDouble(device, "IMPS/1/FREQ", 5000.0), QX_SUCCESS);
    EXPECT_EQ(only().number(), 5000.0);
}

// Each leaf reaches the module parameter registered under the leaf's own path: the node
// kinds and parameter ids of the bindings pair up as the module pairs ids and paths. The
// leaves without a keyed parameter are the module's read-only values and the byte nodes.
TEST_F(ImpsTest, EachLeafIsBoundToTheParameterOfItsOwnPath) {
    ASSERT_EQ(buildImps(1), QX_SUCCESS);
    const auto modules = impedanceModules();
    ASSERT_EQ(modules.size(), 1u);
    ServerModuleImpedance& module = *modules.front();

    std::map<NodeKind_enum, std::string> pathOf;
    std::vector<std::string> branch;
    for (const NodeRow& row : impsInstanceRows().subspan(1)) {
        branch.resize(static_cast<std::size_t>(row.level - 1));
        branch.emplace_back(row.name);
        std::string path;
        for (const std::string& name : branch) {
            path += (path.empty() ? "" : "/") + name;
        }
        pathOf[row.kind] = path;
    }

    std::set<int> unkeyed;
    for (const ImpBinding& binding : impsBindings()) {
        ASSERT_TRUE(pathOf.contains(binding.nodeKind)) << binding.nodeKind;
        const std::string& path = pathOf[binding.nodeKind];
        const SLocalParamBase* param = module.params().find({binding.paramId, 0, 0});
        if (param == nullptr) {
            unkeyed.insert(binding.paramId);
            continue;
        }
        EXPECT_EQ(param->devicePath, module.pathPrefix() + "/IMPS/0/" + path)
            << "parameter id " << binding.paramId;
    }
    const std::set<int> readOnly{0,
                                 kModuleImpsCalibUserData,
                                 kModuleImpsCalibUserActive,
                                 kModuleImpsCalibUserValid,
                                 kModuleImpsCalibInternalData,
                                 kModuleImpsCalibInternalActive,
                                 kModuleImpsCalibInternalValid,
                                 kModuleImpsVoltageDemodSelect,
                                 kModuleImpsCurrentDemodSelect,
                                 kModuleImpsOutputSelect,
                                 kModuleImpsOutputDemod};
    EXPECT_EQ(unkeyed, readOnly);
}

TEST_F(ImpsTest, ChannelCountIsTheSmallerOfRangeAndIasRecordAndTheDifferenceIsLogged) {
    LogCapture log;
    ASSERT_EQ(buildImps(3, 1), QX_SUCCESS);
    EXPECT_EQ(impedanceModules().size(), 1u);
    EXPECT_TRUE(findNode(device, "IMPS/0"));
    EXPECT_FALSE(findNode(device, "IMPS/1"));
    EXPECT_TRUE(log.contains("impedance channels"));
}

TEST_F(ImpsTest, ARangeCountOtherThanOneBuildsNothing) {
    device.featureList = impedanceFeatures(1);
    EXPECT_EQ(build<NodeDefs::KT5::Imps>(createImpsEPs, {{kBase, 1, 0x100}, {kBase + 0x1000, 1, 4}}),
              QX_ERROR_LENGTH);
    EXPECT_TRUE(impedanceModules().empty());
}

TEST_F(ImpsTest, NodesStartFromTheModuleAndKeepItsAnswer) {
    ASSERT_EQ(buildImps(), QX_SUCCESS);
    drainReplies(device);
    EXPECT_EQ(get("IMPS/0/ENABLE").integer(), 0);
    EXPECT_EQ(get("IMPS/0/FREQ").number(), 1000.0);
    EXPECT_EQ(get("IMPS/0/DEMOD/ORDER").integer(), 8);
    EXPECT_EQ(get("IMPS/0/AUTO/BW").integer(), 1);
    EXPECT_EQ(get("IMPS/0/VOLTAGE/DEMODSELECT").integer(), 3);

    struct Case {
        const char* path;
        bool isDouble;
        double written;
        double echoed;  // the echo and the later get agree
    };
    const Case cases[] = {
        {"IMPS/0/OUTPUT/ON", false, 7, 1},                // Booleans keep 0 or 1
        {"IMPS/0/AUTO/BW", false, 7, 1},
        {"IMPS/0/CALIB/CABLELENGTH", false, -1, -1},      // read back sign-extended
        {"IMPS/0/DEMOD/ORDER", true, 2.9, 2},             // integer nodes take the integer form
        {"IMPS/0/DEMOD/SINC", true, 0.5, 0},
        {"IMPS/0/FREQ", true, 12345.5, 12345.5},
        {"IMPS/0/VOLTAGE/DEMODSELECT", false, 5, 3},      // only answers the module's choice
        {"IMPS/0/OUTPUT/SELECT", false, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const QXResult_enum result = c.isDouble ? setDouble(device, c.path, c.written)
                                                : setInteger(device, c.path, static_cast<std::int64_t>(c.written));
        ASSERT_EQ(result, QX_SUCCESS);
        const Reply echo = only();
        EXPECT_EQ(echo.header.replyFlag, QX_REPLY_TO_SUBSCRIBERS);
        const bool doubleNode = std::string(c.path) == "IMPS/0/FREQ";
        EXPECT_EQ(doubleNode ? echo.number() : static_cast<double>(echo.integer()), c.echoed);
        const Reply read = get(c.path);
        EXPECT_EQ(doubleNode ? read.number() : static_cast<double>(read.integer()), c.echoed);
    }
}

TEST_F(ImpsTest, SharedSettingsReachEveryModuleAndEchoTheOwnChannelsAnswer) {
    ASSERT_EQ(buildImps(2), QX_SUCCESS);
    drainReplies(device);
    ASSERT_EQ(setInteger(device, "IMPS/1/AC", 2), QX_SUCCESS);
    EXPECT_EQ(only().integer(), 1);
    auto modules = impedanceModules();
    EXPECT_TRUE(modules[1]->getParamBool(kModuleImpsAc, 0).second);
    // AC is one setting for all channels: channel 0's module takes channel 1's over.
    EXPECT_TRUE(modules[0]->getParamBool(kModuleImpsAc, 0).second);
    ASSERT_EQ(setInteger(device, "IMPS/0/IMPEDANCERANGE", 4), QX_SUCCESS);
    EXPECT_EQ(only().integer(), 4);
    EXPECT_EQ(modules[0]->getParamInt64(kModuleImpsImpedanceRange, 0).second, 4);
    EXPECT_EQ(get("IMPS/0/IMPEDANCERANGE").integer(), 4);
}

TEST_F(ImpsTest, AModuleFailureOrAMissingModuleRefusesTheWriteAndKeepsTheValue) {
    ASSERT_EQ(buildImps(), QX_SUCCESS);
    drainReplies(device);
    ModuleLog log;
    ep("IMPS/0/OUTPUT/ON")->modules = {std::make_shared<ThrowingModule>()};
    EXPECT_EQ(setInteger(device, "IMPS/0/OUTPUT/ON", 0), QX_WARNING_NOT_HANDLED);
    EXPECT_TRUE(log.contains("failed in setParamBool for parameter id 42: module failed"));
    EXPECT_TRUE(drainReplies(device).empty());
    EXPECT_EQ(get("IMPS/0/OUTPUT/ON").integer(), 1);

    ep("IMPS/0/MODEL")->modules.clear();
    EXPECT_EQ(setInteger(device, "IMPS/0/MODEL", 2), QX_WARNING_NOT_HANDLED);
    EXPECT_EQ(getNode(device, "IMPS/0/CALIB/USER/INFO"), QX_SUCCESS);
    drainReplies(device);
    ep("IMPS/0/CALIB/USER/INFO")->modules = {std::make_shared<StubModule>()};
    EXPECT_EQ(getNode(device, "IMPS/0/CALIB/USER/INFO"), QX_WARNING_NOT_HANDLED);
    EXPECT_TRUE(log.contains("Illegal impedance module type."));
    EXPECT_TRUE(drainReplies(device).empty());

    // A shared setting still reaches the other modules when one of them fails.
    device.modules.push_back(std::make_shared<ThrowingModule>());
    EXPECT_EQ(setInteger(device, "IMPS/0/AUTO/INPUTRANGE", 2), QX_WARNING_NOT_HANDLED);
    EXPECT_EQ(impedanceModules()[0]->getParamInt64(kModuleImpsAutoInputRange, 0).second, 2);
}

TEST_F(ImpsTest, CalibrationNodesCarryBytesAndStatusComesFromTheModuleOnly) {
    ASSERT_EQ(buildImps(), QX_SUCCESS);
    drainReplies(device);
    ASSERT_EQ(setBytes(device, "IMPS/0/CALIB/USER/DATA", {}), QX_SUCCESS);
    const Reply taken = only();
    EXPECT_EQ(taken.header.replyFlag, QX_REPLY_TO_REQUESTER);
    EXPECT_EQ(taken.integer(), 0);
    const Reply info = get("IMPS/0/CALIB/INTERNAL/INFO");
    EXPECT_EQ(info.header.valueType, QX_VALUE_TYPE_BYTE_ARRAY);

    EXPECT_EQ(setInteger(device, "IMPS/0/CALIB/USER/VALID", 1), QX_WARNING_NOT_HANDLED);
    const DeviceStateEPNodePtr valid = ep("IMPS/0/CALIB/USER/VALID");
    ASSERT_TRUE(valid->setNumber);
    EXPECT_EQ(valid->setNumber(device, valid, 0, kNoRequester, 0.0, 5), QX_SUCCESS);
    EXPECT_EQ(only().integer(), 1);
    EXPECT_EQ(get("IMPS/0/CALIB/USER/VALID").integer(), 1);
}

TEST_F(ImpsTest, SampleIsStreamedWholeAndAGetAnswersTheLastOneOnceThereIsOne) {
    ASSERT_EQ(buildImps(), QX_SUCCESS);
    drainReplies(device);
    {
        // Before the first result a get has nothing to answer with. That is expected (a
        // wildcard read of IMPS/0/* meets it), so it is told at debug, not as an error.
        ModuleLog log;
        EXPECT_EQ(getNode(device, "IMPS/0/SAMPLE"), QX_WARNING_NOTHING_TO_TAKE);
        EXPECT_TRUE(drainReplies(device).empty());
        EXPECT_TRUE(log.texts(logging::error).empty());
        const auto debug = log.texts(logging::debug);
        ASSERT_EQ(debug.size(), 1u);
        EXPECT_EQ(debug[0].rfind("DeviceStateMsgHandler no value to answer yet (EPId=", 0), 0u);
    }

    auto target = std::dynamic_pointer_cast<TargetNodeWrapperImpedanceKT5>(
        impedanceModules()[0]->getTarget());
    ASSERT_TRUE(target);
    EXPECT_EQ(target->deliver(), QX_SUCCESS);  // nothing queued
    target->samples.resize(2);
    target->samples[0].realZ = 1.0;
    target->samples[1].realZ = 2.0;
    target->samples[1].timeStamp = 99;
    EXPECT_EQ(target->deliver(), QX_SUCCESS);

    const DeviceStateEPNodePtr sample = ep("IMPS/0/SAMPLE");
    ASSERT_TRUE(sample->stream);
    int records = 0;
    for (;;) {
        unsigned char* data = nullptr;
        unsigned length = 0;
        if (!sample->stream->beginRead(&data, &length)) {
            break;
        }
        EXPECT_EQ(length, sizeof(ImpedanceSample));
        sample->stream->endRead();
        ++records;
    }
    EXPECT_EQ(records, 2);

    const Reply last = get("IMPS/0/SAMPLE");
    EXPECT_EQ(last.header.valueType, QX_VALUE_TYPE_IMPEDANCE_SAMPLE);
    EXPECT_EQ(last.header.replyFlag, QX_REPLY_TO_REQUESTER);
    ASSERT_EQ(last.value.size(), sizeof(ImpedanceSample));
    ImpedanceSample got;
    std::memcpy(&got, last.value.data(), sizeof got);
    EXPECT_EQ(got.realZ, 2.0);
    EXPECT_EQ(got.timeStamp, 99u);
}

// A full stream stops delivery at the first record without room; that record and the later
// ones go first at the next delivery, ahead of the next step's results: none is lost.
TEST_F(ImpsTest, AFullStreamKeepsWhatHadNoRoomForTheNextDelivery) {
    ASSERT_EQ(buildImps(), QX_SUCCESS);
    const DeviceStateEPNodePtr sample = ep("IMPS/0/SAMPLE");
    sample->stream = std::make_shared<BufferFifo<2, 1024>>();  // room for two records
    auto target = std::dynamic_pointer_cast<TargetNodeWrapperImpedanceKT5>(
        impedanceModules()[0]->getTarget());
    const auto step = [&](std::initializer_list<double> values) {
        target->startStep();
        for (const double v : values) {
            target->samples.push_back(ImpedanceSample{});
            target->samples.back().realZ = v;
        }
        return target->deliver();
    };
    const auto drain = [&]() {
        std::vector<double> got;
        unsigned char* data = nullptr;
        unsigned length = 0;
        while (sample->stream->beginRead(&data, &length)) {
            ImpedanceSample s;
            std::memcpy(&s, data, sizeof s);
            got.push_back(s.realZ);
            sample->stream->endRead();
        }
        return got;
    };
    EXPECT_EQ(step({1, 2, 3}), QX_WARNING_OVERFLOW);
    ImpedanceSample last;
    std::memcpy(&last, sample->bytes.data(), sizeof last);
    EXPECT_EQ(last.realZ, 2.0);
    EXPECT_EQ(drain(), (std::vector<double>{1, 2}));
    EXPECT_EQ(step({4}), QX_SUCCESS);
    EXPECT_EQ(drain(), (std::vector<double>{3, 4}));
    EXPECT_EQ(step({5}), QX_SUCCESS);
    EXPECT_EQ(drain(), (std::vector<double>{5}));
}

// What a full stream kept back waits up to the target's limit, oldest first, and its memory
// never holds more: beyond the limit a delivery drops the newest, counts them, and says so in
// the log's summed line of that kind.
TEST_F(ImpsTest, KeptBackResultsBeyondTheLimitAreDroppedCountedAndLogged) {
    ASSERT_EQ(buildImps(), QX_SUCCESS);
    const DeviceStateEPNodePtr sample = ep("IMPS/0/SAMPLE");
    sample->stream = std::make_shared<BufferFifo<2, 1024>>();  // room for two records
    ProcessLogSummary().clear();
    LogCapture log;
    auto target = std::make_shared<TargetNodeWrapperImpedanceKT5>(sample, device.serial, 0, 4);
    const auto step = [&](double from, double to) {
        target->startStep();
        for (double v = from; v <= to; ++v) {
            target->samples.push_back(ImpedanceSample{});
            target->samples.back().realZ = v;
        }
        return target->deliver();
    };
    const auto drain = [&]() {
        std::vector<double> got;
        unsigned char* data = nullptr;
        unsigned length = 0;
        while (sample->stream->beginRead(&data, &length)) {
            ImpedanceSample s;
            std::memcpy(&s, data, sizeof s);
            got.push_back(s.realZ);
            sample->stream->endRead();
        }
        return got;
    };
    // 1 and 2 go, 3 to 6 wait, 7 to 10 are dropped.
    EXPECT_EQ(step(1, 10), QX_WARNING_OVERFLOW);
    EXPECT_EQ(target->dropped(), 4u);
    EXPECT_EQ(drain(), (std::vector<double>{1, 2}));
    EXPECT_TRUE(
        log.contains("DEV" + std::to_string(device.serial) + ": IMPS/0/SAMPLE dropped 4 results"))
        << "no log line of the drop";
    // 3 and 4 go; 5, 6, 11 and 12 wait; 13 is dropped.
    EXPECT_EQ(step(11, 13), QX_WARNING_OVERFLOW);
    EXPECT_EQ(target->dropped(), 5u);
    EXPECT_LE(target->keptCapacity(), 4u);
    EXPECT_EQ(drain(), (std::vector<double>{3, 4}));
    EXPECT_EQ(step(14, 13), QX_WARNING_OVERFLOW);
    EXPECT_EQ(drain(), (std::vector<double>{5, 6}));
    EXPECT_EQ(step(14, 14), QX_WARNING_OVERFLOW);
    EXPECT_EQ(drain(), (std::vector<double>{11, 12}));
    EXPECT_EQ(step(15, 14), QX_SUCCESS);
    EXPECT_EQ(drain(), (std::vector<double>{14}));
    EXPECT_EQ(target->dropped(), 5u);
    EXPECT_LE(target->keptCapacity(), 4u);
}

TEST_F(ImpsTest, DeliveryAfterTheSampleNodeIsGoneWritesNothing) {
    auto target = std::make_shared<TargetNodeWrapperImpedanceKT5>(
        std::make_shared<DeviceStateEPNode>());
    target->samples.resize(1);
    EXPECT_EQ(target->deliver(), QX_SUCCESS);
}

}  // namespace
}  // namespace trlab::testing
