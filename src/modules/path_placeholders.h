// Path templates with "$name$" placeholders from which module parameters get their device
// paths ("/$device$/IMPS/$channel$/FREQ").
//
// Ownership: plain values; the caller keeps its map.
// Lifetime: nothing is kept beyond a call.
// Thread-safety: none needed; the functions keep no state.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace trlab {

// "$name$" to the text that replaces it.
using PathPlaceholders = std::map<std::string, std::string>;

void setPathPlaceholder(PathPlaceholders& map, const std::string& name, const std::string& text);
void setPathPlaceholder(PathPlaceholders& map, const std::string& name, std::int32_t number);
void setPathPlaceholder(PathPlaceholders& map, const std::string& name, std::uint64_t number);

// Replaces, left to right, every shortest "$...$" token (at least one character between the
// dollars) that the map holds; a token the map does not hold stays as written.
std::string substitutePathPlaceholders(const PathPlaceholders& map, const std::string& pathTemplate);

}  // namespace trlab
