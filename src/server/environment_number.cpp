/*
 * Reads settings from the environment and parses bounded whole numbers, giving an empty optional
 * for missing or unacceptable input.
 */
#include "server/environment_number.h"

#include <charconv>
#include <cstdlib>

namespace trlab {

std::optional<std::string_view> EnvironmentText(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return std::nullopt;
    }
    // The view refers to the environment's own storage, not a copy.
    return std::string_view(text);
}

std::optional<std::uint64_t> WholeNumberIn(std::string_view text, std::uint64_t lowest,
                                           std::uint64_t highest) {
    // An unsigned from_chars takes digits alone: no sign, no space.
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // For "80x" from_chars succeeds with 80 but stops at the x, so only the end check rejects it.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
        value < lowest || value > highest) {
        return std::nullopt;
    }
    return value;
}

}  // namespace trlab
