// The module parameter repository: typed parameters that mirror device nodes, found by a key
// (parameter id, instance, sub-instance) so that a module's set slots reach the right one, and
// written to their device nodes when the module changed them.
//
// Keys with wildcards (an instance or sub-instance of all ones matches any value) do not
// form a strict weak order, so they are never kept in an ordered map: a lookup scans the
// keyed parameters in registration order and takes the first match.
//
// Ownership: the repository lists parameters it does not own; they are members of the
//   module or live in an owning vector the module passes to addNew*.
// Lifetime: the parameters outlive the repository's use (both belong to the module).
// Thread-safety: none; used on the module's device loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace trlab {

class NodeWrapperMap;

// Runs when a parameter's value was stored; may change the value.
using ParamCallback = std::function<void()>;

struct SLocalParamKey {
    static constexpr std::uint64_t kAny = ~std::uint64_t{0};

    std::int32_t paramId = 0;  // 0: the parameter has no key
    std::uint64_t instance = kAny;
    std::uint64_t subInstance = kAny;

    // Same id, and instance and sub-instance each equal or a wildcard on either side (the
    // sub-instance is not looked at when an instance is a wildcard).
    bool matches(const SLocalParamKey& other) const;
};

class SLocalParamBase {
  public:
    virtual ~SLocalParamBase();
    // 0 double, 1 float, 2 signed 64-bit, 3 bool, 4 string.
    virtual int typeCode() const = 0;

    ParamCallback callback;
    std::string devicePath;  // empty: no device node
    bool changed = false;    // the module changed the value; it must go to the node
    // While `changed`, a value the node reports is older than the module's change (which goes
    // out after it) and is not taken.
    bool keepsUnwrittenChange = false;
};

template <class T>
struct SLocalParamTypeCode;
template <>
struct SLocalParamTypeCode<double> : std::integral_constant<int, 0> {};
template <>
struct SLocalParamTypeCode<float> : std::integral_constant<int, 1> {};
template <>
struct SLocalParamTypeCode<std::int64_t> : std::integral_constant<int, 2> {};
template <>
struct SLocalParamTypeCode<bool> : std::integral_constant<int, 3> {};
template <>
struct SLocalParamTypeCode<std::string> : std::integral_constant<int, 4> {};

template <class T>
class SLocalParam : public SLocalParamBase {
  public:
    int typeCode() const override { return SLocalParamTypeCode<T>::value; }

    // A change made by the module: stores, marks it for the device node, runs the callback.
    void setFromModule(const T& newValue) {
        value = newValue;
        changed = true;
        if (callback) {
            callback();
        }
    }

    // Stores a text, runs the callback and reports whether the text differed; the changed
    // flag is not touched.
    bool setValue(const std::string& text)
        requires std::is_same_v<T, std::string>
    {
        const bool differs = value != text;
        value = text;
        if (callback) {
            callback();
        }
        return differs;
    }

    T value{};
};

using SLocalParamOwner = std::vector<std::unique_ptr<SLocalParamBase>>;

class SLocalParamsRepo {
  public:
    // Registration appends the parameter to the list and, when the key's id is not 0 and
    // no keyed parameter matches it yet, makes it findable by the key. Path and value are
    // stored first, then the callback is installed (not run). A given value marks the
    // parameter changed.
    void addDouble(SLocalParam<double>& param, const std::string& path, double value,
                   const SLocalParamKey& key, ParamCallback callback = {});
    void addDouble(SLocalParam<double>& param, const std::string& path, const SLocalParamKey& key,
                   ParamCallback callback = {});
    void addDouble(SLocalParam<double>& param, double value, ParamCallback callback = {});
    void addDouble(SLocalParam<double>& param, const SLocalParamKey& key,
                   ParamCallback callback = {});
    void addInt64(SLocalParam<std::int64_t>& param, const std::string& path, std::int64_t value,
                  const SLocalParamKey& key, ParamCallback callback = {});
    void addInt64(SLocalParam<std::int64_t>& param, const std::string& path,
                  const SLocalParamKey& key, ParamCallback callback = {});
    void addInt64(SLocalParam<std::int64_t>& param, const SLocalParamKey& key,
                  ParamCallback callback = {});
    void addBool(SLocalParam<bool>& param, const std::string& path, bool value,
                 const SLocalParamKey& key, ParamCallback callback = {});
    void addBool(SLocalParam<bool>& param, const std::string& path, const SLocalParamKey& key,
                 ParamCallback callback = {});
    void addBool(SLocalParam<bool>& param, const SLocalParamKey& key, ParamCallback callback = {});
    void addBool(SLocalParam<bool>& param, bool value, ParamCallback callback = {});
    void addString(SLocalParam<std::string>& param, const std::string& path,
                   const std::string& value, const SLocalParamKey& key, ParamCallback callback = {});
    // A new parameter (value zero, not changed) appended to `owner`, registered with path and
    // key.
    SLocalParam<double>& addNewDouble(SLocalParamOwner& owner, const std::string& path,
                                      const SLocalParamKey& key, ParamCallback callback = {});
    SLocalParam<std::int64_t>& addNewInt64(SLocalParamOwner& owner, const std::string& path,
                                           const SLocalParamKey& key, ParamCallback callback = {});
    SLocalParam<bool>& addNewBool(SLocalParamOwner& owner, const std::string& path,
                                  const SLocalParamKey& key, ParamCallback callback = {});

    // A node group's value for the first parameter whose key matches: stored, callback run,
    // (changed against the old value, value after the callback) returned; the changed flag
    // is not set, the value came from the node. No match: (false, value), silently. A
    // parameter of another type: an error line with its path, (false, value). A parameter
    // that keeps an unwritten change while it has one: (false, its value), no callback.
    // Doubles change by more than 2^-23.
    std::pair<bool, double> setDouble(int paramId, std::uint64_t instance,
                                      std::uint64_t subInstance, double value);
    std::pair<bool, std::int64_t> setInt64(int paramId, std::uint64_t instance,
                                           std::uint64_t subInstance, std::int64_t value);
    std::pair<bool, bool> setBool(int paramId, std::uint64_t instance, std::uint64_t subInstance,
                                  bool value);
    std::pair<bool, std::string> setString(int paramId, std::uint64_t instance,
                                           std::uint64_t subInstance, const std::string& value);

    // The first keyed parameter matching the key, or null.
    SLocalParamBase* find(const SLocalParamKey& key) const;

    // Writes every changed parameter with a path to its node, in registration order, and
    // clears its flag whether or not the node was found (each change is reported once).
    void setChanged(const NodeWrapperMap* map);
    // Appends the path of every parameter that has one, in registration order.
    void appendNodePaths(std::vector<std::string>& paths) const;

    const std::vector<SLocalParamBase*>& all() const { return all_; }

  private:
    void add(SLocalParamBase& param, const std::string& path, const SLocalParamKey& key,
             ParamCallback callback);
    template <class T>
    std::pair<bool, T> setTyped(const char* mismatch, int paramId, std::uint64_t instance,
                                std::uint64_t subInstance, const T& value);

    std::vector<SLocalParamBase*> all_;
    std::vector<std::pair<SLocalParamKey, SLocalParamBase*>> keyed_;
};

}  // namespace trlab
