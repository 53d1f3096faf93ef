// Whole numbers the server takes from its environment (a discovery port, a memory limit).
//
// Ownership: pure functions. Thread-safety: any thread (the environment is not changed while
//   the server runs).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace trlab {

// The text of the environment variable; nothing when it is not set or empty.
std::optional<std::string_view> EnvironmentText(const char* name);

// The number when `text` is decimal digits alone with a value in lowest..highest; nothing
// otherwise (a sign, a space, a fraction, too many digits).
std::optional<std::uint64_t> WholeNumberIn(std::string_view text, std::uint64_t lowest,
                                           std::uint64_t highest);

}  // namespace trlab
