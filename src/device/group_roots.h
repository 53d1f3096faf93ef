// The root nodes of the node groups that a device's feature list announces: plain branch
// nodes under the device node, without an endpoint. Their order indices interleave with the
// core nodes (CLOCKBASE 1, STATS 5, RAW 6), so that a device lists CLOCKBASE, SYSTEM,
// FEATURES, STATUS, STATS, RAW, DEMODS, OSCS, MODS, PLLS, PIDS, IMPS, SIGINS, SIGOUTS,
// SCOPES, DIOS, AUXINS, AUXOUTS, CPUS, XPORTS.
//
// Thread-safety: the describing functions touch only the node they are given.
#pragma once

#include <cstdint>

#include "tree/node_definition.h"
#include "tree/tree_node.h"

namespace trlab::NodeDefs::KT5 {

// Describes the root branches as compile-time data: each struct carries a naming mode, a base
// name, an order index and a node kind, plus a describe function that sets the texts on a node the
// caller supplies. All members are static, so the struct is used as a type and no object of it is
// needed. The order index and the kind are independent numbers; both rise through the structs in
// the order they stand here, but the kinds do so with uneven gaps, so one cannot be computed from
// the other.
struct System {
    static constexpr NodeNaming naming = NodeNaming::kPlain;
    static constexpr const char* base = "SYSTEM";
    // Index 1 belongs to CLOCKBASE, so SYSTEM comes second in the listing.
    static constexpr std::int32_t orderIndex = 2;
    static constexpr NodeKind_enum kind = 19;
    static void describe(TreeNode& node) {
        node.setProperty("short", "Nodes providing system information and settings.");
    }
};

// Takes index 3, directly after SYSTEM, while the kind jumps from 19 to 34: position in the
// listing says nothing about the kind.
struct Features {
    static constexpr NodeNaming naming = NodeNaming::kPlain;
    static constexpr const char* base = "FEATURES";
    static constexpr std::int32_t orderIndex = 3;
    static constexpr NodeKind_enum kind = 34;
    static void describe(TreeNode& node) {
        node.setProperty("short", "Node containing information on features of the device.");
    }
};

// The last root before the core nodes STATS and RAW, whose indices 5 and 6 follow this 4.
struct Status {
    static constexpr NodeNaming naming = NodeNaming::kPlain;
    static constexpr const char* base = "STATUS";
    static constexpr std::int32_t orderIndex = 4;
    static constexpr NodeKind_enum kind = 39;
    static void describe(TreeNode& node) {
        node.setProperty("short", "Nodes providing status information from the device.");
    }
};

struct Demods {
    static constexpr NodeNaming naming = NodeNaming::kPlain;
    static constexpr const char* base = "DEMODS";
    // Continues at 7 because 5 and 6 are taken by STATS and RAW; reusing one of them would give
    // two siblings the same index.
    static constexpr std::int32_t orderIndex = 7;
    static constexpr NodeKind_enum kind = 80;
    static void describe(TreeNode& node) { node.setProperty("short", "Demodulator nodes."); }
};

struct Oscs {
    static constexpr NodeNaming naming = NodeNaming::kPlain;
    static constexpr const char* base = "OSCS";
    // From DEMODS at 7 to XPORTS at 20 the indices run without a gap, so a root inserted between
    // two of them means renumbering those after it.
    static constexpr std::int32_t orderIndex = 8;
    static constexpr NodeKind_enum kind = 94;
    static void describe(TreeNode& node) { node.setProperty("short", "Oscillator nodes."); }
};

struct Mods {
    static constexpr NodeNaming naming = NodeNaming::kPlain;
    static constexpr const char* base = "MODS";
    static constexpr std::int32_t orderIndex = 9;
    static constexpr NodeKind_enum kind = 97;
    static void describe(TreeNode& node) { node.setProperty("short", "Modulator option nodes."); }
};

// The node's name is the `base` string, not the C++ name: PLLs here, but "PLLS" in the tree. The
// same holds for the other mixed-case structs.
struct PLLs {
    static constexpr NodeNaming naming = NodeNaming::kPlain;
    static constexpr const char* base = "PLLS";
    static constexpr std::int32_t orderIndex = 10;
    static constexpr NodeKind_enum kind = 131;
    static void describe(TreeNode& node) { node.setProperty("short", "PLL nodes."); }
};

struct PIDs {
    static constexpr NodeNaming naming = NodeNaming::kPlain;
    static constexpr const char* base = "PIDS";
    static constexpr std::int32_t orderIndex = 11;
    static constexpr NodeKind_enum kind = 154;
    static void describe(TreeNode& node) { node.setProperty("short", "PID nodes."); }
};

struct Imps {
    static constexpr NodeNaming naming = NodeNaming::kPlain;
    static constexpr const char* base = "IMPS";
    static constexpr std::int32_t orderIndex = 12;
    // The widest step between neighbouring kinds follows here, from 183 to 259 at SIGINS, although
    // the order index moves only from 12 to 13.
    static constexpr NodeKind_enum kind = 183;
    static void describe(TreeNode& node) { node.setProperty("short", "Impedance analyzer nodes."); }
};

// Inputs are listed before outputs, 13 before 14, as AUXINS at 17 comes before AUXOUTS at 18.
struct SigIns {
    static constexpr NodeNaming naming = NodeNaming::kPlain;
    static constexpr const char* base = "SIGINS";
    static constexpr std::int32_t orderIndex = 13;
    static constexpr NodeKind_enum kind = 259;
    static void describe(TreeNode& node) { node.setProperty("short", "Signal Input nodes."); }
};

struct SigOuts {
    static constexpr NodeNaming naming = NodeNaming::kPlain;
    static constexpr const char* base = "SIGOUTS";
    static constexpr std::int32_t orderIndex = 14;
    static constexpr NodeKind_enum kind = 265;
    static void describe(TreeNode& node) { node.setProperty("short", "Signal Output nodes."); }
};

struct Scopes {
    static constexpr NodeNaming naming = NodeNaming::kPlain;
    static constexpr const char* base = "SCOPES";
    static constexpr std::int32_t orderIndex = 15;
    static constexpr NodeKind_enum kind = 277;
    static void describe(TreeNode& node) { node.setProperty("short", "Scope nodes."); }
};

struct DIOs {
    static constexpr NodeNaming naming = NodeNaming::kPlain;
    static constexpr const char* base = "DIOS";
    static constexpr std::int32_t orderIndex = 16;
    static constexpr NodeKind_enum kind = 288;
    static void describe(TreeNode& node) { node.setProperty("short", "DIO nodes."); }
};

struct AuxIns {
    static constexpr NodeNaming naming = NodeNaming::kPlain;
    static constexpr const char* base = "AUXINS";
    // Index 17 follows DIOS at 16 and keeps the auxiliary inputs behind the signal inputs, scopes
    // and digital nodes.
    static constexpr std::int32_t orderIndex = 17;
    static constexpr NodeKind_enum kind = 297;
    static void describe(TreeNode& node) {
        node.setProperty("short", "Nodes of auxiliary inputs.");
    }
};

struct AuxOuts {
    static constexpr NodeNaming naming = NodeNaming::kPlain;
    static constexpr const char* base = "AUXOUTS";
    static constexpr std::int32_t orderIndex = 18;
    static constexpr NodeKind_enum kind = 304;
    static void describe(TreeNode& node) {
        node.setProperty("short", "Nodes of Auxiliary outputs.");
    }
};

struct CPUs {
    static constexpr NodeNaming naming = NodeNaming::kPlain;
    static constexpr const char* base = "CPUS";
    static constexpr std::int32_t orderIndex = 19;
    static constexpr NodeKind_enum kind = 311;
    static void describe(TreeNode& node) {
        node.setProperty("short", "Nodes for the real-time CPUs.");
    }
};

// Has the highest index, 20, and so is listed last. It is the one root here that sets a second
// property, "note", besides "short".
struct Xports {
    static constexpr NodeNaming naming = NodeNaming::kPlain;
    static constexpr const char* base = "XPORTS";
    static constexpr std::int32_t orderIndex = 20;
    static constexpr NodeKind_enum kind = 318;
    static void describe(TreeNode& node) {
        node.setProperty("short", "Node containing connected Xport devices.");
        // Tells a user why the branch may have no children. The two literals are joined by the
        // compiler, so the space after "on" must stay or the words run together.
        node.setProperty("note",
                         "There has to be a device connected to either Xport 1 or Xport 2 on "
                         "the backplane that children of this node appear.");
    }
};

}  // namespace trlab::NodeDefs::KT5
