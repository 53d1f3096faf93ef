/*
 * Attaches to the root, debug and device nodes the properties that describe them, stored under
 * string keys as text, flags or integers.
 */
#include "tree/dispatch_node_defs.h"

namespace trlab::NodeDefs {

void Root::describe(TreeNode& node) {
    node.setProperty("short", "The outermost node in hierarchy.");
}

void Debug::Level::describe(TreeNode& node) {
    node.setProperty("short", "Sets the level of debugging.");
    node.setProperty("nolist", true);
    node.setProperty("read", "integer");
    node.setProperty("write", "integer");
    // Spelled as 64-bit because a bare 0 is an int and also a null pointer constant, which could
    // select another overload.
    node.setProperty("from", std::int64_t{0});
    node.setProperty("to", std::int64_t{3});
    node.setProperty("default", std::int64_t{0});
}

void Debug::Out::describe(TreeNode& node) {
    node.setProperty("short",
                     "Outputs debugging messages according to the level which has been set in "
                     "the LEVEL node.");
    node.setProperty("nolist", true);
    // Unlike LEVEL, this node gets a stream property and neither read nor write.
    node.setProperty("stream", "byte array");
}

void KT5::DeviceRoot::describe(TreeNode& node) {
    node.setProperty("short", "This node represents a single device connected to the server.");
    node.setProperty("note",
                     "The number of this node is the serial number of the connected device.");
}

}  // namespace trlab::NodeDefs
