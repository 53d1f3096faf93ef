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

VERODOVE_NODE_DEFINITION(System, kPlain, "SYSTEM", 2, 19);
inline void System::describe(TreeNode& node) {
    node.setProperty("short", "Nodes providing system information and settings.");
}

VERODOVE_NODE_DEFINITION(Features, kPlain, "FEATURES", 3, 34);
inline void Features::describe(TreeNode& node) {
    node.setProperty("short", "Node containing information on features of the device.");
}

VERODOVE_NODE_DEFINITION(Status, kPlain, "STATUS", 4, 39);
inline void Status::describe(TreeNode& node) {
    node.setProperty("short", "Nodes providing status information from the device.");
}

VERODOVE_NODE_DEFINITION(Demods, kPlain, "DEMODS", 7, 80);
inline void Demods::describe(TreeNode& node) {
    node.setProperty("short", "Demodulator nodes.");
}

VERODOVE_NODE_DEFINITION(Oscs, kPlain, "OSCS", 8, 94);
inline void Oscs::describe(TreeNode& node) {
    node.setProperty("short", "Oscillator nodes.");
}

VERODOVE_NODE_DEFINITION(Mods, kPlain, "MODS", 9, 97);
inline void Mods::describe(TreeNode& node) {
    node.setProperty("short", "Modulator option nodes.");
}

VERODOVE_NODE_DEFINITION(PLLs, kPlain, "PLLS", 10, 131);
inline void PLLs::describe(TreeNode& node) {
    node.setProperty("short", "PLL nodes.");
}

VERODOVE_NODE_DEFINITION(PIDs, kPlain, "PIDS", 11, 154);
inline void PIDs::describe(TreeNode& node) {
    node.setProperty("short", "PID nodes.");
}

VERODOVE_NODE_DEFINITION(Imps, kPlain, "IMPS", 12, 183);
inline void Imps::describe(TreeNode& node) {
    node.setProperty("short", "Impedance analyzer nodes.");
}

VERODOVE_NODE_DEFINITION(SigIns, kPlain, "SIGINS", 13, 259);
inline void SigIns::describe(TreeNode& node) {
    node.setProperty("short", "Signal Input nodes.");
}

VERODOVE_NODE_DEFINITION(SigOuts, kPlain, "SIGOUTS", 14, 265);
inline void SigOuts::describe(TreeNode& node) {
    node.setProperty("short", "Signal Output nodes.");
}

VERODOVE_NODE_DEFINITION(Scopes, kPlain, "SCOPES", 15, 277);
inline void Scopes::describe(TreeNode& node) {
    node.setProperty("short", "Scope nodes.");
}

VERODOVE_NODE_DEFINITION(DIOs, kPlain, "DIOS", 16, 288);
inline void DIOs::describe(TreeNode& node) {
    node.setProperty("short", "DIO nodes.");
}

VERODOVE_NODE_DEFINITION(AuxIns, kPlain, "AUXINS", 17, 297);
inline void AuxIns::describe(TreeNode& node) {
    node.setProperty("short", "Nodes of auxiliary inputs.");
}

VERODOVE_NODE_DEFINITION(AuxOuts, kPlain, "AUXOUTS", 18, 304);
inline void AuxOuts::describe(TreeNode& node) {
    node.setProperty("short", "Nodes of Auxiliary outputs.");
}

VERODOVE_NODE_DEFINITION(CPUs, kPlain, "CPUS", 19, 311);
inline void CPUs::describe(TreeNode& node) {
    node.setProperty("short", "Nodes for the real-time CPUs.");
}

VERODOVE_NODE_DEFINITION(Xports, kPlain, "XPORTS", 20, 318);
inline void Xports::describe(TreeNode& node) {
    node.setProperty("short", "Node containing connected Xport devices.");
    node.setProperty("note",
                     "There has to be a device connected to either Xport 1 or Xport 2 on "
                     "the backplane that children of this node appear.");
}

}  // namespace trlab::NodeDefs::KT5
