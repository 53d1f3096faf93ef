#pragma once
// The rules that keep the source tree layered, as a pure function of its include lines: an
// include may not run back up the order of the subsystems (src/<subsystem>/) or of the rooms
// inside one (its sub-folders, and its top: the files directly in src/<subsystem>/), and the
// rooms of a subsystem may form no include cycle. Reading the tree is source_includes.h's.
//
// Ownership: plain values, owned by the caller. Thread-safety: none needed; nothing is shared.

#include <string>
#include <utility>
#include <vector>

namespace trlab::testing {

// One `#include "..."` line, both paths relative to src/ ("device/state/poll.cpp",
// "device/device_core.h").
struct IncludeLine {
    std::string file;
    int line = 0;
    std::string target;
};

// The order of one subsystem's rooms. Each pair {lower, upper} lets the upper room include the
// lower one and forbids the reverse, also through rooms between them. "top" names the files
// directly in the subsystem's folder, "*" every other room of the subsystem. Rooms that the
// pairs leave unordered may include each other as long as they close no cycle.
struct RoomOrder {
    std::string subsystem;
    std::vector<std::pair<std::string, std::string>> below;
};

struct Layering {
    // Lowest first; a subsystem may include itself and those before it.
    std::vector<std::string> subsystems;
    std::vector<RoomOrder> rooms;
};

// The name of the files directly in a subsystem's folder, as a room.
inline constexpr const char* kTopRoom = "top";

// Every breach of the layering, one message each, naming the file, the line and the include
// (for a cycle, its rooms and the include of each step). Empty when the includes keep it.
std::vector<std::string> findLayeringViolations(const std::vector<IncludeLine>& includes,
                                                const Layering& layering);

}  // namespace trlab::testing
