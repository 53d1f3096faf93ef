// Base of the handlers: server modules that follow device nodes and write derived values back,
// and take no demodulator samples, no floats, no texts and no byte vectors. A handler defines
// only its type, its enable, the Double, Int64 and Bool slots it answers, its node paths and
// its writes.
//
// Ownership, lifetime and thread-safety: those of ServerModuleBase.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "modules/server_module_base.h"

namespace trlab {

class ServerModuleHandler : public ServerModuleBase {
  public:
    ~ServerModuleHandler() override;

    // Nothing is taken: (false, zero value), false for a vector.
    ModuleFloat setParamFloat(int paramId, std::uint64_t instance, std::uint64_t subInstance,
                              float value) final;
    ModuleString setParamString(int paramId, std::uint64_t instance, std::uint64_t subInstance,
                                const std::string& value) final;
    bool setParamVector(int paramId, std::uint64_t instance, std::uint64_t subInstance,
                        const std::vector<std::uint8_t>& value) final;

    void onDemodSample(const QXDemodSample& /*sample*/, std::uint64_t /*demod*/) final {}
    void processSamples() final {}

  protected:
    // As ServerModuleBase's; the sample path skips the handler.
    ServerModuleHandler(std::string deviceName, std::uint64_t instance,
                        std::shared_ptr<FeatureList> featureList);
};

}  // namespace trlab
