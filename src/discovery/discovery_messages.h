#pragma once
// Reading discovery requests and writing discovery answers. A request is one UDP datagram of
// JSON; an answer is JSON text laid out line by line so that older clients which read it
// line-wise keep working.
//
// Everything here is pure: no sockets, no locks, no logging. Requests are untrusted input;
// the readers never trust a size or a nesting depth they are given.
//
// Ownership: functions return values; nothing is kept.
// Thread-safety: every function may run on any thread.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/discovery_records.h"
#include "foundations/json_view.h"

namespace trlab {

// Deepest nesting of arrays and objects accepted in a request. A real request nests two
// deep; the bound keeps the recursive JSON check's stack use small.
inline constexpr int discoveryMaxNestingDepth = 16;

// "version" or "minDiscoveryVersion" was not an unsigned 32-bit decimal integer.
class DiscoveryVersionError : public std::runtime_error {
  public:
    explicit DiscoveryVersionError(const std::string& value)
        : std::runtime_error("invalid version " + value), value_(value) {}
    const std::string& value() const noexcept { return value_; }

  private:
    std::string value_;
};

// Replaces every line feed inside a "..." span (from one double quote to the next, without
// regard to backslashes) by backslash and n, so that a line feed typed inside a string value
// is accepted by the JSON reader. A quote without a partner ends nothing.
std::string escapeNewlinesInStrings(std::string_view text);

// Whether arrays and objects outside strings nest deeper than `maxDepth`.
bool exceedsNestingDepth(std::string_view text, int maxDepth);

// The texts of the elements of the array member `name` (the first member of that name), in
// order; a scalar element reads as its text, a container as empty text. A plain value, an
// object with a named member, or an absent member reads as an empty list.
std::vector<std::string> readStringList(const JsonView& tree, std::string_view name);

// Reads a request's members with their defaults; of members named twice the first counts,
// and every value is taken as its text (3 and "3" alike). Throws DiscoveryVersionError when
// "version" or "minDiscoveryVersion" is present but not an unsigned decimal integer.
DiscoveryRequest parseDiscoveryRequest(const JsonView& tree);

// Strict unsigned 32-bit decimal: digits only, at least one, no sign, no blanks.
bool parseUnsigned32(std::string_view text, std::uint32_t& value);

// A JSON string literal of `text`: quotes, backslashes and control characters escaped, byte
// sequences that are not UTF-8 replaced by U+FFFD. Nothing from outside can leave the string.
std::string quoteText(std::string_view text);
std::string stringMember(std::string_view key, std::string_view value);
std::string listMember(std::string_view key, const std::vector<std::string>& list);
std::string numberMember(std::string_view key, std::int64_t value);

std::string writeDiscoveryHeader(const DiscoveryAnswer& answer);
std::string writeDiscoveryDevice(const DiscoveryDevice& device, int indent);
std::string writeDiscoveryServer(const DiscoveryServer& server);
std::string writeDiscoveryAnswer(const DiscoveryAnswer& answer);

}  // namespace trlab
