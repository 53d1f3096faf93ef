// The text of a binary listing reply: the names (or full paths) of the nodes below a node set,
// one per line, filtered by the request's flags.
//
// Thread-safety: reads the tree; the caller holds commandLock() shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tree/node_set.h"

namespace trlab {

enum BinaryListingFlags : std::uint32_t {
    kListRecursive = 1u << 0,     // all levels below each node, else one
    kListFullPath = 1u << 1,      // each line the node's full path, else its name
    kListLeavesOnly = 1u << 2,    // only nodes without children that have an endpoint
    kListSettingsOnly = 1u << 3,  // only nodes whose "setting" is true
};

inline constexpr std::size_t kBinaryListingMaxBytes = 1048576;
inline constexpr std::size_t kBinaryListingMaxLine = 127;

// Lines longer than kBinaryListingMaxLine are cut (names) or left out (full paths); a line
// that would take the text beyond kBinaryListingMaxBytes is left out.
std::string BinaryListNodes(const NodeSet& set, std::uint32_t flags);

}  // namespace trlab
