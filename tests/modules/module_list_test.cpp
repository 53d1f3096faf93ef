/*
 * Checks how a list of modules is filled and called. Installing keeps one module per kind and
 * unit, single-module access insists on exactly one entry, and the calls over a list turn
 * exceptions into log lines and a warning status, so a failing module does not keep later ones
 * from their turn. One stub throws and another remembers what it was given, which lets the tests
 * see both sides of a mixed list.
 */
#include "modules/module_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "../support/stub_module.h"
#include "foundations/qx_exception.h"
#include "modules/module_calls.h"
#include "modules/module_log.h"

namespace trlab {
namespace {

using ::testing::ElementsAre;
using testing::StubModule;

// Throws from every set slot and from its periodic update; counts what reached it.
class ThrowingModule : public StubModule {
  public:
    using StubModule::StubModule;
    ModuleInt64 setParamInt64(int, std::uint64_t, std::uint64_t, std::int64_t) override {
        throw std::runtime_error("bad word");
    }
    // Throws the project's exception type while the other two overrides throw std::runtime_error,
    // so the callers have to catch both and log the text of each.
    ModuleInt64 getParamInt64(int, std::uint64_t) override {
        QX_THROW(QXException("no word"));
    }
    void updateDeviceNodes() override { throw std::runtime_error("no node"); }
};

class CountingModule : public StubModule {
  public:
    using StubModule::StubModule;
    ModuleInt64 setParamInt64(int, std::uint64_t, std::uint64_t, std::int64_t value) override {
        last = value;
        return {true, value};
    }
    // Hands back the value set last, so a read also shows which write arrived.
    ModuleInt64 getParamInt64(int, std::uint64_t) override { return {false, last}; }
    std::int64_t last = 0;
};

TEST(ModuleListTest, GetSingleModuleNamesTheCount) {
    auto one = std::make_shared<StubModule>();
    // The braces make a temporary list; the returned reference stays valid because one still holds
    // the module.
    EXPECT_EQ(&getSingleModule({one}), one.get());
    const std::pair<ModuleList, std::string> cases[] = {
        {{}, "Expected single module, but found 0"},
        {{one, std::make_shared<StubModule>()}, "Expected single module, but found 2"},
    };
    for (const auto& [modules, text] : cases) {
        try {
            getSingleModule(modules);
            // Reached only when the call returns normally, which would otherwise pass unnoticed.
            ADD_FAILURE() << "no exception for " << modules.size();
        } catch (const QXException& e) {
            EXPECT_EQ(e.message(), text);
            EXPECT_EQ(e.status(), 0x8000);
        }
    }
}

TEST(ModuleListTest, InstallingAgainReplacesTheModuleOfTheSameKindAndUnit) {
    ModuleList modules;
    auto lock = std::make_shared<StubModule>(std::vector<std::string>{}, "KT5lock", 0);
    auto demod0 = std::make_shared<StubModule>(std::vector<std::string>{}, "KT5DemodFreq", 0);
    auto demod1 = std::make_shared<StubModule>(std::vector<std::string>{}, "KT5DemodFreq", 1);
    installModule(modules, lock);
    installModule(modules, demod0);
    installModule(modules, demod1);
    EXPECT_THAT(modules, ElementsAre(lock, demod0, demod1));

    // The groups are built again: each unit keeps one module, in its place.
    auto lockAgain = std::make_shared<StubModule>(std::vector<std::string>{}, "KT5lock", 0);
    auto demod1Again = std::make_shared<StubModule>(std::vector<std::string>{}, "KT5DemodFreq", 1);
    // The second round runs in another order than the first, so the final list shows that a
    // replacement takes the old place instead of moving to the end.
    installModule(modules, demod1Again);
    installModule(modules, lockAgain);
    EXPECT_THAT(modules, ElementsAre(lockAgain, demod0, demod1Again));
}

TEST(ModuleCallsTest, AThrowingModuleIsLoggedRefusedAndDoesNotStopTheOthers) {
    testing::ModuleLog log;
    auto bad = std::make_shared<ThrowingModule>(std::vector<std::string>{}, "KT5lock", 0);
    auto good = std::make_shared<CountingModule>();
    const ModuleList modules{bad, good};

    // The throwing module comes first, so 42 arriving at good proves that the loop went on. The
    // status still reports the failure.
    EXPECT_EQ(setModulesInt64(modules, 128, 0, 0, 42), QX_WARNING_NOT_HANDLED);
    EXPECT_EQ(good->last, 42);
    EXPECT_EQ(setModulesInt64({good}, 128, 0, 0, 43), QX_SUCCESS);

    // A marker that neither module returns here: if it is still there, the failed read left the
    // output alone.
    std::int64_t word = -1;
    EXPECT_EQ(getSingleModuleInt64({bad}, 128, 0, word), QX_WARNING_NOT_HANDLED);
    EXPECT_EQ(word, -1);
    // With two modules neither is asked, so the log gets the count message and not a second "no
    // word".
    EXPECT_EQ(getSingleModuleInt64(modules, 128, 0, word), QX_WARNING_NOT_HANDLED);
    EXPECT_EQ(word, -1);
    EXPECT_EQ(getSingleModuleInt64({good}, 128, 0, word), QX_SUCCESS);
    EXPECT_EQ(word, 43);

    updateModulesDeviceNodes({bad, good});
    EXPECT_EQ(good->updates, 1);

    // Four failures give four lines; the calls on good alone add none. updateDeviceNodes concerns
    // no parameter, hence id 0.
    EXPECT_THAT(
        log.all(),
        ElementsAre(
            "Module KT5lock of DEV1 (instance 0) failed in setParamInt64 for parameter id 128: "
            "bad word",
            "Module KT5lock of DEV1 (instance 0) failed in getParamInt64 for parameter id 128: "
            "no word",
            "No module for getParamInt64 of parameter id 128: Expected single module, but found 2",
            "Module KT5lock of DEV1 (instance 0) failed in updateDeviceNodes for parameter id 0: "
            "no node"));
}

}  // namespace
}  // namespace trlab
