// The NodeKind ids of the server's own nodes (below 17, which no device tree uses; LEVEL and
// OUT of QX/DEBUG are the dispatcher's, kNodeKindDebugLevel and kNodeKindDebugOut).
//
// Ownership: constants. Thread-safety: any thread.
#pragma once

#include "tree/tree_node.h"

namespace trlab {

inline constexpr NodeKind_enum kNodeKindServer = 2;  // QX
inline constexpr NodeKind_enum kNodeKindServerAbout = 3;
inline constexpr NodeKind_enum kNodeKindServerVersion = 4;
inline constexpr NodeKind_enum kNodeKindServerRevision = 5;
inline constexpr NodeKind_enum kNodeKindServerFirmwareRevision = 6;
inline constexpr NodeKind_enum kNodeKindServerCopyright = 7;
inline constexpr NodeKind_enum kNodeKindServerDataServer = 8;
inline constexpr NodeKind_enum kNodeKindServerConfig = 9;
inline constexpr NodeKind_enum kNodeKindServerPort = 10;
inline constexpr NodeKind_enum kNodeKindServerOpen = 11;
inline constexpr NodeKind_enum kNodeKindServerTrees = 12;
inline constexpr NodeKind_enum kNodeKindServerDebug = 13;
inline constexpr NodeKind_enum kNodeKindServerClockBase = 16;

}  // namespace trlab
