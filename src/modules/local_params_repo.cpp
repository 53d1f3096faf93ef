/*
 * Registers typed parameters by reference and moves their values to and from device nodes.
 * Registration puts every parameter on one list and, if it has a nonzero id, makes it findable by
 * key. Incoming values go through the key lookup, are stored and run the parameter's callback;
 * outgoing values are those flagged as changed, which setChanged writes to the node at the
 * parameter's path. The flag links the two directions, since a pending change can hold off an
 * incoming value. Only pointers are kept, so a registered parameter must outlive its use here.
 */
#include "modules/local_params_repo.h"

#include <cmath>

#include "device/bringup/node_wrapper.h"
#include "foundations/log_summary.h"

namespace trlab {
namespace {

// Doubles from a node count as changed beyond single precision.
constexpr double kDoubleChange = 1.1920928955078125e-7;

// The tolerance for doubles is absolute: 1.0 to 1.00000005 counts as unchanged, 1.0 to 1.000001 as
// changed. A NaN on either side compares as unchanged. Other types are compared exactly.
template <class T>
bool differs(const T& before, const T& after) {
    if constexpr (std::is_same_v<T, double>) {
        return std::fabs(after - before) > kDoubleChange;
    } else {
        return before != after;
    }
}

}  // namespace

bool SLocalParamKey::matches(const SLocalParamKey& other) const {
    if (paramId != other.paramId) {
        return false;
    }
    // A wildcard instance on either side matches at once, without looking at the sub-instance, so
    // {5, kAny, 2} matches {5, 1, 3}.
    if (instance == kAny || other.instance == kAny) {
        return true;
    }
    if (instance != other.instance) {
        return false;
    }
    return subInstance == kAny || other.subInstance == kAny || subInstance == other.subInstance;
}

SLocalParamBase::~SLocalParamBase() = default;

// All the other add functions end here. A parameter with id 0 is never findable by key but is
// still written out by setChanged.
void SLocalParamsRepo::add(SLocalParamBase& param, const std::string& path,
                           const SLocalParamKey& key, ParamCallback callback) {
    param.devicePath = path;
    param.callback = std::move(callback);
    all_.push_back(&param);
    // The first registration wins. Because find honours wildcards, a key that merely overlaps an
    // earlier one is also left out, and incoming values keep going to the earlier parameter.
    if (key.paramId != 0 && find(key) == nullptr) {
        keyed_.emplace_back(key, &param);
    }
}

// Setting the flag along with the initial value makes the next setChanged write that value to the
// device. The overloads without a value leave both the value and the flag as they are.
void SLocalParamsRepo::addDouble(SLocalParam<double>& param, const std::string& path, double value,
                                 const SLocalParamKey& key, ParamCallback callback) {
    param.value = value;
    param.changed = true;
    add(param, path, key, std::move(callback));
}
void SLocalParamsRepo::addDouble(SLocalParam<double>& param, const std::string& path,
                                 const SLocalParamKey& key, ParamCallback callback) {
    add(param, path, key, std::move(callback));
}
// With neither path nor key the parameter stays local: setChanged only clears its flag, and no
// incoming value can find it.
void SLocalParamsRepo::addDouble(SLocalParam<double>& param, double value, ParamCallback callback) {
    param.value = value;
    param.changed = true;
    add(param, {}, SLocalParamKey{}, std::move(callback));
}
void SLocalParamsRepo::addDouble(SLocalParam<double>& param, const SLocalParamKey& key,
                                 ParamCallback callback) {
    add(param, {}, key, std::move(callback));
}

void SLocalParamsRepo::addInt64(SLocalParam<std::int64_t>& param, const std::string& path,
                                std::int64_t value, const SLocalParamKey& key,
                                ParamCallback callback) {
    param.value = value;
    param.changed = true;
    add(param, path, key, std::move(callback));
}
void SLocalParamsRepo::addInt64(SLocalParam<std::int64_t>& param, const std::string& path,
                                const SLocalParamKey& key, ParamCallback callback) {
    add(param, path, key, std::move(callback));
}
void SLocalParamsRepo::addInt64(SLocalParam<std::int64_t>& param, const SLocalParamKey& key,
                                ParamCallback callback) {
    add(param, {}, key, std::move(callback));
}

void SLocalParamsRepo::addBool(SLocalParam<bool>& param, const std::string& path, bool value,
                               const SLocalParamKey& key, ParamCallback callback) {
    param.value = value;
    param.changed = true;
    add(param, path, key, std::move(callback));
}
void SLocalParamsRepo::addBool(SLocalParam<bool>& param, const std::string& path,
                               const SLocalParamKey& key, ParamCallback callback) {
    add(param, path, key, std::move(callback));
}
void SLocalParamsRepo::addBool(SLocalParam<bool>& param, const SLocalParamKey& key,
                               ParamCallback callback) {
    add(param, {}, key, std::move(callback));
}
void SLocalParamsRepo::addBool(SLocalParam<bool>& param, bool value, ParamCallback callback) {
    param.value = value;
    param.changed = true;
    add(param, {}, SLocalParamKey{}, std::move(callback));
}

void SLocalParamsRepo::addString(SLocalParam<std::string>& param, const std::string& path,
                                 const std::string& value, const SLocalParamKey& key,
                                 ParamCallback callback) {
    param.value = value;
    param.changed = true;
    add(param, path, key, std::move(callback));
}

// The owner holds the parameter through a unique_ptr, so the returned reference and the stored
// pointer stay valid even if the owner container moves its elements. The owner must keep the entry
// for as long as this repository may use it.
SLocalParam<double>& SLocalParamsRepo::addNewDouble(SLocalParamOwner& owner,
                                                    const std::string& path,
                                                    const SLocalParamKey& key,
                                                    ParamCallback callback) {
    auto& param = static_cast<SLocalParam<double>&>(
        *owner.emplace_back(std::make_unique<SLocalParam<double>>()));
    add(param, path, key, std::move(callback));
    return param;
}
SLocalParam<std::int64_t>& SLocalParamsRepo::addNewInt64(SLocalParamOwner& owner,
                                                         const std::string& path,
                                                         const SLocalParamKey& key,
                                                         ParamCallback callback) {
    auto& param = static_cast<SLocalParam<std::int64_t>&>(
        *owner.emplace_back(std::make_unique<SLocalParam<std::int64_t>>()));
    add(param, path, key, std::move(callback));
    return param;
}
SLocalParam<bool>& SLocalParamsRepo::addNewBool(SLocalParamOwner& owner, const std::string& path,
                                                const SLocalParamKey& key,
                                                ParamCallback callback) {
    auto& param = static_cast<SLocalParam<bool>&>(
        *owner.emplace_back(std::make_unique<SLocalParam<bool>>()));
    add(param, path, key, std::move(callback));
    return param;
}

// Scans in registration order and returns the first match, so the result is well defined even
// where wildcard lookups fit several entries.
SLocalParamBase* SLocalParamsRepo::find(const SLocalParamKey& key) const {
    for (const auto& [stored, param] : keyed_) {
        if (stored.matches(key)) {
            return param;
        }
    }
    return nullptr;
}

// Stores an incoming value. The first part of the result tells whether it differs from the old
// one, the second is the value that now stands. An unknown key or a wrong type gives false with
// the caller's own value. The changed flag is not set, so a value that came in is not written back
// by setChanged.
template <class T>
std::pair<bool, T> SLocalParamsRepo::setTyped(const char* mismatch, int paramId,
                                              std::uint64_t instance, std::uint64_t subInstance,
                                              const T& value) {
    SLocalParamBase* base = find(SLocalParamKey{paramId, instance, subInstance});
    if (base == nullptr) {
        return {false, value};
    }
    // This check has to precede the cast below, which would be undefined for a parameter of
    // another type.
    if (base->typeCode() != SLocalParamTypeCode<T>::value) {
        QX_LOG_SUMMED(LogSummaryKind::ModuleFailed) << mismatch << base->devicePath;
        return {false, value};
    }
    auto& param = static_cast<SLocalParam<T>&>(*base);
    // A local change still waiting for setChanged takes precedence here: the incoming value is
    // dropped, the callback does not run, and the caller gets the local value back.
    if (param.changed && param.keepsUnwrittenChange) {
        return {false, param.value};
    }
    const T old = param.value;
    param.value = value;
    // The callback runs even when the value is the same, and only after it is stored, so it can
    // read the new one. It may also adjust it, which is why the result reads param.value again
    // afterwards.
    if (param.callback) {
        param.callback();
    }
    return {differs(old, value), param.value};
}

std::pair<bool, double> SLocalParamsRepo::setDouble(int paramId, std::uint64_t instance,
                                                    std::uint64_t subInstance, double value) {
    return setTyped<double>(
        "Type mismatch: 'double' path mapped to incompatible type local "
        "param for ",
        paramId, instance, subInstance, value);
}

std::pair<bool, std::int64_t> SLocalParamsRepo::setInt64(int paramId, std::uint64_t instance,
                                                         std::uint64_t subInstance,
                                                         std::int64_t value) {
    return setTyped<std::int64_t>(
        "Type mismatch: 'int' path mapped to incompatible type local "
        "param for ",
        paramId, instance, subInstance, value);
}

std::pair<bool, bool> SLocalParamsRepo::setBool(int paramId, std::uint64_t instance,
                                                std::uint64_t subInstance, bool value) {
    return setTyped<bool>(
        "Type mismatch: 'bool' path mapped to incompatible type local param "
        "for ",
        paramId, instance, subInstance, value);
}

std::pair<bool, std::string> SLocalParamsRepo::setString(int paramId, std::uint64_t instance,
                                                         std::uint64_t subInstance,
                                                         const std::string& value) {
    return setTyped<std::string>(
        "Type mismatch: 'string' path mapped to incompatible type "
        "local param for ",
        paramId, instance, subInstance, value);
}

// Writes each flagged value once, in registration order. A null map is allowed, but every flagged
// parameter with a path is then reported as not registered.
void SLocalParamsRepo::setChanged(const NodeWrapperMap* map) {
    for (SLocalParamBase* param : all_) {
        if (!param->changed) {
            continue;
        }
        // Cleared before the write and before the checks, so a parameter without a usable node is
        // logged once and not retried until it changes again.
        param->changed = false;
        if (param->devicePath.empty()) {
            continue;
        }
        // The default iterator is only a placeholder for a null map; the test below checks the map
        // first, so it is never compared.
        const auto it = map ? map->find(param->devicePath) : NodeWrapperMap::const_iterator{};
        if (map == nullptr || it == map->end() || !it->second) {
            QX_LOG_SUMMED(LogSummaryKind::ModuleFailed)
                << "SLocalParamsRepo::setChanged: device node for path '" << param->devicePath
                << "' is not registered for setting from modules";
            continue;
        }
        NodeWrapper& node = *it->second;
        // The type code decides which cast is valid, so these cases must agree with
        // SLocalParamTypeCode. Floats are widened to double, and bools are sent as the integers 1
        // and 0.
        switch (param->typeCode()) {
            case 0:
                node.setDouble(static_cast<SLocalParam<double>*>(param)->value);
                break;
            case 1:
                node.setDouble(static_cast<SLocalParam<float>*>(param)->value);
                break;
            case 2:
                node.setInt64(static_cast<SLocalParam<std::int64_t>*>(param)->value);
                break;
            case 3:
                node.setInt64(static_cast<SLocalParam<bool>*>(param)->value ? 1 : 0);
                break;
            case 4:
                node.setString(static_cast<SLocalParam<std::string>*>(param)->value);
                break;
            default:
                QX_LOG_SUMMED(LogSummaryKind::ModuleFailed)
                    << "SLocalParamsRepo::setChanged: parameter '" << param->devicePath
                    << "' is not convertible to any settable type";
                break;
        }
    }
}

// Appends without clearing the list, and a path shared by two parameters appears twice.
void SLocalParamsRepo::appendNodePaths(std::vector<std::string>& paths) const {
    for (const SLocalParamBase* param : all_) {
        if (!param->devicePath.empty()) {
            paths.push_back(param->devicePath);
        }
    }
}

}  // namespace trlab
