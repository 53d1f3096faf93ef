/*
 * Keeps the device's flag word with its two lock bits cleared and offers the calls by which that
 * merged word is set and read. A word comes in through statusSetParamInt64, is masked and held by
 * the handler, and reaches the flags node at the next updateDeviceNodes, which compares it with
 * the word pushed last. statusLockHandler searches the device's module list before it appends a
 * handler, so repeated calls share one state. The free functions find out at run time whether a
 * module takes parameters, so callers need not know its class.
 */
#include "nodegroups/status_modules.h"

#include <string>

#include "device/device_core.h"
#include "device/node_wrapper.h"
#include "foundations/qx_exception.h"
#include "modules/server_module_base.h"

namespace trlab {
namespace {

// The parameter calls a module of this device family takes.
class ParamModule {
  public:
    virtual ~ParamModule() = default;
    virtual std::pair<bool, std::int64_t> setParamInt64(int kind, std::uint64_t instance,
                                                        std::uint64_t sub, std::int64_t value) = 0;
    virtual std::pair<bool, std::int64_t> getParamInt64(int kind, std::uint64_t instance) = 0;
};

// The device's lock handler as far as the flag word goes: with neither PLL reporting an
// error history yet, both count as not locked, so the merged word is the device's word with
// the two lock bits cleared.
class StatusLockHandler : public ServerModuleBase, public ParamModule {
  public:
    // Bits 20 and 21 of the word: 0x300005 is merged to 0x5.
    static constexpr std::int64_t kLockBits = 0x300000;

    explicit StatusLockHandler(std::string deviceName) : deviceName_(std::move(deviceName)) {}

    std::pair<bool, std::int64_t> setParamInt64(int kind, std::uint64_t, std::uint64_t,
                                                std::int64_t value) override {
        if (kind != kParamStatusFlags) {
            return {false, 0};
        }
        deviceWord_ = value;
        const std::int64_t merged = value & ~kLockBits;
        // Merged words are compared, so a change in the lock bits alone counts as none: 0x5
        // followed by 0x300005 answers (false, 5).
        const bool changed = merged != merged_;
        merged_ = merged;
        return {changed, merged_};
    }

    std::pair<bool, std::int64_t> getParamInt64(int kind, std::uint64_t) override {
        if (kind != kParamStatusFlags) {
            return {false, 0};
        }
        // True means that a merged word still waits for updateDeviceNodes, whereas the set call's
        // flag tells whether that one word changed anything.
        return {merged_ != pushed_, merged_};
    }

    void updateDeviceNodes() override {
        // Without a node map the word stays unpushed, so a later call that has a map still
        // delivers it.
        if (merged_ == pushed_ || !nodeWrapperMap()) {
            return;
        }
        pushed_ = merged_;
        const auto it = nodeWrapperMap()->find(flagsPath());
        if (it != nodeWrapperMap()->end()) {
            it->second->setInt64(merged_);
        }
    }

  protected:
    void initNodePaths(std::vector<std::string>& paths) override {
        paths.push_back(flagsPath());
        for (int pll = 0; pll < 2; ++pll) {
            paths.push_back(deviceName_ + "/PLLS/" + std::to_string(pll) + "/ERROR");
            paths.push_back(deviceName_ + "/PLLS/" + std::to_string(pll) + "/ENABLE");
        }
    }

  private:
    std::string flagsPath() const { return deviceName_ + "/STATUS/FLAGS/BINARY"; }

    std::string deviceName_;  // "/DEV" and the serial number
    std::int64_t deviceWord_ = 0;
    std::int64_t merged_ = 0;
    // Starts equal to merged_, so nothing is pushed until a word arrives with a bit set outside
    // kLockBits.
    std::int64_t pushed_ = 0;
};

}  // namespace

std::shared_ptr<ServerModuleBase> statusLockHandler(impl::DeviceCore& device) {
    for (const auto& module : device.modules) {
        if (dynamic_cast<StatusLockHandler*>(module.get()) != nullptr) {
            return module;
        }
    }
    auto handler = std::make_shared<StatusLockHandler>("/DEV" + std::to_string(device.serial));
    device.modules.push_back(handler);
    return handler;
}

const std::shared_ptr<ServerModuleBase>& statusSingleModule(
    const std::vector<std::shared_ptr<ServerModuleBase>>& modules) {
    // An empty list is refused like one with two modules, so front() is valid below. The result
    // refers into the caller's list and must not be used after that list changes.
    if (modules.size() != 1) {
        QX_THROW(QXException("Expected single module, but found " +
                             std::to_string(modules.size())));
    }
    return modules.front();
}

std::pair<bool, std::int64_t> statusSetParamInt64(ServerModuleBase& module, int kind,
                                                  std::uint64_t instance, std::uint64_t sub,
                                                  std::int64_t value) {
    // A cast across to a sibling base: it succeeds only if the module's actual class also derives
    // from ParamModule.
    auto* params = dynamic_cast<ParamModule*>(&module);
    return params != nullptr ? params->setParamInt64(kind, instance, sub, value)
                             : std::pair<bool, std::int64_t>{false, 0};
}

std::pair<bool, std::int64_t> statusGetParamInt64(ServerModuleBase& module, int kind,
                                                  std::uint64_t instance) {
    auto* params = dynamic_cast<ParamModule*>(&module);
    return params != nullptr ? params->getParamInt64(kind, instance)
                             : std::pair<bool, std::int64_t>{false, 0};
}

// ParamModule has no call for doubles, so the answer is the same for every module.
std::pair<bool, double> statusSetParamDouble(ServerModuleBase& /*module*/, int /*kind*/,
                                             std::uint64_t /*instance*/, std::uint64_t /*sub*/,
                                             double /*value*/) {
    return {false, 0.0};
}

}  // namespace trlab
