// What the STATUS group asks of the server modules: the device's one lock handler, which
// merges the lock state of the two PLLs into the device's flag word, and the parameter calls
// through which the group hands flag words and converter extremes to the modules attached to
// its nodes.
//
// Ownership: the lock handler is held by the device's module list and by the endpoints that
//   follow its paths.
// Lifetime: the lock handler lives as long as the device object; building STATUS again
//   finds and keeps the one already there.
// Thread-safety: none; used on the device's loop thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace trlab {

namespace impl {
class DeviceCore;
}
class ServerModuleBase;

// Parameter kinds the STATUS group hands to modules.
inline constexpr int kParamConverterMinimum = 76;
inline constexpr int kParamConverterMaximum = 77;
inline constexpr int kParamStatusFlags = 128;

// The device's lock handler: the one in its module list, or a new one appended to it.
std::shared_ptr<ServerModuleBase> statusLockHandler(impl::DeviceCore& device);

// The one module of a list; any other count throws QXException "Expected single module, but
// found " and the count.
const std::shared_ptr<ServerModuleBase>& statusSingleModule(
    const std::vector<std::shared_ptr<ServerModuleBase>>& modules);

// Typed parameter calls on a module; a module that takes no parameters answers (false, 0).
std::pair<bool, std::int64_t> statusSetParamInt64(ServerModuleBase& module, int kind,
                                                  std::uint64_t instance, std::uint64_t sub,
                                                  std::int64_t value);
std::pair<bool, std::int64_t> statusGetParamInt64(ServerModuleBase& module, int kind,
                                                  std::uint64_t instance);
std::pair<bool, double> statusSetParamDouble(ServerModuleBase& module, int kind,
                                             std::uint64_t instance, std::uint64_t sub,
                                             double value);

}  // namespace trlab
