/*
 * Refuses float, string and vector writes alike for the handlers derived from it, and takes them
 * off the demodulator sample path at construction.
 */
#include "modules/handlers/server_module_handler.h"

#include <utility>

namespace trlab {

ServerModuleHandler::ServerModuleHandler(std::string deviceName, std::uint64_t instance,
                                         std::shared_ptr<FeatureList> featureList)
    : ServerModuleBase(std::move(deviceName), instance, std::move(featureList)) {
    // Runs before a derived constructor's body, so no handler has to ask for it.
    ignoreDemodSamples();
}

ServerModuleHandler::~ServerModuleHandler() = default;

ModuleFloat ServerModuleHandler::setParamFloat(int, std::uint64_t, std::uint64_t, float) {
    return {false, 0.0F};
}

// The text is empty whatever was passed; only the flag tells of the refusal.
ModuleString ServerModuleHandler::setParamString(int, std::uint64_t, std::uint64_t,
                                                 const std::string&) {
    return {false, {}};
}

bool ServerModuleHandler::setParamVector(int, std::uint64_t, std::uint64_t,
                                         const std::vector<std::uint8_t>&) {
    return false;
}

}  // namespace trlab
