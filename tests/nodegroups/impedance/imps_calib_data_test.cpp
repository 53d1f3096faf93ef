// The byte-array callbacks of the IMPS calibration DATA nodes on a bare endpoint with one
// impedance module: a write is answered with the byte count, and a calibration whose text
// would not fit one answer is refused unanswered, so that the set in use stays readable.
#include <gtest/gtest.h>

#include <string>

#include "fake_device.h"
#include "modules/impedance/impedance_features.h"
#include "modules/impedance/server_module_impedance.h"
#include "modules/module_param_ids.h"
#include "nodegroups/impedance/imps_callbacks.h"
#include "support/private_home.h"

namespace trlab {
namespace {

// The comment is pasted in unescaped, so it must hold no quote or backslash or the JSON breaks.
// All else is fixed, so the text grows by exactly one byte for each character of the comment.
std::string document(const std::string& comment) {
    return R"({"HEADER": {"MODE": "SL", "COMMENT": ")" + comment + R"("},
  "TRACES": [{"CONDITION": {"VOLTAGERANGES": [1], "CURRENTRANGES": [1], "LOADRC": [100, 0]},
              "TRACE": {"FREQUENCY": [100], "SHORT": [[1, 0]], "LOAD": [[101, 0]]}}]})";
}

class ImpsCalibDataTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // No group builder runs here, so the node is filled in by hand. The number 77 only has to
        // come back in the header of the answer.
        node->epId = 77;
        node->instance = 0;
        node->modules.push_back(module);
    }

    QXResult_enum write(const std::string& text) {
        return ImpCalibDataWriteData(
            device, node, 5, 6, reinterpret_cast<const std::uint8_t*>(text.data()),
            static_cast<std::uint32_t>(text.size()), kModuleImpsCalibUserData);
    }
    // Expects an empty reply queue: an answer left over from an earlier write would make two and
    // fail the size check, so the tests drain after writing.
    std::string read() {
        EXPECT_EQ(ImpVectorDataReadData(device, node, 7, 8, kModuleImpsCalibUserData), QX_SUCCESS);
        const auto replies = testing::drainReplies(device);
        if (replies.size() != 1 || replies[0].value.size() < 4) {
            ADD_FAILURE() << "one byte-array answer expected";
            return {};
        }
        // The text begins after the first four bytes of the value; the size check above keeps this
        // iterator range valid.
        return std::string(replies[0].value.begin() + 4, replies[0].value.end());
    }

    // Declared first, so it is set up before the device and the module and torn down after them.
    testing::PrivateHome home;
    testing::FakeDevice device{1};
    DeviceStateEPNodePtr node = std::make_shared<DeviceStateEPNode>();
    std::shared_ptr<ServerModuleImpedance> module =
        std::make_shared<ServerModuleImpedance>("DEV1", 0, testing::impedanceFeatures(1), "KT5");
};

TEST_F(ImpsCalibDataTest, AWriteIsAnsweredWithItsByteCount) {
    const std::string text = document("first");
    ASSERT_EQ(write(text), QX_SUCCESS);
    const auto replies = testing::drainReplies(device);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].header.epId, 77u);
    EXPECT_EQ(replies[0].header.replyFlag, QX_REPLY_TO_REQUESTER);
    EXPECT_EQ(replies[0].integer(), static_cast<std::int64_t>(text.size()));
    EXPECT_NE(read().find("\"COMMENT\": \"first\""), std::string::npos);
}

TEST_F(ImpsCalibDataTest, ATextTooLongForOneAnswerIsRefusedAndTheSetStaysReadable) {
    ASSERT_EQ(write(document("first")), QX_SUCCESS);
    testing::drainReplies(device);
    const std::string before = read();
    // Twenty spare bytes let the present set through, while the next document is 95 characters
    // longer than this one (100 against the five of "first").
    module->setCalibTextLimit(before.size() + 20);

    EXPECT_EQ(write(document(std::string(100, 'c'))), QX_ERROR_LENGTH);
    EXPECT_TRUE(testing::drainReplies(device).empty());
    EXPECT_EQ(read(), before);
    // The flag reads false after the refusal although the earlier text is still returned, so
    // readable and valid are separate states.
    EXPECT_FALSE(module->getParamBool(kModuleImpsCalibUserValid, 0).second);  // CALIB/USER/VALID
}

}  // namespace
}  // namespace trlab
